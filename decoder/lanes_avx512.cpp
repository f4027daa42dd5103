// The AVX-512 lane engine: all sixteen lanes in one vector, the select as a
// masked add. Built for AVX-512 by the target region below whatever the
// build's flags; chosen at run time only where the CPU has AVX-512F.
#include "lanes.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>

// Included before the target region: the chain steps shared with the rest
// of the decoder stay built for the baseline wherever they are not inlined.
#include "reconstruct.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f")
#endif

#include "lanes_row.h"
#include "lanes_x86.h"

namespace qolvan_detail {

namespace {

struct Avx512 {
  using vec = __m512i;
  static constexpr int width = 16;
  static constexpr int tile = 8;
  static vec load(const uint32_t *p) { return _mm512_loadu_si512(p); }
  static void store(uint32_t *p, vec v) { _mm512_storeu_si512(p, v); }
  static vec add(vec a, vec b) { return _mm512_add_epi32(a, b); }
  static void keep(vec &v) { __asm__("" : "+v"(v)); }
  static vec chain(vec z, vec s3, vec e) {
    const vec t = _mm512_add_epi32(z, s3);
    const __mmask16 m = _mm512_cmplt_epi32_mask(t, _mm512_set1_epi32(-int32_t(kRound)));
    const vec u = _mm512_add_epi32(t, e);
    const vec v = _mm512_mask_add_epi32(u, m, u, _mm512_set1_epi32(int32_t(kTrunc)));
    // The zero-masked form of the shift: the plain one trips a false
    // uninitialised-value warning in some compilers' headers.
    return _mm512_maskz_srai_epi32(__mmask16(0xFFFF), v, 2);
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
  __attribute__((always_inline)) static void tile_in(uint32_t *dst, int64_t ds, const int32_t *src, int64_t ss, int64_t back) {
    tile8_in(dst, ds, src, ss, back);
  }
  __attribute__((always_inline)) static void tile_out(int32_t *dst, int64_t ds, const uint32_t *src, int64_t ss, int64_t back) {
    tile8_out(dst, ds, src, ss, back);
  }
};

}  // namespace

void rows_avx512(LaneRows &lanes, int32_t *out, const int32_t *d) {
  lane_row<Avx512, 1>(lanes, out, d);
}

}  // namespace qolvan_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
