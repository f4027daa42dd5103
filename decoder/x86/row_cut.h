// The cut of the next row's blocks that an x86 row engine makes while its
// chains run (see CutJob): the job's state held in locals for the length of
// the row, a block at a time between the chains' steps, the rest after
// them. The block steps' cuts (RowCut, RowCutLanes in cut_avx2.h, RowCutVbmi
// in cut_vbmi.h) build on this state. Included inside a target region.
#ifndef QOLVAN_X86_ROW_CUT_H
#define QOLVAN_X86_ROW_CUT_H

#ifndef QOLVAN_IN_TARGET_REGION
#error "built inside a target region"
#endif

#include "fields/cut.h"

namespace qolvan_detail {
namespace {

struct RowCutState {
  CutJob *job;
  const uint8_t *src;
  uint64_t pos;
  int32_t *d;
  int64_t got, want;
  int64_t fetch;
  bool dense;
  bool short_blocks = false;

  // Inlined, so that the state stays in registers through the row.
  __attribute__((always_inline)) explicit RowCutState(CutJob *next)
      : job(next), src(next ? next->src : nullptr), pos(next ? next->pos : 0),
        d(next ? next->d : nullptr), got(next ? next->got : 0), want(next ? next->want : 0),
        fetch(next ? next->fetch : 0), dense(next && next->dense) {}

  // The request for the stream's line `fetch` bytes ahead of the block at
  // hand (the block's own line where fetch is 0, which costs as little as a
  // branch around it): the rows read the stream too slowly for the
  // hardware's own prefetch to run far enough ahead. On a dense stream a
  // block spans up to kFetchLines lines, and all of them are asked for.
  __attribute__((always_inline)) void ask_ahead() const {
    const uint8_t *const at = src + (pos >> 3) + fetch;
    __builtin_prefetch(at);
    if (dense)
      for (int64_t k = 1; k < kFetchLines; ++k) __builtin_prefetch(at + 64 * k);
  }
  // Whether blocks are still wanted.
  __attribute__((always_inline)) bool behind() const { return got < want; }
  // The job left where the cut ends.
  __attribute__((always_inline)) void leave() const {
    if (job) {
      job->pos = pos;
      job->got = got;
      job->short_blocks = short_blocks;
    }
  }
};

// A row engine's cut by a block step Step (a class with a static
// `block(src, p, d)` that cuts the block at bit p into d and returns its
// count): one block where more are wanted, and the rest at the end.
template <class Step>
struct RowCutBy : RowCutState {
  __attribute__((always_inline)) explicit RowCutBy(CutJob *next) : RowCutState(next) {}

  __attribute__((always_inline)) void block() {
    if (got < want) {
      ask_ahead();
      got += Step::block(src, pos, d + got);
    }
  }
  __attribute__((always_inline)) void finish() {
    if constexpr (requires { Step::kShortFrom; })
      if (want - got >= Step::kShortFrom) {
        uint64_t p = pos;
        got = short_rest(src, p, d, got, want, short_blocks);
        pos = p;
      }
    while (got < want) got += Step::block(src, pos, d + got);
    leave();
  }

 private:
  // The many blocks left after the chains, out of the row's own code (which
  // then keeps its size and registers whatever the short-run cut takes).
  __attribute__((noinline)) static int64_t short_rest(const uint8_t *src, uint64_t &p, int32_t *d,
                                                      int64_t got, int64_t want, bool &short_blocks) {
    got = Step::short_runs(src, p, d, got, want, short_blocks);
    while (got < want) got += Step::block(src, p, d + got);
    return got;
  }
};

// A cutter by a block step (CutFn's contract): whole blocks until `want`
// fields or more.
template <class Step>
__attribute__((always_inline)) inline int64_t cut_by(const uint8_t *src, uint64_t &pos,
                                                     int32_t *d, int64_t want) {
  uint64_t p = pos;
  int64_t got = 0;
  if constexpr (requires { Step::kShortFrom; })
    if (want >= Step::kShortFrom) {
      bool short_blocks;
      got = Step::short_runs(src, p, d, got, want, short_blocks);
    }
  while (got < want) got += Step::block(src, p, d + got);
  pos = p;
  return got;
}

}  // namespace
}  // namespace qolvan_detail

#endif
