// The serial row of the x86 engines, for the rows that back-off sends to
// the serial path: the chain of chain_step in three instructions a pixel,
// with everything else it needs formed by vectors beside it. Included inside
// an engine's target region (AVX2 and BMI2, or wider), which supplies the
// vectors as `Sums`; everything here has internal linkage.
#ifndef QOLVAN_SERIAL_ROW_X86_H
#define QOLVAN_SERIAL_ROW_X86_H

#ifndef QOLVAN_IN_TARGET_REGION
#error "built inside a target region"
#endif

#include <cstdint>

#include "rows/lanes.h"
#include "stream/chain.h"

namespace qolvan_detail {
namespace {

// The serial row's chain carries p, chain_step's chosen sum before its shift
// (z = p >> 2, so z < q is p < 4q for any integer q), and tests t < 0, which
// is z < -u * 2^14, on p: one step before z is known. That bound, -u * 2^16,
// fits in 32 bits for -32767 <= u <= 32768. Above, t < 0 never holds, and
// p < -2^31 never does; below, t < 0 always holds, and the sum for t >= 0 is
// made the one for t < 0 (the bound is then -2^31 too). Per pixel: lim, the
// bound p is tested against, and c0 and c1, the sums for t >= 0 and t < 0
// less z.
//
// The chain holds p with its sign bit flipped, q = p + 2^31, and so do lim,
// c0 and c1 (p < lim is then q < lim unsigned): a compare and a select on
// its unsigned result take a cycle less than on a signed one on some
// cores, and never more. z = p >> 2
// is then (q >> 2, unsigned) - 2^29, which c0 and c1 take in too:
// q' = z + c + 2^31 = (q >> 2) + c + kSumBias.
constexpr int32_t kEdge = 32768;  // -u is clamped to -kEdge .. kEdge
constexpr uint32_t kFlip = 0x80000000u;
constexpr uint32_t kSumBias = kFlip - (kFlip >> 2);
inline uint32_t row_limit(int32_t u) {
  const int32_t nu = -u < -kEdge ? -kEdge : -u > kEdge ? kEdge : -u;
  return (uint32_t(nu) << 16) ^ kFlip;
}
inline uint32_t row_sum(int32_t u, int32_t d) {
  return (uint32_t(u) << 14) + (uint32_t(d) << 16) + (u <= -kEdge ? kTrunc : 0u) + kSumBias;
}

// The vectors form both for a row's pixels with the sums taken as u +
// kBiasUnits, whose shift by 14 then brings kSumBias in, and with the bound
// formed as (clamp(-u) + kEdge) << 16, which is the flipped one: no
// instruction more than the bound and sums of p take.
constexpr int32_t kBiasUnits = int32_t(kSumBias >> 14);
static_assert(uint32_t(kBiasUnits) << 14 == kSumBias, "the bias is whole units of the sums");

// One step from q to the next q, stored raw at out; the pixel's value is
// p's bits 16..31 (bits 14..29 of z), q's with the top one flipped. The sum
// for the step is picked first and z added after: the test reads q while z
// is shifted out of it, so that only the test, the select and the add lie
// on the chain, three cycles a pixel (chain_step takes four: there the sum
// for t < 0 is a second add after the first). The row is bound by its
// instructions as much as by the chain, so the step takes few: the select
// takes its second sum from memory, and the shift by BMI2 is one, into a
// register of its own.
__attribute__((always_inline)) inline uint32_t serial_chain_step(uint32_t q, const uint32_t *lim,
                                                        const uint32_t *c0, const uint32_t *c1,
                                                        int32_t *out, uint32_t two) {
  uint32_t next, z;
  __asm__(
      "movl %[c0], %[next]\n\t"
      "shrxl %[two], %[q], %[z]\n\t"
      "cmpl %[lim], %[q]\n\t"
      "cmovbl %[c1], %[next]\n\t"
      "addl %[z], %[next]\n\t"
      "movl %[next], %[o]"
      : [next] "=&r"(next), [z] "=&r"(z), [o] "=m"(*out)
      : [q] "r"(q), [c0] "m"(*c0), [c1] "m"(*c1), [lim] "m"(*lim), [two] "r"(two)
      : "cc");
  return next;
}

// The serial row. The upper neighbours of every pixel but the last are final
// before the row starts, so their sums, with the difference, and the bounds
// of the test are formed by vectors, a vector's pixels ahead of the chain, in the
// slots the chain leaves idle; that leaves the chain a few instructions a
// pixel. The raw sums it stores are turned into values by vectors after it. The
// last pixel's upper-right neighbour is the row's first, so it comes after
// that. The output lines are fetched for writing kFetchAhead pixels ahead
// of the chain, so that its stores do not wait for them.
//
// `Cut` is the cut of the next row's blocks (RowCut or RowCutVbmi), and
// `Sums` gives the vectors, for `width` pixels at a time (8 or 16):
//   sums(up, d, lim, c0, c1, x): lim, c0 and c1 of the pixels from x on,
//     from the row above (up) and their differences d;
//   values(o): the raw sums stored at o turned into the pixels' values.
template <class Sums, class Cut>
__attribute__((always_inline)) inline void serial_row(int32_t *out, const int32_t *d, int64_t mx,
                                                      uint32_t *lim, uint32_t *c0, uint32_t *c1,
                                                      uint32_t &z, const int32_t *img_end,
                                                      CutJob *next) {
  constexpr int64_t W = Sums::width;
  constexpr int64_t kFetchAhead = 256;
  const int32_t *const fetch_last = img_end - 1;
  const int32_t *const up = out - mx;
  const int64_t n = mx - 1, whole = n / W * W;  // the pixels before the last
  for (int64_t x = whole; x < n; ++x) {
    const int32_t u = reading(up[x - 1]) + reading(up[x]) + reading(up[x + 1]) + 2;
    lim[x] = row_limit(u);
    c0[x] = row_sum(u, d[x]);
    c1[x] = c0[x] + kTrunc;
  }
  if (whole > 0) Sums::sums(up, d, lim, c0, c1, 0);
  uint32_t q = (z << 2) ^ kFlip;
  uint32_t two = 2;
  __asm__("" : "+r"(two));  // one register for every step's shift count
  // The next row's blocks, one every sixteen pixels: the chain leaves the
  // core most of its slots, and the cut's own chain, from header to header,
  // and its branches are the chain's no longer.
  Cut cut(next);
  int64_t x0 = 0;
  for (; x0 < whole; x0 += W) {
    if (x0 + W < whole) Sums::sums(up, d, lim, c0, c1, x0 + W);
    const int32_t *const fetch = out + x0 + kFetchAhead;
    __builtin_prefetch(fetch < fetch_last ? fetch : fetch_last, 1, 3);
    if (x0 % 16 == 0) cut.block();
    // Unrolled: the chain is a few instructions a pixel, so a loop's own
    // count and branch would be a fifth of them.
#pragma GCC unroll 16
    for (int64_t k = 0; k < W; ++k)
      q = serial_chain_step(q, lim + x0 + k, c0 + x0 + k, c1 + x0 + k, out + x0 + k, two);
  }
  for (; x0 < n; ++x0) q = serial_chain_step(q, lim + x0, c0 + x0, c1 + x0, out + x0, two);
  cut.finish();
  for (x0 = 0; x0 < whole; x0 += W) Sums::values(out + x0);
  for (; x0 < n; ++x0) out[x0] = int32_t((uint32_t(out[x0]) >> 16) ^ (kFlip >> 16));
  const int32_t u = reading(up[mx - 2]) + reading(up[mx - 1]) + reading(out[0]) + 2;
  const uint32_t last = uint32_t(u) << 14;
  const int32_t zz = chain_step(int32_t(q ^ kFlip) >> 2, last, last + (uint32_t(d[mx - 1]) << 16));
  out[mx - 1] = unscaled_value(zz);
  z = uint32_t(zz);
}

}  // namespace
}  // namespace qolvan_detail

#endif
