// The AVX2 lane engine: eight lanes per vector, two vectors in step. Built
// for AVX2 and BMI2 by the target region below whatever the build's flags;
// chosen at run time only where the CPU has both.
#include "lanes.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>

// Included before the target region: the chain steps shared with the rest
// of the decoder stay built for the baseline wherever they are not inlined.
#include "reconstruct.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi2")
#endif

#include "cut_avx2.h"
#include "lanes_row.h"
#include "lanes_x86.h"

namespace qolvan_detail {

namespace {

struct Avx2 {
  using Cut = RowCut;
  using vec = __m256i;
  static constexpr int width = 8;
  static constexpr int tile = 8;
  static constexpr int tile_lanes = 8;
  static vec load(const uint32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static void store(uint32_t *p, vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  static vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
  static void keep(vec &v) { __asm__("" : "+x"(v)); }
  // lane_step on eight lanes: the select as a compare mask and an and.
  static vec chain(vec z, vec s3, vec e) {
    const vec t = _mm256_add_epi32(z, s3);
    const vec m = _mm256_cmpgt_epi32(_mm256_set1_epi32(-int32_t(kRound)), t);
    const vec u = _mm256_add_epi32(t, e);
    return _mm256_srai_epi32(_mm256_add_epi32(u, _mm256_and_si256(m, _mm256_set1_epi32(int32_t(kTrunc)))), 2);
  }
  static vec junkless(vec z) { return _mm256_and_si256(z, _mm256_set1_epi32(int32_t(kReadingMask))); }
  static vec with_first(vec z, uint32_t first) {
    return _mm256_blend_epi32(z, _mm256_set1_epi32(int32_t(first)), 1);
  }
  // Lane masks: all ones in a lane where true.
  using mask = __m256i;
  static mask eq(vec a, vec b) { return _mm256_cmpeq_epi32(a, b); }
  static mask unless(mask no, mask m) { return _mm256_andnot_si256(no, m); }
  static vec pick(mask m, vec yes, vec no) { return _mm256_blendv_epi8(no, yes, m); }
  static uint32_t bits(mask m) { return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(m))); }
  static mask lanes(uint32_t b) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(int32_t(b)), bit), bit);
  }
  static void tile_in(uint32_t *dst, int64_t ds, const int32_t *src, int64_t ss, int64_t back) {
    tile8_in(dst, ds, src, ss, back);
  }
  static void tile_out(int32_t *dst, int64_t ds, const uint32_t *src, int64_t ss, int64_t back) {
    tile8_out(dst, ds, src, ss, back);
  }
};

}  // namespace

void rows_avx2(LaneRows &lanes, int32_t *out, const int32_t *d, CutJob *next) {
  lane_row<Avx2, kLanes / 8>(lanes, out, d, next);
}

namespace {

// The readings of the eight elements from p on.
__attribute__((always_inline)) inline __m256i readings8(const int32_t *p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
}

// The serial row's chain carries p, quad_step's chosen sum before its shift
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
// its unsigned result take two cycles, on a signed one (less, greater)
// three (AMD EPYC, Zen 5; two for either on Xeon Skylake-SP), which took
// the decode of a frame at the wrap to 0.82 of its time (Zen 5). z = p >> 2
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

// The same for the eight pixels from x on, with the sums taken as
// u + kSumBias / 2^14, whose shift by 14 then brings kSumBias in, and with
// the bound formed as (clamp(-u) + kEdge) << 16, which is the flipped one:
// no instruction more than the bound and sums of p take.
constexpr int32_t kBiasUnits = int32_t(kSumBias >> 14);
static_assert(uint32_t(kBiasUnits) << 14 == kSumBias, "the bias is whole units of the sums");
__attribute__((always_inline)) inline void upper_sums8(const int32_t *up, const int32_t *d,
                                                       uint32_t *lim, uint32_t *c0, uint32_t *c1,
                                                       int64_t x) {
  const __m256i ub = _mm256_add_epi32(_mm256_add_epi32(readings8(up + x - 1), readings8(up + x)),
                                      _mm256_add_epi32(readings8(up + x + 1), _mm256_set1_epi32(2 + kBiasUnits)));
  // clamp(-u, -kEdge, kEdge) + kEdge, from 0 to 2 * kEdge (which the shift
  // takes to 0: the bound no q is below, as -2^31 is for p).
  const __m256i nu = _mm256_min_epi32(
      _mm256_max_epi32(_mm256_sub_epi32(_mm256_set1_epi32(kEdge + kBiasUnits), ub), _mm256_setzero_si256()),
      _mm256_set1_epi32(2 * kEdge));
  const __m256i low = _mm256_cmpgt_epi32(_mm256_set1_epi32(kBiasUnits - kEdge + 1), ub);  // u <= -kEdge
  const __m256i trunc = _mm256_set1_epi32(int32_t(kTrunc));
  const __m256i e = _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + x)), 16);
  const __m256i c = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(ub, 14), e),
                                     _mm256_and_si256(low, trunc));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(lim + x), _mm256_slli_epi32(nu, 16));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(c0 + x), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(c1 + x), _mm256_add_epi32(c, trunc));
}

