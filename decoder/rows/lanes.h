// Speculative lanes: the rows from the third on, reconstructed as several
// chains side by side. Internal to the decoder. The row engines (one file
// each, one instruction set each) share this row state and the scalar steps
// below; decode.cpp calls them through one row function.
//
// Why the result is exact. Each pixel's reading R follows from the one
// before by the four-neighbour step, run on z = R * 2^14 + g with junk bits
// 0 <= g < 2^14 (see stream/chain.h). With s3 = the three upper readings:
//  - the junk bits never matter: the select compares R + s3 + 2 with 0, a
//    multiple of 2^14 that g cannot move across, and the next reading is a
//    floor of a quarter to which g adds less than a quarter of a unit. So the
//    next reading depends on R alone, and so does every later one: two
//    chains that hold equal readings at one pixel, fed the same upper
//    readings and differences, hold equal readings from then on;
//  - the chain contracts: two different readings of the left neighbour give
//    next readings about four times closer, so a chain started at a guess
//    meets the true one within a few pixels (except where readings sit at
//    the 16-bit wrap, where a difference of one becomes half the range).
// A row of mx pixels is laid out in K lanes of `delta` pixels (lane j holds
// x = start(j) .. start(j) + delta - 1, start(j) = j * delta but for the last
// lane, which may start `back` pixels earlier and so overlap the one before
// it) and a serial tail from the last lane's end to x = mx - 1, which holds
// the last pixel, whose upper-right neighbour is this row's first pixel. All
// other upper neighbours lie in the row above, which is final, so the lanes
// run independently. Lane j starts `warm` pixels early from a guess (the
// reading above) and runs in step with the others. After the row, lane j's
// reading at x = start(j) - 1 (its left neighbour) is compared with lane
// j - 1's final reading there.
// Equal: by the above, every reading of lane j is the true one; so this one
// comparison per lane suffices. Not equal: lane j is recomputed from the
// true reading until a recomputed reading equals the guessed one at the
// same pixel; from there on the guessed readings stand. The lanes found
// wrong are recomputed side by side first, each from lane j - 1's reading
// as it then stands; where lane j - 1's own recomputation changes that
// reading, lane j is compared again, left to right, and recomputed again
// from the final one. Lane 0 needs no guess: it takes the reading that
// ended the previous row before its first pixel. The tail then runs
// serially from lane K - 1's last reading.
//
// Back-off: where the redone work of a row exceeds a quarter of the row
// (readings at the wrap), lanes cost more than the serial chain, so the next
// rows go to the fused serial path: 32 at first (Tuning::backoff), twice as
// many each time a lane row after a back-off is bad again (at most 4096),
// half as many again after each good lane row; then lanes are tried again,
// from the row above as the image holds it (resume_lanes).
#ifndef QOLVAN_LANES_H
#define QOLVAN_LANES_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>

#include "fields/cut.h"
#include "stream/format.h"

namespace qolvan_detail {

// The chain constants in the z form: the +2 of the rounding, the 3 that
// turns a floor into a truncation toward zero, the reading without junk.
constexpr uint32_t kRound = 2u << 14;
constexpr uint32_t kTrunc = 3u << 14;
constexpr uint32_t kReadingMask = 0xFFFFC000u;

// Lanes per row for every engine.
constexpr int kLanes = 16;

// A difference d (-32768..32767) as the chain adds it: d * 2^16 + 2 * 2^14.
QOLVAN_ALWAYS_INLINE uint32_t chain_diff(int32_t d) { return (uint32_t(d) << 16) + kRound; }

// One pixel of a lane: z as above, s3 the three upper readings times 2^14, e
// the difference as chain_diff gives it. The truncation toward zero is taken
// when R + s3 + 2 < 0, i.e. when z + s3 < -2 * 2^14.
QOLVAN_ALWAYS_INLINE uint32_t lane_chain_step(uint32_t z, uint32_t s3, uint32_t e) {
  const uint32_t t = z + s3;
  const uint32_t fix = int32_t(t) < -int32_t(kRound) ? kTrunc : 0u;
  return uint32_t(int32_t(t + e + fix) >> 2);
}

// The state of the lanes from row to row. Lane-major buffers hold slot s of
// every lane together: lane j's slot s is pixel x = start(j) - warm + s of
// its row, s = 0 .. slots - 1 for the differences and s = -1 .. slots for
// the readings (times 2^14, junk cleared), whose outer slots are the
// neighbours the row below needs.
struct LaneRows {
  int64_t mx;      // the image width
  int64_t delta;   // pixels per lane
  int64_t warm;    // pixels a lane runs before its first own pixel
  int64_t slots;   // warm + delta
  // Where the last lane starts before (kLanes - 1) * delta: the lanes reach
  // x = mx - 2 (back = kLanes * delta - mx + 1, 0 .. kLanes - 1) where
  // delta > warm + back, so that the tail is the last pixel alone; else
  // back = 0 and the tail is mx - kLanes * delta pixels, 1 .. kLanes.
  int64_t back;
  int64_t tail;
  uint32_t *diffs;     // slots * kLanes: chain_diff of the differences
  uint32_t *above;     // (slots + 2) * kLanes: the row above's readings
  uint32_t *here;      // (slots + 2) * kLanes: this row's readings
  int32_t *tail_above; // the tail's readings in the row above
  int32_t *tail_here;  // and in this row
  uint32_t state;      // the reading of the last pixel decoded, times 2^14
  const int32_t *img_end;  // one past the image (prefetch bound)
  int64_t redone_lanes;
  int64_t redone_pixels;
  // Whether the last row was narrow and its cut of the next row's blocks
  // had blocks left after its chains' slots (see lane_row).
  bool cut_early;

