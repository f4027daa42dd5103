// The far loop of the walks: one step a block from a true header, while far
// from both ends. Internal to the walks (and built into the BMI2 walk's
// target region: everything here has internal linkage).
#ifndef QOLVAN_WALK_STEPS_H
#define QOLVAN_WALK_STEPS_H

#include <cstdint>

#include "bounds.h"
#include "stream/format.h"
#include "walk/walk.h"

namespace qolvan_detail {
namespace {

// Where blocks are long the walk touches a new cache line every block or two,
// and each line's miss would be paid on the chain: the walk asks for the
// line this far ahead of the header instead.
constexpr uint64_t kPrefetchBytes = 2048;
static_assert(kPrefetchBytes <= uint64_t(kWalkReachBytes), "the prefetch stays inside its bound");

// One step of the far loop, with its prefetch: from a header inside the
// bytes the stream needs, at most kPrefetchBytes on, never past `last`.
inline void far_step(const uint8_t *cmpr, uint64_t last, uint64_t &pos, int64_t &left) {
  const uint64_t at = pos >> 3;
  __builtin_prefetch(cmpr + (at + kPrefetchBytes < last ? at + kPrefetchBytes : last));
  const uint64_t h = header_word(cmpr, pos);
  pos += kHeaderBits + (header_width(h) << (h & 7));
  left -= int64_t(1) << (h & 7);
}

// The far loop up to the first header at or past bit `target`: false where it
// stops before (the image's end or byte n near), for the exact tail to go on.
inline bool far_walk_to(const uint8_t *cmpr, int64_t n, uint64_t &pos, int64_t &left,
                        uint64_t target) {
  const uint64_t last = uint64_t(n) - 1;
  while (pos < target) {
    if (left < kWalkFarPixels || (pos >> 3) + 8 > uint64_t(n)) return false;
    far_step(cmpr, last, pos, left);
  }
  return true;
}

}  // namespace
}  // namespace qolvan_detail

#endif
