// Baselines for the benchmark, loaded with ctypes.
//
// bench_reference: the plain state-machine decoder of the tests (built -O2).
// bench_floor: the reconstruction recurrence alone, on differences decoded
// beforehand: one serial chain through every pixel. A decoder that runs the
// chain once per pixel cannot beat it; lanes, which run several chains of a
// row side by side from guessed states and check them afterwards, can.
// bench_choices, bench_decode: the decoder built with every source in
// decoder/, driven through its internal choice of row engine and field
// cutter, so that each engine is timed on its own.
#include <cstdint>

#ifdef BENCH_REFERENCE
#include "reference_decoder.h"
extern "C" __attribute__((visibility("default"))) void bench_reference(
    int32_t n, const uint8_t *cmpr, int32_t mx, int32_t my, int32_t *img) {
  reference::decode(n, cmpr, mx, my, img);
}
#endif

#ifdef BENCH_FLOOR
#include "stream/chain.h"
extern "C" __attribute__((visibility("default"))) void bench_floor(
    const int32_t *diffs, int32_t mx, int32_t my, int32_t *img) {
  int32_t r = 0;
  const int64_t total = int64_t(mx) * my;
  if (total > 0) qolvan_detail::reconstruct(img, 0, total, diffs, mx, r);
}
#endif

#ifdef BENCH_ENGINES
#include "choice.h"
#include "qolvan.h"

namespace {
qolvan_detail::Tuning tuning(int rows, int fields) {
  qolvan_detail::Tuning t;
  t.rows = static_cast<qolvan_detail::Rows>(rows);
  t.fields = static_cast<qolvan_detail::Fields>(fields);
  return t;
}
}  // namespace

#include <string>

// The choices this CPU runs, as "name=value" words: which 0 the engines, 1
// the cutters, 2 the automatic choice's engine and cutter.
extern "C" __attribute__((visibility("default"))) const char *bench_choices(int which) {
  static std::string out[3];
  std::string &s = out[which % 3];
  s.clear();
  auto word = [&](const char *name, int value) {
    if (!s.empty()) s += ' ';
    s.append(name).append("=").append(std::to_string(value));
  };
  if (which == 0)
    for (const auto &e : qolvan_detail::runnable_engines()) word(e.name, int(e.rows));
  if (which == 1)
    for (const auto &c : qolvan_detail::runnable_cutters()) word(c.name, int(c.fields));
  if (which == 2) {
    word(qolvan_detail::automatic_engine().name, int(qolvan_detail::automatic_engine().rows));
    word(qolvan_detail::automatic_cutter().name, int(qolvan_detail::automatic_cutter().fields));
  }
  return s.c_str();
}

// The header walk the module runs before each decode.
extern "C" __attribute__((visibility("default"))) int64_t bench_walk(
    const unsigned char *cmpr, int64_t n, int32_t mx, int32_t my) {
  return qolvan_stream_bytes(cmpr, n, mx, my);
}

// The walked entry, with the walk's result given.
extern "C" __attribute__((visibility("default"))) void bench_unpack_walked(
    int32_t n, const unsigned char *cmpr, int32_t mx, int32_t my, int64_t need, int32_t *img) {
  qolvan_unpack_walked(n, cmpr, mx, my, need, img);
}

extern "C" __attribute__((visibility("default"))) void bench_decode(
    int rows, int fields, int32_t n, const uint8_t *cmpr, int32_t mx, int32_t my, int32_t *img) {
  qolvan_detail::decode_with(tuning(rows, fields), cmpr, n, mx, my, img);
}

// As bench_decode, and what the decode did: rows by lanes, rows from the
// third on done serially, lanes redone, pixels redone.
extern "C" __attribute__((visibility("default"))) void bench_decode_stats(
    int rows, int fields, int32_t n, const uint8_t *cmpr, int32_t mx, int32_t my, int32_t *img,
    int64_t *out) {
  qolvan_detail::Stats s;
  qolvan_detail::decode_with(tuning(rows, fields), cmpr, n, mx, my, img, &s);
  out[0] = s.lane_rows;
  out[1] = s.serial_rows;
  out[2] = s.redone_lanes;
  out[3] = s.redone_pixels;
}
#endif
