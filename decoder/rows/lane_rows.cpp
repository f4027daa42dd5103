// The lanes' orchestration: the rows' fields cut ahead of them, each row by
// the engine's lanes, and back-off to the serial path where lanes do not pay.
#include "rows/lane_rows.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "bounds.h"
#include "rows/cut_plan.h"
#include "stream/chain.h"
#include "stream/serial.h"

namespace qolvan_detail {

namespace {

// The per-row buffers of the lanes: one heap block, sized by the image's
// width only. The fields of a row and of the next, which a row cuts while it
// runs (about 2 * (mx + 320 + warm) words), the lane-major differences and
// two rows of readings (about 3 * mx + 48 * warm words, at least mx each),
// the tails (36 words), the copy of the stream's end (about 10 * mx + 1,500
// bytes); about 30 * mx bytes in all.
struct LaneBlock {
  void *block = nullptr;
  ~LaneBlock() { std::free(block); }
};

// The fields to come: d[0 .. have) holds the fields of the pixels from i on,
// and d_next is the buffer the next row's fields are cut into while a row
// runs.
struct RowFields {
  CutPlan &plan;
  CutFn cutter;
  int32_t *d;
  int32_t *d_next;
  int64_t have;

  // The fields of at least `need` pixels at d; false where the cutter may not
  // cut them here.
  bool fill(int64_t need) {
    while (have < need) {
      if (!plan.may_cut(need - have)) return false;
      have += plan.cut(cutter, d + have, need - have);
    }
    return true;
  }
  void consume(int64_t k) {
    have -= k;
    std::memmove(d, d + k, size_t(have) * 4);
  }
  // A row of mx pixels (its fields at d[0 .. mx)) by run(next). Where
  // `ahead` and the cutter may cut the next row's fields, run cuts them while
  // it reconstructs this row (the job `next`), into the other buffer, after
  // this row's fields left over, which are moved there first. `last` says
  // whether this is the image's last row.
  template <class Run>
  void one_row(int64_t mx, bool ahead, bool last, Run run) {
    const int64_t rest = have - mx;
    CutJob next{};
    const bool cutting = ahead && !last && rest < mx && plan.may_cut(mx - rest) &&
                         !plan.portable_only;
    if (cutting) {
      std::memcpy(d_next, d + mx, size_t(rest) * 4);
      next = plan.start_cut(d_next + rest, mx - rest);
    }
    run(cutting ? &next : nullptr);
    if (cutting) {
      have = rest + plan.finish_cut(next);
      std::swap(d, d_next);
    } else {
      consume(mx);
    }
  }
};

}  // namespace

bool lane_rows(Reader &rd, StreamEnd &end, const LanePlan &plan, int32_t *img, int64_t mx,
               int64_t my, const int32_t *head_d, int64_t head_have, Stats &st) {
  const int64_t K = kLanes, warm = plan.warm, delta = plan.layout.delta, S = warm + delta;
  const bool lanes = delta > 0;
  const int64_t front = (warm + 15) / 16 * 16;  // keeps d on a 64-byte line
  // Every buffer after d starts on a 64-byte line (slot rows are 64 bytes).
  const int64_t row_words = (front + mx + kRowSpareFields + kCutSlack + 15) / 16 * 16;
  const int64_t d_words = 2 * row_words;
  // The serial rows take the lane buffers as scratch of mx words each.
  const int64_t mx_words = (mx + 15) / 16 * 16;
  const int64_t diff_words = S * K > mx_words ? S * K : mx_words;
  const int64_t slot_words = (S + 2) * K > mx_words ? (S + 2) * K : mx_words;
  const int64_t tail_words = (2 * tail_span(mx) + 63) / 64 * 16;
  const int64_t words = d_words + diff_words + 2 * slot_words + 2 * (K + 2) + 12 + tail_words;
  LaneBlock mem;
  mem.block = std::aligned_alloc(64, size_t(words * 4 + 63) / 64 * 64);
  if (!mem.block) return false;
  std::memset(mem.block, 0, size_t(words) * 4);
  auto *const words0 = static_cast<uint32_t *>(mem.block);
  LaneRows lr{};
  lr.mx = mx;
  lr.delta = delta;
  lr.warm = warm;
  lr.slots = S;
  lr.back = plan.layout.back;
  lr.tail = plan.layout.tail;
  lr.diffs = words0 + d_words;
  lr.above = lr.diffs + diff_words;
  lr.here = lr.above + slot_words;
  lr.tail_above = reinterpret_cast<int32_t *>(lr.here + slot_words);
  lr.tail_here = lr.tail_above + K + 2;
  lr.img_end = img + mx * my;

  CutPlan cuts(rd, end);
  // See CutPlan::tail; on a line of its own, after the tails.
  cuts.tail = reinterpret_cast<uint8_t *>(lr.tail_here + K + 2 + 12);
  cuts.tail_mx = mx;
  int32_t *const d0 = reinterpret_cast<int32_t *>(words0) + front;
  RowFields f{cuts, plan.cutter.cut, d0, d0 + row_words, head_have};
  std::memcpy(f.d, head_d, size_t(head_have) * 4);

  const RowFn row = plan.engine.row;
  const SerialRowFn serial_row = plan.engine.serial_row;
  // The portable cutter cuts nothing ahead, and the serial rows that take
  // it cost more than the fused serial path.
  const bool simd_cutter = plan.cutter.fields != Fields::portable;
  const bool rows_cut_ahead = simd_cutter && plan.engine.cuts_ahead;
  const int64_t total = mx * my;
  int64_t i = mx + 1;  // the next pixel
  Chain c = chain_at(img, mx, i);
  if (f.fill(mx - 1)) {
    chain_run(c, f.d, mx - 1);
    f.consume(mx - 1);
    i = 2 * mx;
    if (lanes) resume_lanes(lr, img, 1);
    int64_t pause = plan.backoff;
    while (i < total && f.fill(mx)) {
      if (lanes) {
        const int64_t before = lr.redone_pixels;
        f.one_row(mx, rows_cut_ahead, i + mx >= total,
                  [&](CutJob *next) { row(lr, img + i, f.d, next); });
        i += mx;
        ++st.lane_rows;
        if (lr.redone_pixels - before <= mx / 4) {
          if (pause > plan.backoff) pause /= 2;
          continue;
        }
      }
      // Backing off: `pause` rows (or to the last row the cutter may cut)
      // serially, then lanes again; by the engine's serial row on cut fields
      // where it has one, the lane buffers serving as its scratch. Without
      // lanes: every row so.
      const int64_t stop = !lanes || total - i < pause * mx ? total : i + pause * mx;
      c = chain_at(img, mx, i);
      if (!serial_row || !simd_cutter) {
        // The fused reader and chain.
        chain_run(c, f.d, f.have);
        i += f.have;
        f.have = 0;
        fused_blocks(rd, c, total - stop);
        i = total - rd.left;
        if (i < stop) break;  // near the stream's end: serially to the end
        // Its last block may have run into a further row: the rest of that
        // row from cut fields.
        const int64_t row_end = (i + mx - 1) / mx * mx;
        if (!f.fill(row_end - i)) break;
        chain_run(c, f.d, row_end - i);
        f.consume(row_end - i);
        i = row_end;
      } else {
        uint32_t z = uint32_t(c.z);
        while (i < stop && f.fill(mx)) {
          // The lane buffers hold mx words each, and resume_lanes refills them.
          f.one_row(mx, true, i + mx >= total, [&](CutJob *next) {
            serial_row(img + i, f.d, mx, lr.here, lr.diffs, lr.above, z, lr.img_end, next);
          });
          i += mx;
        }
      }
      if (i < stop) break;  // near the stream's end: serially to the end
      pause = pause < kMaxBackoff ? 2 * pause : kMaxBackoff;
      if (i < total) resume_lanes(lr, img, i / mx - 1);
    }
  }
  st.redone_lanes = lr.redone_lanes;
  st.redone_pixels = lr.redone_pixels;
  st.serial_rows = my - 2 - st.lane_rows;  // every other row from the third on
  if (i < total) {
    c = chain_at(img, mx, i);
    chain_run(c, f.d, f.have);
    serial_to_end(rd, c, end);
  }
  return true;
}

}  // namespace qolvan_detail
