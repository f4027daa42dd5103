// The VBMI field cutter's block step: AVX-512 with VBMI's byte permute,
// sixteen fields a step. The cutter (cut_vbmi.cpp) cuts blocks by it, and so
// do the AVX-512 engine's rows (rows_avx512.cpp), between the steps of their
// chains. Included inside a target region with AVX-512 and VBMI.
//
// As cut_avx2.h, but sixteen fields of w bits take 2w bytes, at most 64, so
// one 64-byte load holds a whole group, and a permute of its bytes puts into
// 32-bit lane k the 4 bytes from the one that holds field k's first bit on
// (the last of them, for sixteen fields of 32 bits with the first at bit 7
// of its byte, is byte 63). The shifts are cut_avx2.h's, and width 0 shifts
// everything out (a shift left by 32 leaves zero).
#ifndef QOLVAN_X86_CUT_VBMI_H
#define QOLVAN_X86_CUT_VBMI_H

#ifndef QOLVAN_IN_TARGET_REGION
#error "built inside a target region"
#endif

#include <immintrin.h>

#include <cstdint>

#include "bounds.h"
#include "fields/cut.h"
#include "stream/format.h"
#include "x86/row_cut.h"

namespace qolvan_detail {
namespace {
namespace vbmi_step {


struct alignas(64) Step {
  uint8_t permute[64];
  uint32_t up[16];
  uint32_t down[16];
};

struct Steps {
  Step at[64];  // [width code * 8 + offset of the first field]
};

constexpr Steps make_steps() {
  Steps t{};
  for (unsigned wc = 0; wc < 8; ++wc) {
    const unsigned w = kWidth[wc], kept = w < 16 ? w : 16;
    for (unsigned off = 0; off < 8; ++off) {
      Step &s = t.at[wc * 8 + off];
      for (unsigned k = 0; k < 16; ++k) {
        const unsigned bit = off + k * w;
        for (unsigned b = 0; b < 4; ++b) s.permute[4 * k + b] = uint8_t((bit >> 3) + b);
        s.up[k] = w == 0 ? 32 : 32 - kept - (bit & 7);
        s.down[k] = w == 0 ? 0 : 32 - kept;
      }
    }
  }
  return t;
}

inline constexpr Steps kSteps = make_steps();

// Every permute index stays inside the group's 64 bytes.
constexpr bool permutes_in_load() {
  for (const Step &s : kSteps.at)
    for (uint8_t b : s.permute)
      if (b > 63) return false;
  return true;
}
static_assert(permutes_in_load(), "a group's bytes fit one load");

// Sixteen fields from q on into d[0..16). The zero-masked forms with every
// element kept, as the plain ones trip a false uninitialised-value warning
// in some compilers' headers.
__attribute__((always_inline)) inline void group(
    const uint8_t *q, __m512i permute, __m512i up, __m512i down, int32_t *d) {
  const __m512i v = _mm512_maskz_permutexvar_epi8(~__mmask64(0), permute, _mm512_loadu_si512(q));
  const __m512i kept = _mm512_maskz_sllv_epi32(0xFFFF, v, up);
  _mm512_storeu_si512(d, _mm512_maskz_srav_epi32(0xFFFF, kept, down));
}

}  // namespace vbmi_step

// The block whose header is at stream bit p into d, as cut_block_avx2: its
// count of fields, with p moved to the next header. A block is cut two
// groups (32 fields) first, whatever its count, then a group (16 fields) at
// a time: so the only branch on the data in most blocks is whether it has
// more than 32 fields.
__attribute__((always_inline)) inline int64_t cut_block_vbmi(const uint8_t *src, uint64_t &p,
                                                             int32_t *d) {
  using namespace vbmi_step;
  const uint64_t h = header_word(src, p);
  const uint64_t first = p + 6, w = header_width(h);
  const int64_t count = int64_t(1) << (h & 7);
  p = first + (w << (h & 7));
  if (h == 7) {  // 128 fields of width 0: zeros, with neither loads nor permutes
    const __m512i zero = _mm512_setzero_si512();
    for (int k = 0; k < 128; k += 16) _mm512_storeu_si512(d + k, zero);
    return 128;
  }
  const Step &s = kSteps.at[(h & 0x38) | (first & 7)];
  const __m512i permute = _mm512_load_si512(s.permute);
  const __m512i up = _mm512_load_si512(s.up);
  const __m512i down = _mm512_load_si512(s.down);
  const uint8_t *q = src + (first >> 3);
  // Sixteen fields of w bits take 2w bytes.
  group(q, permute, up, down, d);
  group(q + 2 * w, permute, up, down, d + 16);
  for (int64_t k = 32; k < count; k += 16) group(q + (k >> 3) * w, permute, up, down, d + k);
  return count;
}

// What the step reads and writes past a block. The farthest load is of a
// 1-field block of width 32: the second group's 64 bytes end 128 bytes
// after the block's first field byte, and the block ends in the fourth
// byte or later. Of a 1-field block d receives 32 elements.
constexpr int64_t kVbmiReach = 2 * 32 + 64 - 4;
constexpr int64_t kVbmiSlack = 31;
static_assert(kVbmiReach <= kCutReachBytes && kVbmiSlack <= kCutSlack,
              "the VBMI step stays inside the cutters' reach and slack");

struct VbmiStep {
  __attribute__((always_inline)) static int64_t block(const uint8_t *src, uint64_t &p, int32_t *d) {
    return cut_block_vbmi(src, p, d);
  }
};

// The AVX-512 engine's cut of the next row's blocks, lanes and serial rows.
using RowCutVbmi = RowCutBy<VbmiStep>;

}  // namespace
}  // namespace qolvan_detail

#endif
