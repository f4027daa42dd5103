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

#include "bounds.h"
#include "fields/cut.h"
#include "stream/format.h"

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
  bool singles;

  // Inlined, so that the state stays in registers through the row.
  __attribute__((always_inline)) explicit RowCutState(CutJob *next)
      : job(next), src(next ? next->src : nullptr), pos(next ? next->pos : 0),
        d(next ? next->d : nullptr), got(next ? next->got : 0), want(next ? next->want : 0),
        fetch(next ? next->fetch : 0), dense(next && next->dense),
        singles(next && next->singles) {}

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
  // The job left where the cut ends; `blocks` blocks of `fields` fields
  // were cut after the chains.
  __attribute__((always_inline)) void leave(int64_t blocks, int64_t fields) const {
    if (job) {
      job->pos = pos;
      job->got = got;
      job->blocks = blocks;
      job->fields = fields;
    }
  }
};

// Short blocks, cut by two scalar shifts a field out of the word the header
// is read from: blocks of one or two fields, whose kept bits (the low 16 of
// a 32-bit field) end within the 57 bits a word load at the header's byte
// holds from the header on. For each header: whether its block is one, each
// field's shift that brings its top kept bit to bit 63, the shift that
// sign-extends it, and a mask that clears the fields of width 0.
struct ShortBlock {
  uint8_t up[2];
  uint8_t down;
  uint8_t is;
  int32_t mask;
};
struct ShortBlocks {
  ShortBlock at[64];
};
constexpr ShortBlocks make_short_blocks() {
  ShortBlocks t{};
  for (unsigned h = 0; h < 64; ++h) {
    const unsigned w = kWidth[h >> 3], count = 1u << (h & 7), kept = w < 16 ? w : 16;
    ShortBlock &s = t.at[h];
    s.is = count <= 2;
    s.mask = w == 0 ? 0 : -1;
    const unsigned k = kept == 0 ? 1 : kept;
    s.down = uint8_t(64 - k);
    for (unsigned j = 0; j < 2; ++j) {
      const unsigned top = kHeaderBits + j * w + k;  // one past the field's top kept bit
      s.up[j] = uint8_t(top <= 64 ? 64 - top : 0);
    }
  }
  return t;
}
inline constexpr ShortBlocks kShortBlocks = make_short_blocks();

// Every short block's kept bits lie within the 57 bits of its word.
constexpr bool short_blocks_in_word() {
  for (unsigned h = 0; h < 64; ++h) {
    const unsigned w = kWidth[h >> 3], count = 1u << (h & 7), kept = w < 16 ? w : 16;
    if (kShortBlocks.at[h].is && kHeaderBits + (count - 1) * w + kept > 57) return false;
  }
  return true;
}
static_assert(short_blocks_in_word(), "a short block's fields lie in one word");

// The short block whose header is in the low bits of `word` (a word load at
// the header's byte, shifted so that the header comes first) into d[0..2),
// whatever its count; it loads nothing more than the word.
constexpr int64_t kShortSlack = 1;
static_assert(kShortSlack <= kCutSlack, "a short block stays inside the cutters' slack");
__attribute__((always_inline)) inline void short_block(uint64_t word, unsigned h, int32_t *d) {
  const ShortBlock &s = kShortBlocks.at[h];
  d[0] = int32_t(int64_t(word << s.up[0]) >> s.down) & s.mask;
  d[1] = int32_t(int64_t(word << s.up[1]) >> s.down) & s.mask;
}

// A row engine's cut by a block step Step (a class with static
// `block(src, p, d)` and `block_singles(src, p, d)`, each of which cuts the
// block at bit p into d and returns its count, the second by short_block
// where the block is short): one block where more are wanted, and the rest
// at the end. Only the rest takes block_singles, and only where the job
// says so (the rest of the row before held almost only one-field blocks):
// there its branch on a block's count goes the same way nearly every block,
// and the steps between the chains' keep one form and no count of blocks,
// which keeps the rows' code small and their registers free.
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
    const int64_t from = got;
    int64_t blocks = 0;
    if (singles)
      for (; got < want; ++blocks) got += Step::block_singles(src, pos, d + got);
    else
      for (; got < want; ++blocks) got += Step::block(src, pos, d + got);
    leave(blocks, got - from);
  }
};

// A cutter by a block step (CutFn's contract): whole blocks until `want`
// fields or more.
template <class Step>
__attribute__((always_inline)) inline int64_t cut_by(const uint8_t *src, uint64_t &pos,
                                                     int32_t *d, int64_t want) {
  uint64_t p = pos;
  int64_t got = 0;
  do got += Step::block(src, p, d + got);
  while (got < want);
  pos = p;
  return got;
}

}  // namespace
}  // namespace qolvan_detail

#endif
