// Narrow lanes. A row of mx pixels, from its first to its last but one,
// is laid out in kNarrowLanes lanes: lane 0 from the row's first pixel,
// warm + delta pixels, from the chain's true state; lane j >= 1 delta
// pixels from p(j) = warm + j * delta on, started `warm` pixels early from
// a guess (the reading above). They run in step, then each lane's reading
// at its left neighbour is checked against the one lane j - 1 ended with,
// and a lane found wrong is redone from the true state until a redone
// reading equals the one there: the argument of rows/lanes.h. The pixels
// after the lanes, and the last (whose upper-right neighbour is the row's
// first), run serially after them.
#include "rows/narrow_lanes.h"

#include <cstdlib>
#include <cstring>

#include "bounds.h"
#include "rows/cut_plan.h"
#include "stream/chain.h"

namespace qolvan_detail {

namespace {

// The pixels whose fields are cut at a time (whole rows, at least one).
constexpr int64_t kNarrowCut = 1024;

struct NarrowBlock {
  void *block = nullptr;
  ~NarrowBlock() { std::free(block); }
};

constexpr int64_t lines(int64_t bytes) { return (bytes + 63) / 64 * 64; }

constexpr int64_t K = kNarrowLanes;

// Row `out` (mx pixels, the row above final) from its fields d[0 .. mx),
// z the chain's state before it (in; out, after its last pixel). uq and cc:
// scratch of mx - 1 words.
void narrow_row(int32_t *out, const int32_t *d, int64_t mx, int64_t warm, uint32_t *uq,
                uint32_t *cc, int32_t *rr, int32_t &z) {
  const int32_t *const up = out - mx;
  const int64_t n = mx - 1;  // the pixels before the last
  // The readings above, each once: rr[x + 1] is up[x]'s.
  for (int64_t x = -1; x < mx; ++x) rr[x + 1] = reading(up[x]);
  for (int64_t x = 0; x < n; ++x) {
    const uint32_t u = uint32_t(rr[x] + rr[x + 1] + rr[x + 2] + 2) << 14;
    uq[x] = u;
    cc[x] = u + (uint32_t(d[x]) << 16);
  }
  const int64_t delta = (n - warm) / K, steps = warm + delta;
  int64_t from[K];  // each lane's first pixel, warm-up included
  int32_t zl[K];
  from[0] = 0;
  zl[0] = z;
  for (int64_t j = 1; j < K; ++j) {
    from[j] = j * delta;
    zl[j] = scaled(reading(up[from[j] - 1]));
  }
  // Warm-up, then each lane's reading at its left neighbour, then its own
  // pixels; the lanes' own pixels are stored after the warm-ups that cover
  // them, so every pixel ends with its own lane's.
  int64_t t = 0;
  for (; t < warm; ++t)
#pragma GCC unroll 4
    for (int64_t j = 0; j < K; ++j) {
      const int64_t x = from[j] + t;
      zl[j] = chain_step(zl[j], uq[x], cc[x]);
      out[x] = zl[j];  // the state; its value after the lanes
    }
  int32_t guess[K];
  for (int64_t j = 0; j < K; ++j) guess[j] = unscaled(zl[j]);
  for (; t < steps; ++t)
#pragma GCC unroll 4
    for (int64_t j = 0; j < K; ++j) {
      const int64_t x = from[j] + t;
      zl[j] = chain_step(zl[j], uq[x], cc[x]);
      out[x] = zl[j];
    }
  const int64_t lanes_end = from[K - 1] + steps;
  for (int64_t x = 0; x < lanes_end; ++x) out[x] = unscaled_value(out[x]);
  // Lane j's own pixels start at from[j] + warm, where lane j - 1 ended.
  int32_t zt = zl[0];
  for (int64_t j = 1; j < K; ++j) {
    if (unscaled(zt) != guess[j]) {
      int32_t zr = zt;
      int64_t x = from[j] + warm;
      const int64_t stop = from[j] + steps;
      for (; x < stop; ++x) {
        zr = chain_step(zr, uq[x], cc[x]);
        const int32_t v = unscaled_value(zr);
        if (v == out[x]) break;  // from here on the lane's readings stand
        out[x] = v;
      }
      if (x == stop) zl[j] = zr;
    }
    zt = zl[j];
  }
  for (int64_t x = lanes_end; x < n; ++x) {
    zt = chain_step(zt, uq[x], cc[x]);
    out[x] = unscaled_value(zt);
  }
  const uint32_t u = uint32_t(reading(up[mx - 2]) + reading(up[mx - 1]) + reading(out[0]) + 2)
                     << 14;
  zt = chain_step(zt, u, u + (uint32_t(d[mx - 1]) << 16));
  out[mx - 1] = unscaled_value(zt);
  z = zt;
}

}  // namespace

bool narrow_lane_rows(Reader &rd, StreamEnd &end, const Cutter &cutter, int64_t warm,
                      int32_t *img, int64_t mx, int64_t my, const int32_t *head_d,
                      int64_t head_have) {
  const int64_t per_cut = mx < kNarrowCut ? kNarrowCut / mx : 1;
  const int64_t most = per_cut * mx;  // the most pixels one fill asks for
  // The fields: a fill's, the up to 127 its last block runs past them, the
  // cutter's slack; two scratch rows; the copy of the stream's end (see
  // CutPlan::tail), stream bytes and zeros.
  const int64_t d_bytes = lines((most + kRowSpareFields + kCutSlack) * 4);
  const int64_t row_bytes = lines(mx * 4);
  const int64_t tail_bytes = lines(2 * tail_span(most));
  NarrowBlock mem;
  mem.block = std::aligned_alloc(64, size_t(d_bytes + 3 * row_bytes + 64 + tail_bytes));
  if (!mem.block) return false;
  uint8_t *const at = static_cast<uint8_t *>(mem.block);
  int32_t *const d = reinterpret_cast<int32_t *>(at);
  uint32_t *const uq = reinterpret_cast<uint32_t *>(at + d_bytes);
  uint32_t *const cc = reinterpret_cast<uint32_t *>(at + d_bytes + row_bytes);

  CutPlan cuts(rd, end);
  int32_t *const rr = reinterpret_cast<int32_t *>(at + d_bytes + 2 * row_bytes);
  cuts.tail = at + d_bytes + 3 * row_bytes + 64;
  cuts.tail_mx = most;
  int64_t have = head_have;  // the fields of the pixels from i on, at d[0 .. have)
  std::memcpy(d, head_d, size_t(head_have) * 4);
  const auto fill = [&](int64_t need) {
    while (have < need) {
      if (!cuts.may_cut(need - have)) return false;
      have += cuts.cut(cutter.cut, d + have, need - have);
    }
    return true;
  };
  const auto consume = [&](int64_t k) {
    have -= k;
    std::memmove(d, d + k, size_t(have) * 4);
  };

  const int64_t total = mx * my;
  int64_t i = mx + 1;  // the next pixel
  Chain c = chain_at(img, mx, i);
  if (fill(mx - 1)) {
    chain_run(c, d, mx - 1);
    consume(mx - 1);
    i = 2 * mx;
    int32_t z = c.z;
    while (i < total) {
      const int64_t rows = (total - i) / mx < per_cut ? (total - i) / mx : per_cut;
      if (!fill(rows * mx)) break;  // near the stream's end: serially to the end
      for (int64_t r = 0; r < rows; ++r, i += mx) narrow_row(img + i, d + r * mx, mx, warm, uq, cc, rr, z);
      consume(rows * mx);
    }
  }
  if (i < total) {
    c = chain_at(img, mx, i);
    chain_run(c, d, have);
    serial_to_end(rd, c, end);
  }
  return true;
}

}  // namespace qolvan_detail
