// The row of the lane engine, written once over a vector type and compiled
// once per instruction set: each engine file includes this inside its own
// target region, so everything here has internal linkage (one copy per
// engine, each built for its own instructions).
//
// V supplies: `vec`, `width` (32-bit lanes per vec), `tile` (the side of the
// square tiles the transposes move), load / store / add / keep (pins a sum so
// the compiler cannot fold it into the chain), chain (one lane_step per
// lane), junkless (clears the junk bits), with_first (replaces lane 0), and
// tile_in / tile_out (see below).
#ifndef QOLVAN_LANES_ROW_H
#define QOLVAN_LANES_ROW_H

#include <cstdint>

#include "lanes.h"

namespace qolvan_detail {
namespace {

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
  // chains run (else they all miss at once when this row is written out).
  const char *fetch;
  const char *fetch_last;

  // Slot s of every lane. A and B hold slots s - 1 and s of the row above;
  // C receives slot s + 1 (the window turns by renaming, never by moves).
  __attribute__((always_inline)) void step(int64_t s, vec *A, vec *B, vec *C) {
    for (int v = 0; v < NV; ++v) {
      C[v] = V::load(above + (s + 2) * K + v * VL);
      vec s3 = V::add(V::add(A[v], B[v]), C[v]);
      V::keep(s3);
      z[v] = V::chain(z[v], s3, V::load(diffs + s * K + v * VL));
      V::store(here + (s + 1) * K + v * VL, V::junkless(z[v]));
    }
    __builtin_prefetch(fetch < fetch_last ? fetch : fetch_last, 1, 3);
    fetch += 64;
  }

  __attribute__((always_inline)) void run(int64_t from, int64_t to, vec *a, vec *b, vec *c) {
    int64_t s = from;
    for (; s + 3 <= to; s += 3) {
      step(s, a, b, c);
      step(s + 1, b, c, a);
      step(s + 2, c, a, b);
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

template <class V, int NV>
void lane_row(LaneRows &lr, int32_t *out, const int32_t *d) {
  using vec = typename V::vec;
  constexpr int64_t K = kLanes, VL = V::width, T = V::tile;
  const int64_t delta = lr.delta, S = lr.slots, W = lr.warm;

  // Differences, natural order to lane-major; a lane's last tile may
  // overlap the one before it (it writes the same values again). A tile's
  // lanes are delta pixels apart, but for the last lane, `back` closer.
  for (int64_t g = 0; g < K; g += T) {
    const int64_t back = g + T == K ? lr.back : 0;
    for (int64_t s0 = 0; s0 < S; s0 += T) {
      const int64_t s = s0 + T <= S ? s0 : S - T;
      V::tile_in(lr.diffs + s * K + g, K, d + g * delta - W + s, delta, back);
    }
  }

  // The chains, every lane started from the reading above its first slot.
  LaneChains<V, NV> ch;
  ch.above = lr.above;
  ch.diffs = lr.diffs;
  ch.here = lr.here;
  const int64_t mx = lr.mx;
  const bool below = lr.img_end - out >= 2 * mx;  // a row follows this one
  ch.fetch = reinterpret_cast<const char *>(below ? out + mx : out);
  ch.fetch_last = ch.fetch + (below ? 4 * mx - 1 : 0);
  vec a[NV], b[NV], c[NV];
  for (int v = 0; v < NV; ++v) {
    a[v] = V::load(lr.above + v * VL);
    b[v] = V::load(lr.above + K + v * VL);
    ch.z[v] = b[v];
  }
  ch.run(0, W, a, b, c);
  ch.z[0] = V::with_first(ch.z[0], lr.state);  // lane 0: the true reading
  ch.run(W, S, a, b, c);

  settle_row(lr, out, d);

  // This row's readings, lane-major to natural order, as output values.
  // Where the last lane overlaps the one before, both write the same
  // (final) values there.
  for (int64_t g = 0; g < K; g += T) {
    const int64_t back = g + T == K ? lr.back : 0;
    for (int64_t s0 = W; s0 < S; s0 += T) {
      const int64_t s = s0 + T <= S ? s0 : S - T;
      V::tile_out(out + g * delta + (s - W), delta, lr.here + (s + 1) * K + g, K, back);
    }
  }
  uint32_t *const done = lr.here;
  lr.here = lr.above;
  lr.above = done;
}

}  // namespace
}  // namespace qolvan_detail

#endif
