// The dispatch table. A new engine is its own file, a row here (with the
// declarations of its entries beside it), a value of Rows in choice.h and a
// line in meson.build's source list; a new cutter the same, with Fields.
#include "dispatch.h"

#include <array>
#include <utility>

#include "x86/cpu.h"
#include "x86/target.h"

namespace qolvan_detail {

// The entries of each engine and cutter, defined in their own files (a
// signature that differs there fails to link).
void rows_portable(LaneRows &lanes, int32_t *out, const int32_t *d, CutJob *next);
int64_t cut_portable(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want);
#ifdef QOLVAN_X86
void rows_avx2(LaneRows &lanes, int32_t *out, const int32_t *d, CutJob *next);
void serial_row_avx2(int32_t *out, const int32_t *d, int64_t mx, uint32_t *lim, uint32_t *c0,
                     uint32_t *c1, uint32_t &z, const int32_t *img_end, CutJob *next);
void rows_avx512(LaneRows &lanes, int32_t *out, const int32_t *d, CutJob *next);
void serial_row_avx512(int32_t *out, const int32_t *d, int64_t mx, uint32_t *lim, uint32_t *c0,
                       uint32_t *c1, uint32_t &z, const int32_t *img_end, CutJob *next);
int64_t cut_avx2(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want);
int64_t cut_vbmi(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want);
#endif

namespace {

// In order of preference: the automatic choice is the last one the CPU runs
// whose Pick allows it. Where each is chosen and what it gains: bench/RECORD.md.
constexpr Engine kEngines[] = {
    {Rows::serial, "serial", nullptr, nullptr, Fields::portable, false, 0, Pick::always},
    // A test oracle: the lanes in plain C++, taken only when asked for (the
    // CPUs it would be chosen on, without AVX2, are not measured).
    {Rows::portable, "portable", rows_portable, nullptr, Fields::portable, false, 0, Pick::never},
#ifdef QOLVAN_X86
    {Rows::avx2, "avx2", rows_avx2, serial_row_avx2, Fields::avx2, true, kNeedsAvx2, Pick::always},
    {Rows::avx512, "avx512", rows_avx512, serial_row_avx512, Fields::vbmi, true, kNeedsAvx512,
     Pick::wide_vectors},
#endif
};

constexpr Cutter kCutters[] = {
    {Fields::portable, "portable", cut_portable, 0},
#ifdef QOLVAN_X86
    {Fields::avx2, "avx2", cut_avx2, kNeedsAvx2},
    {Fields::vbmi, "vbmi", cut_vbmi, kNeedsAvx512},
#endif
};

bool runs(unsigned needs) { return cpu().has(needs); }

bool picks(const Engine &e) {
  return runs(e.needs) && (e.pick == Pick::always ||
                           (e.pick == Pick::wide_vectors && cpu().prefers_512_bit_vectors));
}

const Engine &automatic_record() {
  static const Engine *const chosen = [] {
    const Engine *e = &kEngines[0];
    for (const Engine &k : kEngines)
      if (picks(k)) e = &k;
    return e;
  }();
  return *chosen;
}

const Engine *find(Rows rows) {
  for (const Engine &e : kEngines)
    if (e.rows == rows && runs(e.needs)) return &e;
  return nullptr;
}

const Cutter *find(Fields fields) {
  for (const Cutter &c : kCutters)
    if (c.fields == fields && runs(c.needs)) return &c;
  return nullptr;
}

// The names of the records the CPU runs, in the table's order, listed once.
template <class Name, class Record, size_t N>
std::span<const Name> runnable(const Record (&records)[N], Name (*name)(const Record &)) {
  static const auto list = [&] {
    std::pair<std::array<Name, N>, size_t> l{};
    for (const Record &r : records)
      if (runs(r.needs)) l.first[l.second++] = name(r);
    return l;
  }();
  return {list.first.data(), list.second};
}

}  // namespace

const Engine &engine_for(Rows rows) {
  const Engine *e = rows == Rows::automatic ? nullptr : find(rows);
  return e ? *e : automatic_record();
}

const Cutter &cutter_for(Fields fields) {
  const Cutter *c = fields == Fields::automatic ? nullptr : find(fields);
  return c ? *c : *find(automatic_record().cutter);
}

bool supported(Rows rows) { return rows == Rows::automatic || find(rows) != nullptr; }
bool supported(Fields fields) { return fields == Fields::automatic || find(fields) != nullptr; }

std::span<const EngineName> runnable_engines() {
  return runnable<EngineName>(kEngines, +[](const Engine &e) { return EngineName{e.rows, e.name}; });
}

std::span<const CutterName> runnable_cutters() {
  return runnable<CutterName>(kCutters,
                              +[](const Cutter &c) { return CutterName{c.fields, c.name}; });
}

EngineName automatic_engine() {
  const Engine &e = automatic_record();
  return {e.rows, e.name};
}

CutterName automatic_cutter() {
  const Cutter &c = cutter_for(Fields::automatic);
  return {c.fields, c.name};
}

std::span<const CpuFeature> cpu_features() {
  constexpr size_t kCount = sizeof kFeatureNames / sizeof kFeatureNames[0];
  static const std::array<CpuFeature, kCount + 1> list = [] {
    std::array<CpuFeature, kCount + 1> l{};
    for (size_t k = 0; k < kCount; ++k)
      l[k] = {kFeatureNames[k].name, cpu().has(kFeatureNames[k].feature)};
    l[kCount] = {"512-bit vectors preferred", cpu().prefers_512_bit_vectors};
    return l;
  }();
  return {list.data(), list.size()};
}

}  // namespace qolvan_detail
