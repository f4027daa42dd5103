// The row of the lane engine, written once over a vector type and compiled
// once per instruction set: each engine file includes this inside its own
// target region, so everything here has internal linkage (one copy per
// engine, each built for its own instructions).
//
// V supplies: `vec`, `width` (32-bit lanes per vec), `tile` and `tile_lanes`
// (the slots and the lanes of the tiles the transposes move), load / store /
// add / keep (pins a sum so the compiler cannot fold it into the chain),
// chain (one lane_chain_step per lane), junkless (clears the junk bits),
// with_first (replaces lane 0), tile_in / tile_out (see below), and lane
// masks for redo_together: `mask`, eq, unless (m and not no), pick (yes
// where m, else no), bits (a bit a lane) and lanes (the mask of such bits);
// and `Cut`, its cut of the next row's blocks during the chains (RowCutLanes,
// RowCutVbmi, or NoCut where it takes none).
#ifndef QOLVAN_LANES_ROW_H
#define QOLVAN_LANES_ROW_H

#include <cstdint>

#include "rows/lanes.h"
#include "stream/chain.h"  // the x86 engines include it before their target regions

namespace qolvan_detail {
namespace {

// The cut of an engine that takes no cut of the next row (its Cut).
struct NoCut {
  explicit NoCut(CutJob *) {}
  void block() {}
  bool behind() const { return false; }
  void finish() {}
};

template <class V, int NV>
struct LaneChains {
  using vec = typename V::vec;
  static constexpr int64_t K = kLanes, VL = V::width;
  static_assert(NV * V::width == kLanes, "the vectors hold every lane once");

  vec z[NV];
  const uint32_t *above;
  const uint32_t *diffs;
  uint32_t *here;
  // The next row's output lines, fetched for writing one a step while the
  // chains run (else its stores miss when that row is written out): from
  // fetch on, fetch_step bytes apart (64, or 0 near the image's end), with
  // no bound tested at each step.
  const char *fetch;
  int64_t fetch_step;

  // Slot s of every lane. A and B hold slots s - 1 and s of the row above;
  // C receives slot s + 1 (the window turns by renaming, never by moves).
  __attribute__((always_inline)) void step(int64_t s, vec *A, vec *B, vec *C) {
    for (int v = 0; v < NV; ++v) {
      C[v] = V::load(above + (s + 2) * K + v * VL);
      vec s3 = V::add(V::add(A[v], B[v]), C[v]);
      V::keep(s3);
      z[v] = V::chain_step(z[v], s3, V::load(diffs + s * K + v * VL));
      V::store(here + (s + 1) * K + v * VL, V::junkless(z[v]));
    }
    __builtin_prefetch(fetch, 1, 3);
    fetch += fetch_step;
  }

