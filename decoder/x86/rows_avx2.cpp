// The AVX2 lane engine: eight lanes per vector, two vectors in step, and its
// serial row, with the AVX2 cut of the next row's blocks.
#include "x86/target.h"

#ifdef QOLVAN_X86

#include <immintrin.h>

#include <cstdint>

#include "bounds.h"
#include "fields/cut.h"
#include "rows/lanes.h"
#include "stream/chain.h"
#include "stream/format.h"

#define QOLVAN_IN_TARGET_REGION
// Supplies the AVX2 operations from which the shared row templates build two row engines.
// rows_avx2 runs lane_row on Avx2, whose members step the chains, shift values between lanes and
// move tiles in and out. serial_row_avx2 runs serial_row on Sums8, which works out limits and sums
// from the row above and turns finished words into output values. Both pass along the CutJob, so
// that the next row's blocks are cut beside the current row. The engine headers are included
// inside the target region because their inlined code must be built for AVX2 too.
QOLVAN_TARGET_BEGIN(QOLVAN_ISA_AVX2)

#include "rows/lane_row.h"
#include "x86/cut_avx2.h"
#include "x86/serial_row.h"
#include "x86/tiles.h"

namespace qolvan_detail {

namespace {

// The vector policy for lane_row. Masks are full vectors here, not bit registers as in Avx512, so
// bits and lanes convert between the two forms.
struct Avx2 {
  using Cut = RowCutLanes;
  using vec = __m256i;
  static constexpr int width = 8;
  static constexpr int tile = 8;
  static constexpr int tile_lanes = 8;
  static vec load(const uint32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static void store(uint32_t *p, vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  static vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
  // The empty asm claims to change v in a vector register, so the compiler must have the value
  // there and cannot fold or regroup arithmetic across this point.
  static void keep(vec &v) { __asm__("" : "+x"(v)); }
  // lane_chain_step on eight lanes: the select as a compare mask and an and.
  static vec chain_step(vec z, vec s3, vec e) {
    const vec t = _mm256_add_epi32(z, s3);
    // The compare is strict: a sum of exactly -kRound gets no kTrunc, one of -kRound - 1 does.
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
  // andnot inverts its first operand, so this is m & ~no; swapping the arguments would change the
  // result.
  static mask unless(mask no, mask m) { return _mm256_andnot_si256(no, m); }
  // The blend goes byte by byte on each byte's top bit, so a mask must be all ones or all zeros
  // across a lane.
  static vec pick(mask m, vec yes, vec no) { return _mm256_blendv_epi8(no, yes, m); }
  static uint32_t bits(mask m) { return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(m))); }
  // The inverse of bits: b = 5 gives all ones in lanes 0 and 2. Bits of b above the eighth are
  // ignored.
  static mask lanes(uint32_t b) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(int32_t(b)), bit), bit);
  }
  // to[j] = from[j - 1], j = 1 .. 14, to[15] = last[14] (to[0] = from[7]).
  static void lanes_up(uint32_t *to, const uint32_t *from, const uint32_t *last) {
    // Rotates each half up by one, leaving from[7] in lane 0 of lo and from[15] in lane 0 of hi.
    // The blends then replace the latter with from[7] and put last[14] on top. Every load comes
    // before the first store.
    const __m256i turn = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    const __m256i lo = _mm256_permutevar8x32_epi32(load(from), turn);
    const __m256i hi = _mm256_permutevar8x32_epi32(load(from + 8), turn);
    const __m256i end = _mm256_permutevar8x32_epi32(load(last + 8), turn);
    store(to, lo);
    store(to + 8, _mm256_blend_epi32(_mm256_blend_epi32(hi, lo, 0x01), end, 0x80));
  }
  // to[j] = from[j + 1], j = 0 .. 13, to[14] = last[15], to[15] = end.
  static void lanes_down(uint32_t *to, const uint32_t *from, const uint32_t *last, uint32_t end) {
    const __m256i turn = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0);
    const __m256i lo = _mm256_permutevar8x32_epi32(load(from), turn);
    const __m256i hi = _mm256_permutevar8x32_epi32(load(from + 8), turn);
    const __m256i back = _mm256_permutevar8x32_epi32(load(last + 8), turn);
    // The rotation left from[0] in the top lane of lo; hi has from[8] there, the neighbour wanted.
    store(to, _mm256_blend_epi32(lo, hi, 0x80));
    store(to + 8, _mm256_blend_epi32(_mm256_blend_epi32(hi, back, 0x40), _mm256_set1_epi32(int32_t(end)), 0x80));
  }
  static void tile_in(uint32_t *dst, int64_t ds, const int32_t *src, int64_t ss, int64_t back) {
    tile8_in(dst, ds, src, ss, back);
  }
  static void tile_out(int32_t *dst, int64_t ds, const uint32_t *src, int64_t ss, int64_t back) {
    tile8_out(dst, ds, src, ss, back);
  }
};

}  // namespace

