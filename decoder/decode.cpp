// The two unpacking entries and the header walk's entry: the first row and
// a pixel by simple predictions, then the rows by the engine the dispatch
// table gives, by lanes where they pay, else serially.
//
// Stream layout: blocks, each a 6-bit header (count code in its low 3 bits,
// width code in the next 3) followed by 2^count fields of one width, two's
// complement, least significant bit first, no padding anywhere. Blocks go on
// until the last pixel; a count that runs past the last pixel ends there.
#include "qolvan.h"

#include "bounds.h"
#include "choice.h"
#include "dispatch.h"
#include "rows/lane_rows.h"
#include "rows/lanes.h"
#include "rows/narrow_lanes.h"
#include "stream/chain.h"
#include "stream/reader.h"
#include "stream/serial.h"
#include "walk/walk.h"

namespace qolvan_detail {

namespace {

// The narrowest image whose rows, too narrow for the engine's serial row,
// go to narrow lanes rather than to the fused serial path.
constexpr int64_t kNarrowLaneWidth = 64;

// `need`: what the caller's walk of the whole stream found (ceil(B/8), at
// most n), or -1 where the decode is to walk for itself.
void decode(const Tuning &tuning, const uint8_t *src, int32_t n, int32_t mx, int32_t my,
            int32_t *img, Stats &st, int64_t need) {
  if (mx <= 0 || my <= 0) return;
  const int64_t total = int64_t(mx) * int64_t(my);
  if (total > kMaxPixels) return;
  Reader rd(src, src + (n > 0 ? n : 0), total);
  StreamEnd end;
  if (need >= 0 && need <= int64_t(n)) end.known = need;

  // The first row and a pixel (or, with mx == 1, the whole image): simple
  // predictions, taken block by block.
  int32_t d[128];
  int64_t have = 0;  // fields taken but not yet reconstructed, at d[0 .. have)
  int32_t r = 0;     // the reading of the pixel before pixel i
  int64_t i = 0;
  const int64_t head = mx == 1 ? total : (total < int64_t(mx) + 1 ? total : int64_t(mx) + 1);
  while (i < head) {
    if (have == 0) have = rd.checked_block(d);
    const int64_t k = have < head - i ? have : head - i;
    reconstruct(img, i, k, d, mx, r);
    i += k;
    have -= k;
    for (int64_t j = 0; j < have; ++j) d[j] = d[k + j];
  }
  if (i == total) return;

  // From pixel mx + 1 on (mx >= 2): the four-neighbour chain, by lanes where
  // they pay, else serially.
  const Engine &engine = engine_for(tuning.rows);
  int64_t warm = tuning.warm > 0 ? (tuning.warm < kMaxWarm ? tuning.warm : kMaxWarm) : kWarm;
  const int64_t width = tuning.lane_width > 0 ? tuning.lane_width : kLaneWidth;
  const Cutter &cutter = cutter_for(tuning.fields);
  LaneLayout layout = lane_layout(mx, warm, kMinDelta);
  // By default, a pixel less of warm-up where that lets the lanes reach the
  // row's last pixel but one: a serial tail of one pixel, not up to 16.
  if (tuning.warm <= 0 && layout.tail > 1) {
    const LaneLayout shorter = lane_layout(mx, warm - 1, kMinDelta);
    if (shorter.tail == 1) {
      warm -= 1;
      layout = shorter;
    }
  }
  const bool lanes = engine.row && mx >= width && layout.delta > 0;
  // Rows too narrow for lanes, by the engine's serial row where it has one
  // and they are wide enough for it.
  const bool serial_rows = engine.row && !lanes && engine.serial_row &&
                           cutter.fields != Fields::portable && mx >= kSerialRowWidth;
  const LanePlan plan{engine, cutter, warm, lanes ? layout : LaneLayout{0, 0, 0},
                      tuning.backoff > 0 ? tuning.backoff : kBackoff};
  if (my >= 3 && (lanes || serial_rows) && lane_rows(rd, end, plan, img, mx, my, d, have, st))
    return;
  st.serial_rows = my > 2 ? my - 2 : 0;
  // Narrower still: a few scalar lanes a row, on fields cut ahead; by
  // default only where the stream holds at most a byte a pixel (the walk's
  // count where the caller made it, else n): on denser streams the cut's
  // chain from header to header costs more than the fused path.
  const bool narrow =
      tuning.narrow_width > 0
          ? mx >= tuning.narrow_width
          : mx >= kNarrowLaneWidth && (end.known >= 0 ? end.known : int64_t(n)) <= total;
  if (my >= 3 && engine.row && !lanes && !serial_rows && cutter.fields != Fields::portable &&
      narrow && narrow_lanes_fit(mx, warm) &&
      narrow_lane_rows(rd, end, cutter, warm, img, mx, my, d, have))
    return;
  Chain c = chain_at(img, mx, i);
  for (int64_t j = 0; j < have; ++j) c.step(d[j]);
  serial_to_end(rd, c, end);
}

// The walk a caller expects the next entry call on its thread to take
// (qolvan_expect_walked); cmpr null where there is none.
struct Expected {
  const void *cmpr;
  int32_t n, mx, my;
  int64_t need;
};
thread_local Expected expected{nullptr, 0, 0, 0, -1};

// The expected walk's result where it is of these arguments, else -1; the
// expectation is gone either way.
int64_t take_expected(const void *cmpr, int32_t n, int32_t mx, int32_t my) {
  const Expected e = expected;
  if (e.cmpr == nullptr) return -1;
  expected.cmpr = nullptr;
  return e.cmpr == cmpr && e.n == n && e.mx == mx && e.my == my ? e.need : -1;
}

// Every entry's decode: the automatic choice, and what it did left unread.
void decode_entry(const int32_t *n, const uint8_t *cmpr, const int32_t *mx, const int32_t *my,
                  int32_t *img) {
  Stats ignored;
  decode(Tuning{}, cmpr, *n, *mx, *my, img, ignored, take_expected(cmpr, *n, *mx, *my));
}

}  // namespace

void decode_with(const Tuning &tuning, const uint8_t *src, int32_t n, int32_t mx,
                 int32_t my, int32_t *img, Stats *stats, int64_t need) {
  Stats st;
  decode(tuning, src, n, mx, my, img, st, need);
  if (stats) *stats = st;
}

}  // namespace qolvan_detail