  template <class Between>
  __attribute__((always_inline)) void run(int64_t from, int64_t to, vec *a, vec *b, vec *c,
                                          Between between) {
    int64_t s = from;
    for (; s + 3 <= to; s += 3) {
      step(s, a, b, c);
      between();
      step(s + 1, b, c, a);
      between();
      step(s + 2, c, a, b);
      between();
    }
    for (; s < to; ++s) {
      step(s, a, b, c);
      for (int v = 0; v < NV; ++v) {
        a[v] = b[v];
        b[v] = c[v];
      }
    }
  }
};

// The lanes whose guess mattered (`wrong`, a bit each), redone side by side
// for their first kTogether own pixels (on noise a lane's redo mostly ends
// within two); lanes that have still not met their guesses go on one at a
// time. Each redone lane's check slot is left holding the truth it was
// redone from, so that settle_lanes's check redoes it again only where that
// truth has since changed (the redo of the lane before it ran that far).
// The row's pixels in out are mended with the redone readings.
constexpr int64_t kTogether = 4;

template <class V, int NV>
void redo_together(LaneRows &lr, int32_t *out, uint32_t wrong) {
  using vec = typename V::vec;
  using mask = typename V::mask;
  constexpr int64_t K = kLanes, VL = V::width;
  const int64_t W = lr.warm, end = W + kTogether < lr.slots ? W + kTogether : lr.slots;
  alignas(64) uint32_t truth[K], z[K];
  truth[0] = 0;
  for (int64_t j = 1; j < K; ++j) truth[j] = lr.truth(j);
  vec zv[NV];
  mask on[NV];
  for (int v = 0; v < NV; ++v) {
    zv[v] = V::load(truth + v * VL);
    on[v] = V::lanes(wrong >> (v * VL));
  }
  int64_t redone = 0;
  for (int64_t s = W; s < end; ++s) {
    for (int v = 0; v < NV; ++v) {
      const uint32_t *const a = lr.above + s * K + v * VL;  // slot s - 1
      vec s3 = V::add(V::add(V::load(a), V::load(a + K)), V::load(a + 2 * K));
      zv[v] = V::chain_step(zv[v], s3, V::load(lr.diffs + s * K + v * VL));
      uint32_t *const h = lr.here + (s + 1) * K + v * VL;
      const vec was = V::load(h), now = V::junkless(zv[v]);
      redone += __builtin_popcount(V::bits(on[v]));
      on[v] = V::unless(V::eq(now, was), on[v]);
      V::store(h, V::pick(on[v], now, was));
    }
  }
  lr.redone_pixels += redone;
  lr.redone_lanes += __builtin_popcount(wrong);
  uint32_t still = 0;
  for (int v = 0; v < NV; ++v) {
    still |= V::bits(on[v]) << (v * VL);
    V::store(z + v * VL, zv[v]);
  }
  for (uint32_t left = wrong; left != 0; left &= left - 1) {
    const int64_t j = __builtin_ctz(left);
    lr.slot(lr.here, W - 1, j) = truth[j];
    int32_t *const at = out + lr.start(j) - W;
    for (int64_t s = W; s < end; ++s) at[s] = unscaled_value(int32_t(lr.slot(lr.here, s, j)));
  }
  while (still != 0) {
    const int64_t j = __builtin_ctz(still);
    still &= still - 1;
    redo_lane(lr, j, end, z[j], out);
  }
}

// After the lanes, the tail (its differences at d + kLanes * delta),
// serially, by the chain's step; its last pixel's upper-right neighbour is
// this row's first pixel. Its pixels go to out, its readings to the row
// below, the state after the row to lanes; returns the reading of its first
// pixel, times 2^14.
__attribute__((always_inline)) inline uint32_t row_tail(LaneRows &lr, int32_t *out, const int32_t *d) {
  const int64_t K = kLanes, S = lr.slots, W = lr.warm;
  const int64_t x0 = lr.start(K - 1) + lr.delta;
  int32_t z = int32_t(lr.slot(lr.here, S - 1, K - 1));
  int32_t ul = unscaled(int32_t(lr.slot(lr.above, S - 1, K - 1)));
  const int32_t first = unscaled(int32_t(lr.slot(lr.here, W, 0)));
  for (int64_t t = 0; t < lr.tail; ++t) {
    const int32_t uc = lr.tail_above[t];
    const int32_t ur = t + 1 < lr.tail ? lr.tail_above[t + 1] : first;
    const uint32_t uq = uint32_t(ul + uc + ur + 2) << 14;
    z = chain_step(z, uq, uq + (uint32_t(d[x0 + t]) << 16));
    lr.tail_here[t] = unscaled(z);
    out[x0 + t] = unscaled_value(z);
    ul = uc;
  }
  lr.state = uint32_t(z) & kReadingMask;
  const uint32_t tail_first = uint32_t(lr.tail_here[0]) << 14;
  int32_t *const t = lr.tail_here;
  lr.tail_here = lr.tail_above;
  lr.tail_above = t;
  return tail_first;
}

// The rows of fewer slots than this are narrow (see the cut in lane_row).
constexpr int64_t kEarlyCutSlots = 64;
// The most slots past the whole tiles of differences taken from the
// lanes' warm-up slots (see lane_row).
constexpr int64_t kMovedSlots = 2;

// Inlined into the engine's entry, which QOLVAN_ROW_ENTRY places.
template <class V, int NV>
__attribute__((always_inline)) inline void lane_row(LaneRows &lr, int32_t *out, const int32_t *d,
                                                  CutJob *next) {
  using vec = typename V::vec;
  constexpr int64_t K = kLanes, VL = V::width, T = V::tile, TL = V::tile_lanes;
  const int64_t delta = lr.delta, S = lr.slots, W = lr.warm;

  // The next row's blocks, one a slot while the chains run (the rest after
  // them): the cut's chain from header to header and its branches then
  // overlap the chains' work instead of following it. On a narrow row
  // whose last row's blocks outnumbered its slots, one a tile of
  // differences too: the cut's chain, then the longest of the row's,
  // starts with the row (elsewhere the tiles keep the ports they share with
  // the cut to themselves).
  typename V::Cut cut(next);
  auto cut_one = [&] { cut.block(); };

  // Differences, natural order to lane-major, by tiles of T slots; a
  // lane's last tile may overlap the one before it (it writes the same
  // values again). A tile's lanes are delta pixels apart, but for the last
  // lane, `back` closer. Where the slots past the last whole tile are those
  // of the next lane's warm-up (lane j's slot s is lane j + 1's slot s -
  // gap(j + 1)), and those lie in the whole tiles, they move a lane down
  // from there, the last lane's read alone: a few rows of slots cost less
  // than a tile, as long as they are at most kMovedSlots (and the tiles
  // are of 8 slots: the portable engine's 4 x 4 tiles cost little more).
  const int64_t rest = S % T;
  const bool rest_moved =
      T >= 8 && rest > 0 && rest <= kMovedSlots && rest <= W && lr.back + rest <= delta;
  const int64_t tiled = rest_moved ? S - rest : S;
  for (int64_t g = 0; g < K; g += TL) {
    const int64_t back = g + TL == K ? lr.back : 0;
    for (int64_t s0 = 0; s0 < tiled; s0 += T) {
      const int64_t s = s0 + T <= tiled ? s0 : tiled - T;
      if (lr.cut_early) cut_one();
      V::tile_in(lr.diffs + s * K + g, K, d + g * delta - W + s, delta, back);
    }
  }
  if constexpr (T >= 8)
    for (int64_t s = tiled; s < S; ++s)
      V::lanes_down(lr.diffs + s * K, lr.diffs + (s - delta) * K,
                    lr.diffs + (s - lr.gap(K - 1)) * K, chain_diff(d[lr.start(K - 1) - W + s]));

  // The chains, every lane started from the reading above its first slot.
  LaneChains<V, NV> ch;
  ch.above = lr.above;
  ch.diffs = lr.diffs;
  ch.here = lr.here;
  const int64_t mx = lr.mx;
  // The S lines from the next row on, where they lie in the image (they
  // reach a few lines past that row); else this row's first line S times.
  const bool inside = lr.img_end - out >= mx + 16 * S;
  ch.fetch = reinterpret_cast<const char *>(inside ? out + mx : out);
  ch.fetch_step = inside ? 64 : 0;
  vec a[NV], b[NV], c[NV];
  for (int v = 0; v < NV; ++v) {
    a[v] = V::load(lr.above + v * VL);
    b[v] = V::load(lr.above + K + v * VL);
    ch.z[v] = b[v];
  }
  // The warm-up's slots cut blocks too where the vectors are of 16 lanes:
  // with narrower ones the warm-up's steps leave the ports no room (noise
  // ran 4 % slower by the AVX2 engine with them).
  if constexpr (VL >= 16)
    ch.run(0, W, a, b, c, cut_one);
  else
    ch.run(0, W, a, b, c, [] {});
  ch.z[0] = V::with_first(ch.z[0], lr.state);  // lane 0: the true reading
  // The lanes' readings go to out, lane-major to natural order as output
  // values, three tiles of slots at a time (the chains' window turns every
  // three slots) as soon as the chains have passed them: while they are at
  // hand, and with the row's stores spread over its chains rather than
  // after its checks. The last tile may overlap the one before.
  // The redos then mend the pixels of the lanes whose guess mattered. Where
  // the last lane overlaps the one before, the pixels there end with both
  // lanes' final (equal) readings.
  auto write_out = [&](int64_t s) {
    for (int64_t g = 0; g < K; g += TL) {
      const int64_t back = g + TL == K ? lr.back : 0;
      V::tile_out(out + g * delta + (s - W), delta, lr.here + (s + 1) * K + g, K, back);
    }
  };
  int64_t s = W;
  for (; s + 3 * T <= S; s += 3 * T) {
    ch.run(s, s + 3 * T, a, b, c, cut_one);
    write_out(s);
    write_out(s + T);
    write_out(s + 2 * T);
  }
  ch.run(s, S, a, b, c, cut_one);
  for (; s + T <= S; s += T) write_out(s);
  if (s < S) write_out(S - T);  // delta >= T
  lr.cut_early = S < kEarlyCutSlots && cut.behind();
  cut.finish();

  // Every lane's check at once: lane j's guess at its left neighbour (slot
  // W - 1) against lane j - 1's reading there, the outer slot W - 1 that the
  // row below takes (see below). Most rows have no lane wrong.
  auto row_at = [&](int64_t slot) { return lr.here + (slot + 1) * K; };
  const int64_t last_gap = lr.gap(K - 1);
  alignas(64) uint32_t truth[K];
  V::lanes_up(truth, row_at(W - 1 + delta), row_at(W - 1 + last_gap));
  uint32_t right = 1;  // lane 0 takes the true reading
  for (int v = 0; v < NV; ++v)
    right |= V::bits(V::eq(V::load(truth + v * VL), V::load(row_at(W - 1) + v * VL))) << (v * VL);
  const uint32_t state_in = lr.state;
  if (right != (uint32_t(1) << K) - 1) {
    redo_together<V, NV>(lr, out, ~right & ((uint32_t(1) << K) - 1));
    settle_lanes(lr, out);
  }
  const uint32_t tail_first = row_tail(lr, out, d);

  // The outer slots, as the row below needs them: slots -1 .. W-1 of lane j
  // are lane j-1's slots gap(j)-1 .. gap(j)+W-1 (all of them final, as delta
  // > W + back), lane 0's slot W-1 the pixel before the row (its others are
  // read only by its warm-up, whose readings the true one replaces); slot S
  // of lane j is lane j+1's slot S - gap(j+1), and lane K-1's the tail's
  // first pixel.
  for (int64_t t = -1; t < W; ++t) V::lanes_up(row_at(t), row_at(t + delta), row_at(t + last_gap));
  row_at(W - 1)[0] = state_in;
  V::lanes_down(row_at(S), row_at(W), row_at(W + lr.back), tail_first);

  uint32_t *const done = lr.here;
  lr.here = lr.above;
  lr.above = done;
}

}  // namespace
}  // namespace qolvan_detail

#endif