QOLVAN_ROW_ENTRY void rows_avx2(LaneRows &lanes, int32_t *out, const int32_t *d, CutJob *next) {
  lane_row<Avx2, kLanes / 8>(lanes, out, d, next);
}

namespace {

// The readings of the eight elements from p on.
__attribute__((always_inline)) inline __m256i readings8(const int32_t *p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  // Sign-extends the low 16 bits, whatever the upper ones hold: 65535 reads as -1, 40000 as
  // -25536.
  return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
}

// row_limit and row_sum for eight pixels at a time (see kBiasUnits).
struct Sums8 {
  static constexpr int64_t width = 8;
  // Reads up from x - 1 to x + 8, so the row above needs a readable element on either side of the
  // eight pixels.
  __attribute__((always_inline)) static void sums(const int32_t *up, const int32_t *d, uint32_t *lim,
                                                  uint32_t *c0, uint32_t *c1, int64_t x) {
    const __m256i ub = _mm256_add_epi32(_mm256_add_epi32(readings8(up + x - 1), readings8(up + x)),
                                        _mm256_add_epi32(readings8(up + x + 1), _mm256_set1_epi32(2 + kBiasUnits)));
    // clamp(-u, -kEdge, kEdge) + kEdge, from 0 to 2 * kEdge (which the shift
    // takes to 0: the bound no q is below, as -2^31 is for p).
    const __m256i nu = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_sub_epi32(_mm256_set1_epi32(kEdge + kBiasUnits), ub), _mm256_setzero_si256()),
        _mm256_set1_epi32(2 * kEdge));
    // Both ends of the clamp give a limit of 0, so the limit cannot tell them apart. This mask
    // marks the low end, where kTrunc goes into the sum itself and hence into both c0 and c1.
    const __m256i low = _mm256_cmpgt_epi32(_mm256_set1_epi32(kBiasUnits - kEdge + 1), ub);  // u <= -kEdge
    const __m256i trunc = _mm256_set1_epi32(int32_t(kTrunc));
    const __m256i e = _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + x)), 16);
    const __m256i c = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(ub, 14), e),
                                       _mm256_and_si256(low, trunc));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lim + x), _mm256_slli_epi32(nu, 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(c0 + x), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(c1 + x), _mm256_add_epi32(c, trunc));
  }
  // Works in place on eight words: the logical shift brings the upper half down with zeros above
  // it, and the xor flips kFlip's bits there.
  __attribute__((always_inline)) static void values(int32_t *o) {
    __m256i *const v = reinterpret_cast<__m256i *>(o);
    _mm256_storeu_si256(v, _mm256_xor_si256(_mm256_srli_epi32(_mm256_loadu_si256(v), 16),
                                            _mm256_set1_epi32(int32_t(kFlip >> 16))));
  }
};

}  // namespace

// Takes RowCut for its cut, where the lane rows take RowCutLanes.
void serial_row_avx2(int32_t *out, const int32_t *d, int64_t mx, uint32_t *lim, uint32_t *c0,
                     uint32_t *c1, uint32_t &z, const int32_t *img_end, CutJob *next) {
  serial_row<Sums8, RowCut>(out, d, mx, lim, c0, c1, z, img_end, next);
}

}  // namespace qolvan_detail

QOLVAN_TARGET_END
#undef QOLVAN_IN_TARGET_REGION

#endif
