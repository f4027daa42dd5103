// The AVX-512 lane engine: all sixteen lanes in one vector, the select as a
// masked shift, and its serial row, with the VBMI cut of the next row's
// blocks.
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
QOLVAN_TARGET_BEGIN(QOLVAN_ISA_AVX512)

#include "rows/lane_row.h"
#include "x86/cut_vbmi.h"
#include "x86/serial_row.h"

namespace qolvan_detail {

namespace {


// Every lane kept: the instructions below take the zero-masked forms with
// this mask, as the plain ones trip a false uninitialised-value warning in
// some compilers' headers.
constexpr __mmask16 kAll = 0xFFFF;

struct Avx512 {
  using Cut = RowCutVbmi;
  using vec = __m512i;
  static constexpr int width = 16;
  static constexpr int tile = 8;
  static constexpr int tile_lanes = 16;
  static vec load(const uint32_t *p) { return _mm512_loadu_si512(p); }
  static void store(uint32_t *p, vec v) { _mm512_storeu_si512(p, v); }
  static vec add(vec a, vec b) { return _mm512_add_epi32(a, b); }
  static void keep(vec &v) { __asm__("" : "+v"(v)); }
  // lane_chain_step on sixteen lanes, with the select as a masked shift: both
  // sums, z + s3 + e and that plus kTrunc, are shifted, and the second is
  // taken where z < -kRound - s3 (which is z + s3 < -kRound: neither side
  // overflows: |z| <= 2^29, |s3| <= 98304 * 2^14). The bound and the sums
  // less z are formed off the chain, which is left an add, the compare and
  // the masked shift, a step shorter than a compare of z + s3 and a masked
  // add of kTrunc before one shift.
  static vec chain_step(vec z, vec s3, vec e) {
    const vec lim = _mm512_sub_epi32(_mm512_set1_epi32(-int32_t(kRound)), s3);
    const vec sum = _mm512_add_epi32(s3, e);
    const __mmask16 low = _mm512_cmplt_epi32_mask(z, lim);
    const vec floor = _mm512_maskz_srai_epi32(kAll, _mm512_add_epi32(z, sum), 2);
    const vec trunc = _mm512_add_epi32(sum, _mm512_set1_epi32(int32_t(kTrunc)));
    return _mm512_mask_srai_epi32(floor, low, _mm512_add_epi32(z, trunc), 2);
  }
  static vec junkless(vec z) { return _mm512_and_si512(z, _mm512_set1_epi32(int32_t(kReadingMask))); }
  static vec with_first(vec z, uint32_t first) {
    return _mm512_mask_mov_epi32(z, 1, _mm512_set1_epi32(int32_t(first)));
  }
  using mask = __mmask16;
  static mask eq(vec a, vec b) { return _mm512_cmpeq_epi32_mask(a, b); }
  static mask unless(mask no, mask m) { return mask(m & ~no); }
  static vec pick(mask m, vec yes, vec no) { return _mm512_mask_mov_epi32(no, m, yes); }
  static uint32_t bits(mask m) { return m; }
  static mask lanes(uint32_t b) { return mask(b); }
  // to[j] = from[j - 1], j = 1 .. 14, to[15] = last[14] (to[0] = from[15]).
  static void lanes_up(uint32_t *to, const uint32_t *from, const uint32_t *last) {
    const __m512i pick = _mm512_setr_epi32(15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 30);
    store(to, _mm512_permutex2var_epi32(load(from), pick, load(last)));
  }
  // to[j] = from[j + 1], j = 0 .. 13, to[14] = last[15], to[15] = end.
  static void lanes_down(uint32_t *to, const uint32_t *from, const uint32_t *last, uint32_t end) {
    const __m512i pick = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 31, 0);
    const __m512i v = _mm512_permutex2var_epi32(load(from), pick, load(last));
    store(to, _mm512_mask_mov_epi32(v, 0x8000, _mm512_set1_epi32(int32_t(end))));
  }
  // dst[i * ds + k] = chain_diff(src[k * ss + i]), i < 8, k < 16 (src's
  // row 15 `back` elements earlier).
  __attribute__((always_inline)) static void tile_in(uint32_t *dst, int64_t ds, const int32_t *src, int64_t ss, int64_t back) {
    __m512i r[8];
    for (int k = 0; k < 8; ++k) {
      const int32_t *const high = src + (k + 8) * ss - (k == 7 ? back : 0);
      r[k] = joined(load8(src + k * ss), load8(high));
      r[k] = _mm512_add_epi32(_mm512_maskz_slli_epi32(kAll, r[k], 16), _mm512_set1_epi32(int32_t(kRound)));
    }
    __m512i o[8];
    transpose(r, o);
    for (int i = 0; i < 8; ++i) _mm512_storeu_si512(dst + i * ds, o[i]);
  }
  // dst[k * ds + i] = the output value of src[i * ss + k], i < 8, k < 16
  // (dst's row 15 `back` elements earlier).
  __attribute__((always_inline)) static void tile_out(int32_t *dst, int64_t ds, const uint32_t *src, int64_t ss, int64_t back) {
    __m512i r[8];
    for (int i = 0; i < 8; ++i)
      r[i] = _mm512_and_si512(_mm512_maskz_srli_epi32(kAll, _mm512_loadu_si512(src + i * ss), 14), _mm512_set1_epi32(0xFFFF));
    __m512i o[8];
    transpose(r, o);
    for (int m = 0; m < 4; ++m) {
      store8(dst + m * ds, half<0>(o[m]));
      store8(dst + (m + 8) * ds, half<1>(o[m]));
      store8(dst + (m + 4) * ds, half<0>(o[m + 4]));
      store8(dst + (m + 12) * ds - (m == 3 ? back : 0), half<1>(o[m + 4]));
    }
  }