extern "C" {

void qolvan(const int32_t *n, const char *cmpr, const int32_t *mx,
            const int32_t *my, int32_t *img) {
  qolvan_detail::decode_entry(n, reinterpret_cast<const uint8_t *>(cmpr), mx, my, img);
}

void qolvan3(const int32_t *n, const int8_t *cmpr, const int32_t *mx,
             const int32_t *my, int32_t *img) {
  qolvan_detail::decode_entry(n, reinterpret_cast<const uint8_t *>(cmpr), mx, my, img);
}

void qolvan_unpack_walked(int32_t n, const unsigned char *cmpr, int32_t mx, int32_t my,
                          int64_t need, int32_t *img) {
  qolvan_detail::expected.cmpr = nullptr;
  qolvan_detail::Stats ignored;
  qolvan_detail::decode(qolvan_detail::Tuning{}, cmpr, n, mx, my, img, ignored, need);
}

void qolvan_expect_walked(const void *cmpr, int32_t n, int32_t mx, int32_t my, int64_t need) {
  qolvan_detail::expected = {cmpr, n, mx, my, need};
}

int64_t qolvan_stream_bytes(const unsigned char *cmpr, int64_t n, int32_t mx,
                            int32_t my) {
  if (mx <= 0 || my <= 0) return 0;
  const int64_t total = int64_t(mx) * int64_t(my);
  if (total > qolvan_detail::kMaxPixels) return 0;
  return qolvan_detail::stream_bytes_ahead(cmpr, n, total);
}

}  // extern "C"
