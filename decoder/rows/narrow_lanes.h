// The rows of images too narrow for the engines' lanes: each row as a few
// scalar chains side by side, on fields the field cutter cut many rows
// ahead. Internal to the decoder.
#ifndef QOLVAN_ROWS_NARROW_LANES_H
#define QOLVAN_ROWS_NARROW_LANES_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>

#include "dispatch.h"
#include "stream/reader.h"
#include "stream/serial.h"

namespace qolvan_detail {

// The chains a narrow row runs side by side: two cost about as much, four
// and more cost more (the chains' instructions, not their latency, bound
// them; bench/RECORD.md).
constexpr int64_t kNarrowLanes = 3;

// Whether a row of mx pixels can be laid out in narrow lanes with a warm-up
// of `warm` pixels (each lane holds a pixel at least).
constexpr bool narrow_lanes_fit(int64_t mx, int64_t warm) {
  return mx - 1 - warm >= kNarrowLanes;
}

// Rows from the second row's second pixel on (mx >= 2, my >= 3,
// narrow_lanes_fit), each by narrow lanes, on fields `cutter` cut ahead,
// while it may cut; then serially to the end. head_d holds the fields left
// over from the first row's last block; `end` is the decode's length walk.
// Returns false (having done nothing) when the buffers cannot be had.
bool narrow_lane_rows(Reader &rd, StreamEnd &end, const Cutter &cutter, int64_t warm,
                      int32_t *img, int64_t mx, int64_t my, const int32_t *head_d,
                      int64_t head_have);

}  // namespace qolvan_detail

#endif