 private:
  static __m256i load8(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
  static void store8(void *p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }
  // Two 256-bit halves joined, and a half, by the compilers' generic
  // shuffles (which take no undefined passthrough either).
  typedef long long Words4 __attribute__((vector_size(32)));
  typedef long long Words8 __attribute__((vector_size(64)));
  static __m512i joined(__m256i lo, __m256i hi) {
    return __m512i(__builtin_shufflevector(Words4(lo), Words4(hi), 0, 1, 2, 3, 4, 5, 6, 7));
  }
  template <int H>
  static __m256i half(__m512i v) {
    return __m256i(__builtin_shufflevector(Words8(v), Words8(v), 4 * H, 4 * H + 1, 4 * H + 2, 4 * H + 3));
  }
  // Two 8 x 8 transposes at once, one in each 256-bit half. Each 128-bit
  // quarter of r[0..3], and of r[4..7], is one row of a 4 x 4 block: the
  // unpacks transpose every block in place, and then o[s] gathers quarters
  // 0 and 2 of u[s] and u[s + 4], alternately, and o[s + 4] their quarters
  // 1 and 3. In: r[k] holds lane k's eight slots in its low half and lane
  // k + 8's in its high half, and o[i] is slot i of all sixteen lanes. Out:
  // r[i] is slot i of all sixteen lanes, and o[m] holds lanes m and m + 8,
  // o[m + 4] lanes m + 4 and m + 12 (m < 4), each lane's eight slots in a
  // half. The tiles move 128 words in 32 shuffles each way (lanes in; lanes
  // out, with the extracts of the high halves), where Tile8 takes 48.
  __attribute__((always_inline)) static void transpose(const __m512i *r, __m512i *o) {
    __m512i t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
      t[k] = _mm512_maskz_unpacklo_epi32(kAll, r[k], r[k + 1]);
      t[k + 1] = _mm512_maskz_unpackhi_epi32(kAll, r[k], r[k + 1]);
    }
    for (int k = 0; k < 8; k += 4) {
      u[k] = _mm512_maskz_unpacklo_epi64(0xFF, t[k], t[k + 2]);
      u[k + 1] = _mm512_maskz_unpackhi_epi64(0xFF, t[k], t[k + 2]);
      u[k + 2] = _mm512_maskz_unpacklo_epi64(0xFF, t[k + 1], t[k + 3]);
      u[k + 3] = _mm512_maskz_unpackhi_epi64(0xFF, t[k + 1], t[k + 3]);
    }
    const __m512i even = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i odd = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    for (int s = 0; s < 4; ++s) {
      o[s] = _mm512_permutex2var_epi64(u[s], even, u[s + 4]);
      o[s + 4] = _mm512_permutex2var_epi64(u[s], odd, u[s + 4]);
    }
  }
};


// row_limit and row_sum for sixteen pixels at a time, as Sums8 does for
// eight. The row above holds final values, 0 to 65535, whose readings are
// (v ^ 2^15) - 2^15: an instruction each where the sign's extension takes
// two, and the three 2^15 join the constant: the serial row is bound by its
// instructions as much as by its chain.
struct Sums16 {
  static constexpr int64_t width = 16;
  __attribute__((always_inline)) static void sums(const int32_t *up, const int32_t *d, uint32_t *lim,
                                                  uint32_t *c0, uint32_t *c1, int64_t x) {
    const __m512i half = _mm512_set1_epi32(0x8000);
    const __m512i ub = _mm512_add_epi32(
        _mm512_add_epi32(_mm512_xor_si512(_mm512_loadu_si512(up + x - 1), half),
                         _mm512_xor_si512(_mm512_loadu_si512(up + x), half)),
        _mm512_add_epi32(_mm512_xor_si512(_mm512_loadu_si512(up + x + 1), half),
                         _mm512_set1_epi32(2 + kBiasUnits - 3 * 0x8000)));
    const __m512i nu = _mm512_maskz_min_epi32(
        kAll,
        _mm512_maskz_max_epi32(kAll, _mm512_sub_epi32(_mm512_set1_epi32(kEdge + kBiasUnits), ub),
                               _mm512_setzero_si512()),
        _mm512_set1_epi32(2 * kEdge));
    // u <= -kEdge
    const __mmask16 low = _mm512_cmplt_epi32_mask(ub, _mm512_set1_epi32(kBiasUnits - kEdge + 1));
    const __m512i trunc = _mm512_set1_epi32(int32_t(kTrunc));
    const __m512i e = _mm512_maskz_slli_epi32(kAll, _mm512_loadu_si512(d + x), 16);
    __m512i c = _mm512_add_epi32(_mm512_maskz_slli_epi32(kAll, ub, 14), e);
    c = _mm512_mask_add_epi32(c, low, c, trunc);
    _mm512_storeu_si512(lim + x, _mm512_maskz_slli_epi32(kAll, nu, 16));
    _mm512_storeu_si512(c0 + x, c);
    _mm512_storeu_si512(c1 + x, _mm512_add_epi32(c, trunc));
  }
  __attribute__((always_inline)) static void values(int32_t *o) {
    _mm512_storeu_si512(o, _mm512_xor_si512(_mm512_maskz_srli_epi32(kAll, _mm512_loadu_si512(o), 16),
                                            _mm512_set1_epi32(int32_t(kFlip >> 16))));
  }
};

}  // namespace

QOLVAN_ROW_ENTRY void rows_avx512(LaneRows &lanes, int32_t *out, const int32_t *d, CutJob *next) {
  lane_row<Avx512, 1>(lanes, out, d, next);
}

void serial_row_avx512(int32_t *out, const int32_t *d, int64_t mx, uint32_t *lim, uint32_t *c0,
                       uint32_t *c1, uint32_t &z, const int32_t *img_end, CutJob *next) {
  serial_row<Sums16, RowCutVbmi>(out, d, mx, lim, c0, c1, z, img_end, next);
}

}  // namespace qolvan_detail

QOLVAN_TARGET_END
#undef QOLVAN_IN_TARGET_REGION

#endif
