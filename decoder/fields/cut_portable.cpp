// The portable field cutter, plain C++, and the choice of cutter by CPU
// (with whether its 512-bit vectors run at full width, which the choice of
// row engine asks too).
//
// A switch over the 64 block headers picks a body whose schedule is fixed at
// compile time: an 8-byte load at the byte the next field starts in, as many
// fields as the loaded bits hold, each cut out by shifts by constants, and
// again. The only data-dependent branch is the switch itself.
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "fields/cut.h"
#include "stream/format.h"

namespace qolvan_detail {

namespace {

// An 8-byte load at the byte that holds stream bit p, shifted so that bit p
// comes first: at least 57 stream bits from p on.
inline uint64_t bits_at(const uint8_t *src, uint64_t p) {
  return load_le64(src + (p >> 3)) >> (p & 7);
}

// Only the low 16 bits of a field reach a pixel (a difference counts modulo
// 65536), so only those are cut, and a wider field's upper bits need not be
// loaded at all.
template <unsigned W>
constexpr unsigned kKept = W < 16 ? W : 16;

// How many fields of W bits one load serves: field u needs the bits u * W ..
// u * W + kept - 1 of the 57.
template <unsigned W>
constexpr unsigned kPerLoad = (57 - kKept<W>) / W + 1;

// N fields of W bits from the bottom of `bits` on, each sign-extended from
// its kept bits: two shifts, the first bringing its top kept bit to bit 63.
template <unsigned W, unsigned N>
__attribute__((always_inline)) inline void fields_from(uint64_t bits, int32_t *d) {
  constexpr unsigned kept = kKept<W>;
  static_assert((N - 1) * W + kept <= 57, "one load holds the fields of a group");
#pragma GCC unroll 16
  for (unsigned u = 0; u < N; ++u)
    d[u] = int32_t(int64_t(bits << (64 - kept - u * W)) >> (64 - kept));
}

// The 2^CC fields of width code WC whose first field starts at stream bit p.
template <unsigned CC, unsigned WC>
__attribute__((always_inline)) inline void block_fields(const uint8_t *src, uint64_t p, int32_t *d) {
  constexpr unsigned k = 1u << CC, W = kWidth[WC];
  if constexpr (W == 0) {
    // Zeros eight at a time (a few elements past a short block), in stores
    // the compiler keeps as they are: a call or a string store costs more
    // than the block.
    uint64_t zero = 0;
#if defined(__GNUC__)
    __asm__("" : "+r"(zero));
#endif
    for (unsigned j = 0; j < k; j += 8)
      for (unsigned u = 0; u < 8; u += 2) std::memcpy(d + j + u, &zero, sizeof zero);
  } else {
    constexpr unsigned group = kPerLoad<W> < k ? kPerLoad<W> : k;
    constexpr unsigned groups = k / group, rest = k % group;
#pragma GCC unroll 16
    for (unsigned g = 0; g < groups; ++g, p += group * W, d += group)
      fields_from<W, group>(bits_at(src, p), d);
    if constexpr (rest > 0) fields_from<W, rest>(bits_at(src, p), d);
  }
}

}  // namespace

// Every load starts at a header or at a field of the block being cut, so it
// reaches at most 7 bytes past the byte that block ends in; d receives the
// fields of the blocks cut and, after a width-0 block of fewer than eight,
// a few zeros more.
int64_t cut_portable(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want) {
  uint64_t p = pos;
  int64_t got = 0;
  do {
    const uint64_t first = p + 6;
    int32_t *out = d + got;
    // Each body advances p and got by constants: where the switch is
    // predicted, the next header's load need not wait for this one's.
#define QOLVAN_CASE(H)                                          \
  case H:                                                       \
    block_fields<((H) & 7), ((H) >> 3)>(src, first, out);        \
    p = first + (uint64_t(kWidth[(H) >> 3]) << ((H) & 7));     \
    got += int64_t(1) << ((H) & 7);                              \
    break;
#define QOLVAN_CASES8(H)                                                    \
  QOLVAN_CASE(H) QOLVAN_CASE(H + 1) QOLVAN_CASE(H + 2) QOLVAN_CASE(H + 3) \
  QOLVAN_CASE(H + 4) QOLVAN_CASE(H + 5) QOLVAN_CASE(H + 6) QOLVAN_CASE(H + 7)
    switch (bits_at(src, p) & 63) {
      QOLVAN_CASES8(0) QOLVAN_CASES8(8) QOLVAN_CASES8(16) QOLVAN_CASES8(24)
      QOLVAN_CASES8(32) QOLVAN_CASES8(40) QOLVAN_CASES8(48) QOLVAN_CASES8(56)
    }
#undef QOLVAN_CASES8
#undef QOLVAN_CASE
  } while (got < want);
  pos = p;
  return got;
}

#if defined(__x86_64__) || defined(__i386__)
// On such a CPU the AVX-512 engine took 0.94 to 0.98 of the AVX2 engine's
// time on the lane frames, side by side (AMD EPYC, Zen 5); on Xeon
// (Skylake-SP) 1.21 to 1.28, with the 256-bit transposes it had then (its
// wide instructions lower the clock there). Asked once, at the first call
// that needs it: under a hypervisor each cpuid traps to it, and the two
// took 16 us a call (AMD EPYC under KVM).
bool full_width_avx512() {
  static const bool wide = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
    const bool amd = b == 0x68747541u && d == 0x69746e65u && c == 0x444d4163u;  // "AuthenticAMD"
    if (!amd || !__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned base = (a >> 8) & 0xF, family = base == 0xF ? base + ((a >> 20) & 0xFF) : base;
    return family >= 0x1A;
  }();
  return wide;
}
#endif

namespace {

#ifdef QOLVAN_CUT_AVX2
bool avx2_runs() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}
bool wide_runs() {
  return avx2_runs() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi");
}
#endif

// The best SIMD cutter the CPU runs, or null: the wide one where 512-bit
// vectors run at full width (its figures are beside RowCutWide; unmeasured
// elsewhere), else AVX2.
CutFn best_simd() {
#ifdef QOLVAN_CUT_AVX2
  if (wide_runs() && full_width_avx512()) return cut_wide;
  if (avx2_runs()) return cut_avx2;
#endif
  return nullptr;
}

}  // namespace

bool cutter_supported(Fields fields) {
  switch (fields) {
    case Fields::automatic:
    case Fields::portable:
      return true;
    case Fields::simd:
#ifdef QOLVAN_CUT_AVX2
      return avx2_runs();
#else
      return false;
#endif
    case Fields::wide:
#ifdef QOLVAN_CUT_AVX2
      return wide_runs();
#else
      return false;
#endif
  }
  return false;
}

CutFn cutter_for(Fields fields) {
#ifdef QOLVAN_CUT_AVX2
  if (fields == Fields::simd && avx2_runs()) return cut_avx2;
  if (fields == Fields::wide && wide_runs()) return cut_wide;
#endif
  const CutFn simd = fields == Fields::automatic ? best_simd() : nullptr;
  return simd ? simd : cut_portable;
}

const NamedCutter *runnable_cutters() {
  static const struct List {
    NamedCutter entry[4] = {{"portable", cut_portable}, {}, {}, {}};
    List() {
      int n = 1;
#ifdef QOLVAN_CUT_AVX2
      if (avx2_runs()) entry[n++] = {"avx2", cut_avx2};
      if (wide_runs()) entry[n++] = {"wide", cut_wide};
#endif
      (void)n;
    }
  } list;
  return list.entry;
}

}  // namespace qolvan_detail
