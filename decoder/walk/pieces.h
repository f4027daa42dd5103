// The length walk in pieces, for long streams: a template over how a step
// reads its header, built in walk.cpp for every CPU and in x86/walk_bmi2.cpp
// with BMI2's shift. Everything here has internal linkage.
#ifndef QOLVAN_WALK_PIECES_H
#define QOLVAN_WALK_PIECES_H

#include <cstdint>

#include "bounds.h"
#include "stream/format.h"
#include "walk/steps.h"
#include "walk/walk.h"

namespace qolvan_detail {
namespace {

// The whole-stream walk in pieces: how many, how many marks each (fewer on
// short streams, where the marks keep their spacing), how far before the
// bytes' end the last piece stops (its last block and a word load past it
// stay inside), and from what length on. Eight walks keep the loads in
// flight and their state in registers.
constexpr int kChains = 8;
constexpr int kMarks = 32;  // a walk's marks, at most
// Marks at least this many bytes apart, so that a step passes one at most.
constexpr int64_t kLeastEvery = int64_t(kMaxBlockBits / 8) + 1;
static_assert(kLeastEvery * 8 > int64_t(kMaxBlockBits), "a step passes one mark at most");
// The pieces from this length on, where every walk has kFewestMarks marks
// or more: on images from about 256 x 256 up. On shorter pieces a junk walk
// takes a large part of its piece to meet the true one.
constexpr int kFewestMarks = 8;
constexpr int64_t kChainsFrom = kChainTailBytes + kChains * kFewestMarks * kLeastEvery;

// Each header's block: its bits, header included (low 16 bits), and its
// pixels (upper 16); and the factor that lifts the bits of a word from bit r
// on to bit 8. Out of a table and by a multiply, where the plain walk shifts
// by variable amounts: walks side by side are bound by the instructions'
// throughput rather than by one chain's latency, and such shifts cost more
// instructions on some cores (where BMI2's single-instruction shift is
// there, the walks in pieces take it).
struct BlockTable {
  uint32_t of[64];
  uint64_t lift[8];
};
constexpr BlockTable block_table() {
  BlockTable t{};
  for (unsigned h = 0; h < 64; ++h)
    t.of[h] = uint32_t(kHeaderBits + (kWidth[h >> 3] << (h & 7))) | uint32_t(1u << (h & 7)) << 16;
  for (unsigned r = 0; r < 8; ++r) t.lift[r] = uint64_t(1) << (8 - r);
  return t;
}
constexpr BlockTable kBlock = block_table();
static_assert(kMaxBlockBits < 0x10000, "a block's bits fit in 16");

// Long streams: the header chain walked in kChains pieces at once.
//
// Why the result is exact. Where a block's header lies decides everything
// after it: the block's size, so the next header's place, and so on; the
// pixels counted only add up. Two walks at the same bit are on the same path
// from then on, whatever came before. The `span` bytes from byte `base` on are
// divided into pieces of `length` bytes. Walk 0 starts at the first header not yet
// walked (bit 0, or where the stretches end, in byte `base`): the true walk.
// Walk j >= 1 starts at the first bit of piece j, most likely no header at
// all, and walks on as if it were one: blocks of junk, until by chance it
// lands on a true header, and from there on it is on the true path. Walk j
// records, at each of its marks (every `every` bytes from its start), the
// first header it reaches at or past the mark and the pixels it counted up to
// there; it stops at its first header at or past piece j + 1's first mark (the
// last walk: past `span`), or sooner where it is left running alone. Then,
// piece by piece, the true walk's first header at or past a mark of walk j is
// compared with walk j's record there. Equal: walk j's path from there is the
// true one, so the true walk is where walk j stopped, with the pixels walk j
// counted from the mark on, and goes on alone to that stop's place where walk
// j stopped short of it. Not equal: the true walk goes on alone to the next
// mark and compares again; where no mark matches it walks the piece. A junk
// walk's record is used only at a header the true walk has reached itself;
// what the junk walks did before is never used.
//
// The image's end and byte n. The bytes are limited to the most a stream of this
// image can need (so a small image in a large buffer reads little), and every
// walk loads only inside [0, base + span + kChainTailBytes) of them (below
// `bytes`). The true walk takes a jump only while kWalkFarPixels pixels are left
// after it: then each block inside the jump is one the far loop would have
// stepped. Where the image ends sooner it jumps to the last mark that keeps
// that margin, and the exact tail of stream_bytes_from finishes from there, as
// it does after the last piece and for a stream too short.
// The walks in pieces ask for lines ahead where the stream holds a byte a
// pixel or more (noise and readings at the wrap, 16 bits a pixel; the
// realistic frames hold 4 to 6), that far ahead.
constexpr uint64_t kPiecesFetchBytes = 512;
inline bool long_blocks(int64_t bytes, int64_t total) { return bytes >= total; }

// The walks in pieces from the header at bit `from` (in byte `base`), with
// total_from pixels to come, over the first `bytes` bytes. kShift: each step
// reads its header by a shift by a variable amount (BMI2's shrx, a single
// instruction), rather than by the table's factor and a multiply.
template <bool kShift, bool kFetch>
__attribute__((always_inline)) inline int64_t walk_in_pieces(const uint8_t *cmpr, int64_t n,
                                                             int64_t bytes, uint64_t from,
                                                             int64_t total_from, uint64_t base) {
  const uint64_t span = uint64_t(bytes - kChainTailBytes) - base;
  const int64_t most_marks = int64_t(span) / (kChains * kLeastEvery);
  const int marks_n = most_marks < kMarks ? int(most_marks) : kMarks;
  const uint64_t every = span / kChains / uint64_t(marks_n);
  const uint64_t length = every * uint64_t(marks_n);

  // Walk j: where it is, where it stops, its next mark (bits), the pixels it
  // counted since its start, the marks it recorded, and its records.
  uint64_t pos[kChains], end[kChains], mark[kChains];
  int64_t pixels[kChains];
  int marks[kChains];
  uint64_t at[kChains][kMarks];
  int64_t counted[kChains][kMarks];
  for (int j = 0; j < kChains; ++j) {
    const uint64_t start = base + j * length;
    pos[j] = j > 0 ? start * 8 : from;
    end[j] = (j + 1 < kChains ? start + length + every : base + span) * 8;
    mark[j] = j > 0 ? (start + every) * 8 : ~uint64_t(0);  // the true walk needs no marks
    pixels[j] = 0;
    marks[j] = 0;
  }
  const int64_t cap = total_from - kWalkFarPixels;  // the true walk keeps the far loop's margin

  // Walk j's record where it has come to its mark.
  auto record = [&](int j) {
    if (pos[j] >= mark[j]) {
      at[j][marks[j]] = pos[j];
      counted[j][marks[j]] = pixels[j];
      mark[j] = ++marks[j] < marks_n ? mark[j] + every * 8 : ~uint64_t(0);
    }
  };
  // One step of walk j (where it goes on at all), asking for the line
  // kPiecesFetchBytes ahead where kFetch: where blocks are long, a walk
  // meets a new line every block or two; where they are short, eight walks
  // keep enough loads in flight without the requests. Each request stays
  // inside the bytes the walks may read.
  const uint64_t fetch_last = uint64_t(bytes) - 1;
  auto advance = [&](int j, bool go) {
    if (kFetch) {
      const uint64_t ahead = (pos[j] >> 3) + kPiecesFetchBytes;
      __builtin_prefetch(cmpr + (ahead < fetch_last ? ahead : fetch_last));
    }
    const uint64_t h =
        kShift ? header_word(cmpr, pos[j])
               : (load_le64(cmpr + (pos[j] >> 3)) * kBlock.lift[pos[j] & 7] >> 8) & kHeaderMask;
    const uint32_t block = go ? kBlock.of[h] : 0;
    pos[j] += block & 0xFFFF;
    pixels[j] += block >> 16;
  };
  // The same, its mark recorded first where it has come to one.
  auto step = [&](int j, bool go) {
    if (go) record(j);
    advance(j, go);
  };
  auto going = [&](int j) { return pos[j] < end[j] && (j > 0 || pixels[0] <= cap); };
  // All walks side by side while none has stopped, then those left while two
  // or more are. A walk left alone steps no faster than the true walk would
  // through its piece, and a junk one may take many more steps (short junk
  // blocks where the true ones are long). Side by side, the walks step in
  // rounds with no test of a mark until one of them is at its mark or its
  // stop; then the marks reached are recorded: the same records as a test
  // before every step, as a step passes one mark at most.
  auto all_going = [&] {
    bool all = true;
    for (int j = 0; j < kChains; ++j) all &= going(j);
    return all;
  };
  while (all_going()) {
    for (int j = 0; j < kChains; ++j) record(j);
    uint64_t before[kChains];
    for (int j = 0; j < kChains; ++j) before[j] = mark[j] < end[j] ? mark[j] : end[j];
    // All below their bounds: every difference negative (every term lies
    // below 2^62), tested by one AND of them rather than a compare for
    // each.
    auto below = [&] {
      int64_t all = pixels[0] - cap - 1;
      for (int j = 0; j < kChains; ++j) all &= int64_t(pos[j] - before[j]);
      return all < 0;
    };
    do {
      for (int j = 0; j < kChains; ++j) advance(j, true);
    } while (below());
  }
  // Where the true walk stopped at the image's end, the other walks' records
  // are never used: they stop too.
  for (int on = pixels[0] <= cap ? kChains : 0; on >= 2;) {
    on = 0;
    for (int j = 0; j < kChains; ++j) {
      const bool go = going(j);
      step(j, go);
      on += go;
    }
  }

  uint64_t at_true = pos[0];
  int64_t left = total_from - pixels[0];
  if (!far_walk_to(cmpr, n, at_true, left, end[0])) return stream_bytes_from(cmpr, n, at_true, left);
  for (int j = 1; j < kChains; ++j) {
    bool merged = false;
    for (int k = 0; k < marks[j] && !merged; ++k) {
      if (at_true == at[j][k]) {
        const int64_t jump = pixels[j] - counted[j][k];
        if (left - jump < kWalkFarPixels) {
          int m = k;
          while (m + 1 < marks[j] &&
                 left - (counted[j][m + 1] - counted[j][k]) >= kWalkFarPixels)
            ++m;
          return stream_bytes_from(cmpr, n, at[j][m], left - (counted[j][m] - counted[j][k]));
        }
        at_true = pos[j];  // where walk j stopped: its end, or short of it
        left -= jump;
        merged = true;
      } else {
        const uint64_t next = k + 1 < marks[j] ? (base + j * length + (k + 2) * every) * 8 : end[j];
        if (!far_walk_to(cmpr, n, at_true, left, next)) return stream_bytes_from(cmpr, n, at_true, left);
      }
    }
    if (!far_walk_to(cmpr, n, at_true, left, end[j])) return stream_bytes_from(cmpr, n, at_true, left);
  }
  return stream_bytes_from(cmpr, n, at_true, left);
}

template <bool kShift>
int64_t walk_in_pieces_for(const uint8_t *cmpr, int64_t n, int64_t bytes, uint64_t from,
                           int64_t total_from, uint64_t base, bool fetch) {
  return fetch ? walk_in_pieces<kShift, true>(cmpr, n, bytes, from, total_from, base)
               : walk_in_pieces<kShift, false>(cmpr, n, bytes, from, total_from, base);
}

}  // namespace
}  // namespace qolvan_detail

#endif
