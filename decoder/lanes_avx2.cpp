// The AVX2 lane engine: eight lanes per vector, two vectors in step. Built
// for AVX2 by the target region below whatever the build's flags; chosen at
// run time only where the CPU has AVX2.
#include "lanes.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>

// Included before the target region: the chain steps shared with the rest
// of the decoder stay built for the baseline wherever they are not inlined.
#include "reconstruct.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "lanes_row.h"
#include "lanes_x86.h"

namespace qolvan_detail {

namespace {

struct Avx2 {
  using vec = __m256i;
  static constexpr int width = 8;
  static constexpr int tile = 8;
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
  static void tile_in(uint32_t *dst, int64_t ds, const int32_t *src, int64_t ss) { tile8_in(dst, ds, src, ss); }
  static void tile_out(int32_t *dst, int64_t ds, const uint32_t *src, int64_t ss) { tile8_out(dst, ds, src, ss); }
};

}  // namespace

void rows_avx2(LaneRows &lanes, int32_t *out, const int32_t *d) {
  lane_row<Avx2, kLanes / 8>(lanes, out, d);
}

void serial_row_avx2(int32_t *out, const int32_t *d, int64_t mx, uint32_t *uq, uint32_t *cq,
                     uint32_t &z) {
  serial_row_body(out, d, mx, uq, cq, z);
}

}  // namespace qolvan_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
