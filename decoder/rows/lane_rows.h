// The rows from the second row's second pixel on, by lanes where they pay
// and by the serial path where they do not (back-off). Internal to the
// decoder.
#ifndef QOLVAN_ROWS_LANE_ROWS_H
#define QOLVAN_ROWS_LANE_ROWS_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>

#include "choice.h"
#include "dispatch.h"
#include "rows/lanes.h"
#include "stream/reader.h"
#include "stream/serial.h"

namespace qolvan_detail {

// The narrowest image lanes take by default: at 159 pixels (with a pixel
// less of warm-up, decode.cpp) they beat the engine's serial row; narrower,
// where they still run, they win on smooth frames and lose on noise. The
// default warm-up: fewer pixels of it cost less than the redos they bring.
constexpr int64_t kLaneWidth = 159;
// The narrowest image whose rows, too narrow for lanes, go to the engine's
// serial row (which cuts the next row's fields while its chain runs) rather
// than to the fused serial path, whose cost is a mispredicted branch a
// block.
constexpr int64_t kSerialRowWidth = 128;
constexpr int64_t kWarm = 8;
constexpr int64_t kMaxWarm = 64;
// Rows sent to the serial path after a row with much redo work, at first and
// at most.
constexpr int64_t kBackoff = 32;
constexpr int64_t kMaxBackoff = 4096;
// The transposes move tiles of 8 pixels of 8 lanes: a lane holds at least 8.
constexpr int64_t kMinDelta = 8;

// How the lanes run: the engine and cutter, the warm-up, the lanes' layout
// on a row (delta > 0; delta 0: no lanes, every row by the engine's serial
// row, which needs a SIMD cutter) and the first back-off.
struct LanePlan {
  const Engine &engine;
  const Cutter &cutter;
  int64_t warm;
  LaneLayout layout;
  int64_t backoff;
};

// Rows from the second row's second pixel on, while the cutter may cut: the
// rest of that row serially, the others by lanes or (backing off) by the
// serial path; then serially to the end from the first pixel not done.
// head_d holds the fields left over from the first row's last block; `end`
// is the decode's length walk. Returns false (having done nothing) when the
// buffers cannot be had.
bool lane_rows(Reader &rd, StreamEnd &end, const LanePlan &plan, int32_t *img, int64_t mx,
               int64_t my, const int32_t *head_d, int64_t head_have, Stats &st);

}  // namespace qolvan_detail

#endif
