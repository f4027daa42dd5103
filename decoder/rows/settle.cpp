// The lane engine's scalar steps, shared by every engine: the check and redo
// of the lanes after a row where a guess mattered, and the lanes' start from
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
