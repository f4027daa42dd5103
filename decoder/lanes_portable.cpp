// The portable lane engine: plain C++, one 32-bit word per lane, left to
// the compiler to vectorise with whatever the build's baseline offers.
#include "lanes_row.h"

namespace qolvan_detail {

namespace {

struct Scalar {
  using vec = uint32_t;
  static constexpr int width = 1;
  static constexpr int tile = 1;
  static vec load(const uint32_t *p) { return *p; }
  static void store(uint32_t *p, vec v) { *p = v; }
  static vec add(vec a, vec b) { return a + b; }
  static void keep(vec &) {}
  static vec chain(vec z, vec s3, vec e) { return lane_step(z, s3, e); }
  static vec junkless(vec z) { return z & kReadingMask; }
  static vec with_first(vec, uint32_t first) { return first; }
  static void tile_in(uint32_t *dst, int64_t, const int32_t *src, int64_t) {
    *dst = chain_diff(*src);
  }
  static void tile_out(int32_t *dst, int64_t, const uint32_t *src, int64_t) {
    *dst = int32_t((*src >> 14) & 0xFFFF);
  }
};

}  // namespace

void rows_portable(LaneRows &lanes, int32_t *out, const int32_t *d) {
  lane_row<Scalar, kLanes>(lanes, out, d);
}

}  // namespace qolvan_detail
