// Where the lanes may have the field cutter cut a row's blocks, and the
// jobs they give it: the reader's position and the pixels to come show
// that the cutter's loads stay inside the bytes the stream needs and before
// byte n; near either, the length walk (once) shows it, and near the
// stream's end the cutter reads a zero-padded copy of the stream's last
// needed bytes. Internal to the lanes.
#ifndef QOLVAN_ROWS_CUT_PLAN_H
#define QOLVAN_ROWS_CUT_PLAN_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>
#include <cstring>

#include "bounds.h"
#include "fields/cut.h"
#include "stream/format.h"
#include "stream/reader.h"
#include "walk/walk.h"

namespace qolvan_detail {

// On streams of kFetchFrom bytes and more the cuts ask the cache for the
// stream kFetchBytes ahead of each block (see RowCutState): shorter ones fit
// in a core's own cache. Where the last cut took a byte a field or more
// (dense), they ask for kFetchLines lines there, on streams of any length.
constexpr int64_t kFetchFrom = int64_t(2) << 20;
constexpr int64_t kFetchBytes = 4096;

struct CutPlan {
  Reader &rd;
  // Whether the length walk has found that the bytes the stream needs all
  // lie before byte n (then only the pixels to come bound the cutter).
  bool complete = false;
  bool walked = false;
  int64_t need = 0;  // once walked: the bytes the stream needs, ceil(B/8)
  // Near the end, the cutter may read a copy of the stream's last needed
  // bytes, from byte tail_at on, followed by zeros (kTailBytes in all).
  uint8_t *tail = nullptr;
  int64_t tail_at = -1;
  // Whether the blocks of the last cut took a byte a field or more (blocks
  // of more than a line: see CutJob).
  bool dense = false;

  explicit CutPlan(Reader &reader) : rd(reader) {}

  // Whether a field cutter may cut blocks for `want` more pixels here: its
  // loads then stay inside the bytes the stream needs (the pixels to come
  // after the cut show that) and before byte n (shown by the most bits the
  // cut can take, or, near byte n, by the length walk, once).
  bool may_cut(int64_t want) {
    if (rd.left - (want + 127) < kCutFarPixels) return may_cut_near_end(want);
    if (complete) return true;
    if (cut_end(want) + kCutReachBytes + 1 <= rd.end - rd.src) return true;
    walk();
    return complete;
  }

  // A byte past the last that the blocks cut for `want` more pixels from
  // here can take: at most want + 127 pixels of kMaxBitsPerPixel bits each.
  int64_t cut_end(int64_t want) const {
    return int64_t(rd.bit_pos() / 8) + ((want + 127) * kMaxBitsPerPixel + 7) / 8;
  }

  // The length walk from here, once.
  void walk() {
    if (walked) return;
    walked = true;
    need = stream_bytes_from(rd.src, rd.end - rd.src, rd.bit_pos(), rd.left);
    complete = need <= rd.end - rd.src;
  }

  // Near the image's end the pixels to come no longer show that the
  // cutter's loads stay inside the stream. Then a cut is allowed only in a
  // complete stream, where the headers of the blocks it would take, walked
  // here, show that they end at least kCutReachBytes before the last byte
  // the stream needs, and that none of them is the image's last block (which
  // may end early).
  bool may_cut_near_end(int64_t want) {
    walk();
    if (!complete) return false;
    uint64_t pos = rd.bit_pos();
    for (int64_t got = 0; got < want;) {
      // A header of a block before the image's last lies before bit B, so
      // the bytes it is read from are needed bytes.
      const unsigned h = header_at(rd.src, pos);
      const int64_t count = int64_t(1) << (h & 7);
      got += count;
      if (got >= rd.left) return false;
      pos += kHeaderBits + uint64_t(count) * header_width(h);
    }
    if (int64_t(pos >> 3) + kCutReachBytes <= need || tail_at >= 0) return true;
    // From here on the cutter reads a copy of the bytes to the stream's end,
    // padded with zeros, when they fit: its loads past the blocks it cuts
    // then stay inside the copy.
    const int64_t at = int64_t(rd.bit_pos() >> 3);
    if (!tail || need - at > kTailBytes - kCutReachBytes) return false;
    std::memcpy(tail, rd.src + at, size_t(need - at));
    std::memset(tail + (need - at), 0, size_t(kTailBytes - (need - at)));
    tail_at = at;
    return true;
  }

  // Whole blocks for at least `want` pixels into d (see may_cut), cut
  // elsewhere: the job to do, from the stream or from its tail's copy, and
  // the reader moved past what it cut (nothing else reads in between).
  CutJob start_cut(int32_t *d, int64_t want) const {
    if (tail_at >= 0) return {tail, rd.bit_pos() - uint64_t(tail_at) * 8, d, want, 0, 0, false};
    const int64_t n = rd.end - rd.src;
    const bool fetch =
        (n >= kFetchFrom || dense) && cut_end(want) + kFetchBytes + 64 * kFetchLines < n;
    return {rd.src, rd.bit_pos(), d, want, 0, fetch ? kFetchBytes : 0, fetch && dense};
  }
  int64_t finish_cut(const CutJob &job) {
    const uint64_t from = rd.bit_pos();
    rd.seek(job.src == rd.src ? job.pos : job.pos + uint64_t(tail_at) * 8);
    dense = rd.bit_pos() - from >= 8 * uint64_t(job.got);
    rd.left -= job.got;
    return job.got;
  }

  // Cuts whole blocks for at least `want` pixels into d (see may_cut).
  int64_t cut(CutFn cutter, int32_t *d, int64_t want) {
    CutJob job = start_cut(d, want);
    job.got = cutter(job.src, job.pos, d, want);
    return finish_cut(job);
  }
};

}  // namespace qolvan_detail

#endif
