// The lane engine's scalar steps, shared by every engine: the check and redo
// of the lanes after a row, the row's serial tail, and the lanes' start from
// a row of the image.
#include "rows/lanes.h"

#include "stream/chain.h"

namespace qolvan_detail {

int64_t redo_lane(LaneRows &lr, int64_t j, int64_t s, uint32_t z, int32_t *out) {
  int32_t *const at = out + lr.start(j) - lr.warm;  // slot s is at[s]
  for (; s < lr.slots; ++s) {
    const uint32_t s3 = lr.slot(lr.above, s - 1, j) + lr.slot(lr.above, s, j) +
                        lr.slot(lr.above, s + 1, j);
    z = lane_chain_step(z, s3, lr.diffs[s * kLanes + j]);
    ++lr.redone_pixels;
    uint32_t &guessed = lr.slot(lr.here, s, j);
    if ((z & kReadingMask) == guessed) break;
    guessed = z & kReadingMask;
    at[s] = unscaled_value(int32_t(z));
  }
  return s;
}

namespace {

int32_t reading_of(uint32_t slot) { return int32_t(slot) >> 14; }

}  // namespace

void settle_lanes(LaneRows &lr, int32_t *out) {
  // Every lane's check first, with no branch on each (on noise a third of
  // the lanes are redone, at random); then the lanes found wrong, left to
  // right. A redo changes the slot that the next lane's check read only if
  // it runs past that slot before it meets its guess; then that check is
  // made again, on the truth. The lanes an engine has redone already (see
  // redo_together) are found here again only where their truth has since
  // changed.
  const int64_t K = kLanes, W = lr.warm;
  uint32_t redo = lr.wrong_lanes();
  while (redo != 0) {
    const int64_t j = __builtin_ctz(redo);
    redo &= redo - 1;
    ++lr.redone_lanes;
    const int64_t kept = redo_lane(lr, j, W, lr.truth(j), out);
    if (j + 1 < K && W - 1 + lr.gap(j + 1) < kept)
      redo = (redo & ~(uint32_t(1) << (j + 1))) | lr.wrong(j + 1);
  }
}

uint32_t row_tail(LaneRows &lr, int32_t *out, const int32_t *d) {
  // The tail, serially, by the chain's step; its last pixel's upper-right
  // neighbour is this row's first pixel.
  const int64_t K = kLanes, S = lr.slots, W = lr.warm;
  const int64_t x0 = lr.start(K - 1) + lr.delta;
  int32_t z = int32_t(lr.slot(lr.here, S - 1, K - 1));
  int32_t ul = reading_of(lr.slot(lr.above, S - 1, K - 1));
  const int32_t first = reading_of(lr.slot(lr.here, W, 0));
  for (int64_t t = 0; t < lr.tail; ++t) {
    const int32_t uc = lr.tail_above[t];
    const int32_t ur = t + 1 < lr.tail ? lr.tail_above[t + 1] : first;
    const uint32_t uq = uint32_t(ul + uc + ur + 2) << 14;
    z = chain_step(z, uq, uq + (uint32_t(d[x0 + t]) << 16));
    lr.tail_here[t] = unscaled(z);
    out[x0 + t] = unscaled_value(z);
    ul = uc;
  }
  lr.state = uint32_t(z) & kReadingMask;
  const uint32_t tail_first = uint32_t(lr.tail_here[0]) << 14;
  int32_t *const t = lr.tail_here;
  lr.tail_here = lr.tail_above;
  lr.tail_above = t;
  return tail_first;
}

void resume_lanes(LaneRows &lr, const int32_t *img, int64_t y) {
  const int64_t base = y * lr.mx;
  for (int64_t s = -1; s <= lr.slots; ++s)
    for (int64_t j = 0; j < kLanes; ++j)
      lr.slot(lr.above, s, j) = uint32_t(reading(img[base + lr.start(j) - lr.warm + s])) << 14;
  const int64_t x0 = lr.start(kLanes - 1) + lr.delta;
  for (int64_t t = 0; t < lr.tail; ++t) lr.tail_above[t] = reading(img[base + x0 + t]);
  lr.state = uint32_t(reading(img[base + lr.mx - 1])) << 14;
}

}  // namespace qolvan_detail