  __attribute__((always_inline)) uint32_t &slot(uint32_t *p, int64_t s, int64_t j) const { return p[(s + 1) * kLanes + j]; }
  __attribute__((always_inline)) int64_t start(int64_t j) const { return j * delta - (j == kLanes - 1 ? back : 0); }
  // Pixel x is slot x - start(j) + warm of lane j; so lane j's slot s is slot
  // s + gap(j) of lane j - 1: delta, but for the last lane, `back` less.
  __attribute__((always_inline)) int64_t gap(int64_t j) const { return start(j) - start(j - 1); }
  // What lane j's reading at its left neighbour is (lane j - 1's), and the
  // lanes 1 .. kLanes - 1 whose guess there differs from it, one bit each.
  __attribute__((always_inline)) uint32_t truth(int64_t j) const { return slot(here, warm - 1 + gap(j), j - 1); }
  __attribute__((always_inline)) uint32_t wrong(int64_t j) const { return uint32_t(slot(here, warm - 1, j) != truth(j)) << j; }
  __attribute__((always_inline)) uint32_t wrong_lanes() const {
    uint32_t all = 0;
    for (int64_t j = 1; j < kLanes; ++j) all |= wrong(j);
    return all;
  }
};
static_assert(kLanes <= 32, "a lane's check is a bit of a 32-bit word");

// The lanes' layout on a row of mx pixels with a warm-up of `warm`: delta,
// back and tail as LaneRows holds them; delta = 0 where lanes do not fit
// (they need more than `warm` pixels each, and at least `least_delta`).
struct LaneLayout {
  int64_t delta, back, tail;
};
QOLVAN_ALWAYS_INLINE LaneLayout lane_layout(int64_t mx, int64_t warm, int64_t least_delta) {
  const int64_t up = (mx - 1 + kLanes - 1) / kLanes, back = kLanes * up - (mx - 1);
  if (up > warm + back && up >= least_delta) return {up, back, 1};
  const int64_t down = (mx - 1) / kLanes;
  if (down > warm && down >= least_delta) return {down, 0, mx - kLanes * down};
  return {0, 0, 0};
}

// Reconstructs row `out` (mx pixels) from its differences d[0 .. mx) (the
// row engine's reads of d start `warm` elements before d and stay below
// d + mx), with the row above as `above` holds it; leaves this row in
// `above` for the next.
// `next`, where not null, is done by the SIMD cutter's block step while the
// chains run (only the engines whose record says it cuts ahead take one).
using RowFn = void (*)(LaneRows &lanes, int32_t *out, const int32_t *d, CutJob *next);

// A row engine's entry starts on a cache line, so that where its loops lie
// against the lines does not change with where the linker puts it.
#define QOLVAN_ROW_ENTRY __attribute__((aligned(64)))

// A whole row serially, for the rows sent to the serial path by back-off:
// out (mx >= 2 pixels, from the row's first) from its differences d[0 ..
// mx), with z the chain's state before the row in the form of stream/chain.h
// (in, and out after the row's last pixel); lim, c0 and c1 are scratch of mx
// words each; img_end is one past the image (the bound of its prefetches).
// `next`, where not null, is done by the SIMD cutter's block step while the
// row is reconstructed (its d lies apart from every buffer above).
using SerialRowFn = void (*)(int32_t *out, const int32_t *d, int64_t mx, uint32_t *lim,
                             uint32_t *c0, uint32_t *c1, uint32_t &z, const int32_t *img_end,
                             CutJob *next);

// Shared scalar steps of every engine's row, in settle.cpp.
// After the chains, where a lane's guess mattered: checks and redoes lanes
// (mending their pixels in out) until every lane holds its true readings.
void settle_lanes(LaneRows &lanes, int32_t *out);
// Lane j recomputed from slot s on, z its state before that slot, until a
// recomputed reading equals the one there (the rest then stands); the
// recomputed pixels are mended in the row `out`. Returns the first slot
// left as it was (slots where none was).
int64_t redo_lane(LaneRows &lanes, int64_t j, int64_t s, uint32_t z, int32_t *out);
// Row y of img (final) as the row above for the lanes.
void resume_lanes(LaneRows &lanes, const int32_t *img, int64_t y);

}  // namespace qolvan_detail

#endif
