// Baselines for the benchmark, loaded with ctypes.
//
// bench_reference: the plain state-machine decoder of the tests (built -O2).
// bench_floor: the reconstruction recurrence alone, on differences decoded
// beforehand; every pixel's prediction needs the pixel before it, so no
// decoder of this format can beat this serial chain.
#include <cstdint>

#ifdef BENCH_REFERENCE
#include "reference_decoder.h"
extern "C" __attribute__((visibility("default"))) void bench_reference(
    int32_t n, const uint8_t *cmpr, int32_t mx, int32_t my, int32_t *img) {
  reference::decode(n, cmpr, mx, my, img);
}
#endif

#ifdef BENCH_FLOOR
#include "reconstruct.h"
extern "C" __attribute__((visibility("default"))) void bench_floor(
    const int32_t *diffs, int32_t mx, int32_t my, int32_t *img) {
  int32_t r = 0;
  const int64_t total = int64_t(mx) * my;
  if (total > 0) qolvan_detail::reconstruct(img, 0, total, diffs, mx, r);
}
#endif
