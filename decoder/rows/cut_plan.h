// Where the lanes may have the field cutter cut a row's blocks, and the
// jobs they give it: the reader's position and the pixels to come show
// that the cutter's loads stay inside the bytes the stream needs and before
// byte n; near either, the length walk (once per decode) shows it, and near
// the stream's end the cutter reads a zero-padded copy of the stream's last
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
#include "stream/serial.h"

namespace qolvan_detail {

// On streams of kFetchFrom bytes and more the cuts ask the cache for the
// stream kFetchBytes ahead of each block (see RowCutState): shorter ones fit
// in a core's own cache. Where the last cut took a byte a field or more
// (dense), they ask for kFetchLines lines there, on streams of any length.
constexpr int64_t kFetchFrom = int64_t(2) << 20;
constexpr int64_t kFetchBytes = 4096;

struct CutPlan {
  Reader &rd;
  // What the length walk found (see StreamEnd), shared with the serial path.
  StreamEnd &end;
  // Near the end, the cutter may read a copy of the stream's last needed
  // bytes (tail_span(tail_mx) of them at most, from byte tail_at on, -1
  // until made), followed by zeros: 2 * tail_span(tail_mx) bytes in all.
  uint8_t *tail = nullptr;
  int64_t tail_mx = 0;
  int64_t tail_at = -1;
  // Whether the blocks of the last cut took a byte a field or more (blocks
  // of more than a line: see CutJob).
  bool dense = false;
  // Whether the last cut that looked found its blocks short (CutJob), and
  // whether may_cut allowed the cut asked about for the portable cutter
  // only, and then not by a job (see may_cut).
  bool short_blocks = false;
  bool portable_only = false;

  CutPlan(Reader &reader, StreamEnd &stream_end) : rd(reader), end(stream_end) {}

  // Whether a field cutter may cut blocks for `want` more pixels here: its
  // loads then stay inside the bytes the stream needs (the pixels to come
  // after the cut show that, or near the end the length walk) and before
  // byte n (shown by the most bits the cut can take, or by the length walk).
  //
  // Near the end, before the length walk has run, on short blocks (where
  // the walk costs about as much as the cut), the portable cutter, whose
  // reach is short, may cut without it while the pixels to come show that.
  bool may_cut(int64_t want) {
    portable_only = false;
    if (want > rd.left) return false;
    if (rd.left - (want + 127) < kCutFarPixels) {
      if (short_blocks && !end.walked && end.known < 0 && rd.left - (want + 127) >= kPortableFarPixels &&
          cut_end(want) + kPortableReachBytes + 1 <= rd.end - rd.src) {
        portable_only = true;
        return true;
      }
      return may_cut_near_end(want);
    }
    if (end.complete) return true;
    if (cut_end(want) + kCutReachBytes + 1 <= rd.end - rd.src) return true;
    end.walk(rd);
    return end.complete;
  }

  // A byte past the last that the blocks cut for `want` more pixels from
  // here can take.
  int64_t cut_end(int64_t want) const { return int64_t(rd.bit_pos() / 8) + most_cut_bytes(want); }

  // Near the image's end the pixels to come no longer show that the
  // cutter's loads stay inside the stream; the length walk (once) shows
  // where its needed bytes end. A cut whose blocks and the cutter's reach
  // past them end before that reads the stream; a later one, a copy of its
  // last bytes padded with zeros, read as the stream's bits beyond its end
  // are (every field the cut takes past the last pixel is dropped: see
  // finish_cut). A stream too short for the image is left to the checked
  // reader.
  bool may_cut_near_end(int64_t want) {
    end.walk(rd);
    if (!end.complete) return false;
    if (tail_at < 0) {
      if (cut_end(want) + kCutReachBytes <= end.need) return true;
      if (!tail) return false;
      const int64_t span = tail_span(tail_mx), need = end.need;
      const int64_t at = need > span ? need - span : 0;
      std::memcpy(tail, rd.src + at, size_t(need - at));
      std::memset(tail + (need - at), 0, size_t(2 * span - (need - at)));
      tail_at = at;
    }
    // Inside the copy: it starts at or before the cut, and its zeros hold
    // every load of a cut that starts before its stream bytes end (as every
    // cut does where the need is true; a false one given by a caller must
    // not take the cut past the copy).
    const int64_t at = int64_t(rd.bit_pos() / 8);
    return at >= tail_at && at < end.need && want <= tail_mx;
  }

  // Whole blocks for at least `want` pixels into d (see may_cut), cut
  // elsewhere: the job to do, from the stream or from its tail's copy, and
  // the reader moved past what it cut (nothing else reads in between).
  CutJob start_cut(int32_t *d, int64_t want) const {
    if (tail_at >= 0)
      return {tail, rd.bit_pos() - uint64_t(tail_at) * 8, d, want, 0, 0, false, false};
    const int64_t n = rd.end - rd.src;
    const bool fetch =
        (n >= kFetchFrom || dense) && cut_end(want) + kFetchBytes + 64 * kFetchLines < n;
    return {rd.src, rd.bit_pos(), d, want, 0, fetch ? kFetchBytes : 0, fetch && dense, false};
  }
  // A cut near the end may take the image's last block whole: the fields
  // past the last pixel are dropped, and the reader, which has nothing more
  // to read, stays where it is.
  int64_t finish_cut(const CutJob &job) {
    if (job.got >= rd.left) {
      const int64_t got = rd.left;
      rd.left = 0;
      return got;
    }
    const uint64_t from = rd.bit_pos();
    short_blocks = job.short_blocks;
    rd.seek(job.src == rd.src ? job.pos : job.pos + uint64_t(tail_at) * 8);
    dense = rd.bit_pos() - from >= 8 * uint64_t(job.got);
    rd.left -= job.got;
    return job.got;
  }

  // Cuts whole blocks for at least `want` pixels into d (see may_cut).
  int64_t cut(CutFn cutter, int32_t *d, int64_t want) {
    CutJob job = start_cut(d, want);
    job.got = (portable_only ? cut_portable : cutter)(job.src, job.pos, d, want);
    job.short_blocks = short_blocks;  // a cut by a CutFn does not tell
    return finish_cut(job);
  }
};

}  // namespace qolvan_detail

#endif