// One step from q to the next q, stored raw at out; the pixel's value is
// p's bits 16..31 (bits 14..29 of z), q's with the top one flipped. The sum
// for the step is picked first and z added after: the test reads q while z
// is shifted out of it, so that only the test, the select and the add lie
// on the chain, three cycles a pixel (quad_step takes four: there the sum
// for t < 0 is a second add after the first). The row is bound by its
// instructions as much as by the chain, so the step takes few: the select
// takes its second sum from memory, and the shift by BMI2 is one, into a
// register of its own. Six, against eight when z was added to both sums
// before the select: 0.93 to 0.97 of the decode of a frame at the wrap (Xeon
// Skylake-SP).
__attribute__((always_inline)) inline uint32_t row_step(uint32_t q, const uint32_t *lim,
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

}  // namespace

// The serial row. The upper neighbours of every pixel but the last are final
// before the row starts, so their sums, with the difference, and the bounds
// of the test are formed by vectors, eight pixels ahead of the chain, in the
// slots the chain leaves idle; that leaves the chain a few instructions a
// pixel. The raw sums it stores are cut to values by vectors after it. Both
// changes together took a tenth off the decode of a frame at the wrap where
// the machine ran slowly, and a few hundredths where it ran fast (Xeon
// Skylake-SP, shared); each alone, nothing. The last pixel's upper-right
// neighbour is the row's first, so it comes after that. The output lines
// are fetched for writing kFetchAhead pixels ahead of the chain, so that
// its stores do not wait for them (about 5 % off the decode of a frame at
// the wrap, Xeon Skylake-SP; any distance from 128 to 2048 pixels did as
// well).
void serial_row_avx2(int32_t *out, const int32_t *d, int64_t mx, uint32_t *lim, uint32_t *c0,
                     uint32_t *c1, uint32_t &z, const int32_t *img_end, CutJob *next) {
  constexpr int64_t kFetchAhead = 256;
  const int32_t *const fetch_last = img_end - 1;
  const int32_t *const up = out - mx;
  const int64_t n = mx - 1, whole = n / 8 * 8;  // the pixels before the last
  for (int64_t x = whole; x < n; ++x) {
    const int32_t u = reading(up[x - 1]) + reading(up[x]) + reading(up[x + 1]) + 2;
    lim[x] = row_limit(u);
    c0[x] = row_sum(u, d[x]);
    c1[x] = c0[x] + kTrunc;
  }
  if (whole > 0) upper_sums8(up, d, lim, c0, c1, 0);
  uint32_t q = (z << 2) ^ kFlip;
  uint32_t two = 2;
  __asm__("" : "+r"(two));  // one register for every step's shift count
  // The next row's blocks, one every sixteen pixels: the chain leaves the
  // core most of its slots, and the cut's own chain, from header to header,
  // and its branches are the chain's no longer. Wrap 2048 x 2048, side by
  // side: one every eight took 0.94 to 0.96 of the time of the cut before
  // the row, one every sixteen 0.95 to 0.98 of that, one every 32 or a pace
  // set by the fields still wanted, 1.02 to 1.05 of it (AMD EPYC, Zen 5).
  RowCut cut(next);
  int64_t x0 = 0;
  for (; x0 < whole; x0 += 8) {
    if (x0 + 8 < whole) upper_sums8(up, d, lim, c0, c1, x0 + 8);
    const int32_t *const fetch = out + x0 + kFetchAhead;
    __builtin_prefetch(fetch < fetch_last ? fetch : fetch_last, 1, 3);
    if ((x0 & 8) == 0) cut.block();
    // Unrolled: the chain is a few instructions a pixel, so a loop's own
    // count and branch would be a fifth of them.
#pragma GCC unroll 8
    for (int64_t k = 0; k < 8; ++k)
      q = row_step(q, lim + x0 + k, c0 + x0 + k, c1 + x0 + k, out + x0 + k, two);
  }
  for (; x0 < n; ++x0) q = row_step(q, lim + x0, c0 + x0, c1 + x0, out + x0, two);
  cut.finish();
  const __m256i flip = _mm256_set1_epi32(int32_t(kFlip >> 16));
  for (x0 = 0; x0 < whole; x0 += 8) {
    __m256i *const o = reinterpret_cast<__m256i *>(out + x0);
    _mm256_storeu_si256(o, _mm256_xor_si256(_mm256_srli_epi32(_mm256_loadu_si256(o), 16), flip));
  }
  for (; x0 < n; ++x0) out[x0] = int32_t((uint32_t(out[x0]) >> 16) ^ (kFlip >> 16));
  const int32_t u = reading(up[mx - 2]) + reading(up[mx - 1]) + reading(out[0]) + 2;
  const uint32_t last = uint32_t(u) << 14;
  const int32_t zz = quad_step(int32_t(q ^ kFlip) >> 2, last, last + (uint32_t(d[mx - 1]) << 16));
  out[mx - 1] = unscaled_value(zz);
  z = uint32_t(zz);
}

}  // namespace qolvan_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
