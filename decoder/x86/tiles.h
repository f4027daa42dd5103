// 8 x 8 transposes of 32-bit words for the x86 lane engines, moving
// differences into the lanes and readings out of them. Included inside an
// engine's target region (AVX2 or wider), so everything here has internal
// linkage.
#ifndef QOLVAN_LANES_X86_H
#define QOLVAN_LANES_X86_H

#ifndef QOLVAN_IN_TARGET_REGION
#error "built inside a target region"
#endif

#include <immintrin.h>

#include <cstdint>

#include "rows/lanes.h"

namespace qolvan_detail {
namespace {

// Rows k and k + 4 share a register (one 16-byte half each), so two unpack
// stages finish the transpose.
struct Tile8 {
  __m256i r[8];

  // Row k of the tile from src + k * stride on, the last row `back` less far.
  __attribute__((always_inline)) void load(const void *src, int64_t stride, int64_t back) {
    const auto *p = static_cast<const int32_t *>(src);
    const auto *const last = p + 7 * stride - back;
    for (int k = 0; k < 4; ++k) {
      const int32_t *const high = k == 3 ? last : p + (k + 4) * stride;
      r[k] = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k * stride))),
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(high)), 1);
      r[k + 4] = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k * stride + 4))),
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(high + 4)), 1);
    }
  }

  // The transposed rows k to dst + k * stride on, the last `back` less far.
  __attribute__((always_inline)) void store_transposed(void *dst, int64_t stride,
                                                       int64_t back) const {
    auto *p = static_cast<int32_t *>(dst);
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i o[8] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                          _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3),
                          _mm256_unpacklo_epi64(t4, t6), _mm256_unpackhi_epi64(t4, t6),
                          _mm256_unpacklo_epi64(t5, t7), _mm256_unpackhi_epi64(t5, t7)};
    for (int k = 0; k < 7; ++k)
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + k * stride), o[k]);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 7 * stride - back), o[7]);
  }
};

// dst[i * ds + k] = chain_diff(src[k * ss + i]), i, k < 8 (src's row 7
// `back` elements earlier).
__attribute__((always_inline)) inline void tile8_in(uint32_t *dst, int64_t ds, const int32_t *src,
                                                    int64_t ss, int64_t back) {
  Tile8 t;
  t.load(src, ss, back);
  const __m256i round = _mm256_set1_epi32(int32_t(kRound));
  for (auto &v : t.r) v = _mm256_add_epi32(_mm256_slli_epi32(v, 16), round);
  t.store_transposed(dst, ds, 0);
}

// dst[k * ds + i] = the output value of src[i * ss + k], i, k < 8 (dst's row
// 7 `back` elements earlier).
__attribute__((always_inline)) inline void tile8_out(int32_t *dst, int64_t ds, const uint32_t *src,
                                                     int64_t ss, int64_t back) {
  Tile8 t;
  t.load(src, ss, 0);
  const __m256i value = _mm256_set1_epi32(0xFFFF);
  for (auto &v : t.r) v = _mm256_and_si256(_mm256_srli_epi32(v, 14), value);
  t.store_transposed(dst, ds, back);
}

}  // namespace
}  // namespace qolvan_detail

#endif
