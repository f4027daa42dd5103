// The wide field cutter's block step: AVX-512 with VBMI's byte permute,
// sixteen fields a step. Internal to the decoder: the wide cutter
// (cut_wide.cpp) cuts blocks by it, and so do the AVX-512 engine's rows
// built for it (lanes_avx512_wide.cpp), between the steps of their chains.
//
// As cut_avx2.h, but sixteen fields of w bits take 2w bytes, at most 64, so
// one 64-byte load holds a whole group, and a permute of its bytes puts into
// 32-bit lane k the 4 bytes from the one that holds field k's first bit on
// (the last of them, for sixteen fields of 32 bits with the first at bit 7
// of its byte, is byte 63). The shifts are cut_avx2.h's, and width 0 shifts
// everything out (a shift left by 32 leaves zero).
#ifndef QOLVAN_CUT_WIDE_H
#define QOLVAN_CUT_WIDE_H

#include <cstdint>

#include "x86/cut_avx2.h"
#include "fields/cut.h"

#ifdef QOLVAN_CUT_WIDE

#include <immintrin.h>

#include "stream/format.h"

namespace qolvan_detail {

namespace cut_wide_steps {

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

#define QOLVAN_TARGET_WIDE "avx2,bmi2,avx512f,avx512bw,avx512vbmi"

// Sixteen fields from q on into d[0..16). The zero-masked forms with every
// element kept, as the plain ones trip a false uninitialised-value warning
// in some compilers' headers.
__attribute__((target(QOLVAN_TARGET_WIDE), always_inline)) inline void group(
    const uint8_t *q, __m512i permute, __m512i up, __m512i down, int32_t *d) {
  const __m512i v = _mm512_maskz_permutexvar_epi8(~__mmask64(0), permute, _mm512_loadu_si512(q));
  const __m512i kept = _mm512_maskz_sllv_epi32(0xFFFF, v, up);
  _mm512_storeu_si512(d, _mm512_maskz_srav_epi32(0xFFFF, kept, down));
}

}  // namespace cut_wide_steps

// The block whose header is at stream bit p into d, as cut_block_avx2: its
// count of fields, with p moved to the next header. A block is cut two
// groups (32 fields) first, whatever its count, then a group (16 fields) at
// a time: so the only branch on the data in most blocks is whether it has
// more than 32 fields. One group first, with a branch on whether the block
// has more than 16, left that branch to chance on the realistic frames,
// whose blocks hold 4 to 32 fields; against it, side by side (the decoder
// alone), two first took 0.88 to 0.92 of the time on realistic frames of
// 1024 x 1024 to 3456 x 3456, the same on noise, zeros and at the wrap on
// 2048 x 2048. Frames of 512 x 512 decoded again and again took 1.02 to
// 1.07 (the branch predictor learns the branches of a stream that short,
// and the second group is then work more); four such frames decoded in
// turn, as a caller decodes, took realistic 0.98 to 1.00, at the wrap 1.01
// and 1.10 (AMD EPYC, Zen 5). The AVX2 step cuts 32 first in the lane rows
// only (see RowCutLanes in cut_avx2.h). The loads of a 1-field block of
// width 32 now end 124 bytes past the byte it ends in (the second group's
// load starts 64 bytes after its first field byte), and d receives up to
// 31 elements past a block: inside the reach and slack of fields.h.
__attribute__((target(QOLVAN_TARGET_WIDE), always_inline)) inline int64_t cut_block_wide(
    const uint8_t *src, uint64_t &p, int32_t *d) {
  using namespace cut_wide_steps;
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

// RowCut's cut by the wide block step. Against RowCut, side by side, in the
// AVX-512 engine: noise of 2048 x 2048 and 512 x 512 0.94 to 0.97 of the
// time, realistic frames 0.92 to 0.99, frames at the wrap 0.90 to 0.99,
// zeros 0.99 to 1.03 (AMD EPYC, Zen 5).
struct RowCutWide : RowCutState {
  static constexpr bool cuts = true;
  __attribute__((always_inline)) explicit RowCutWide(CutJob *next) : RowCutState(next) {}

  __attribute__((target(QOLVAN_TARGET_WIDE), always_inline)) void block() {
    if (got < want) {
      ask_ahead();
      got += cut_block_wide(src, pos, d + got);
    }
  }
  __attribute__((target(QOLVAN_TARGET_WIDE), always_inline)) void finish() {
    while (got < want) got += cut_block_wide(src, pos, d + got);
    leave();
  }
};

}  // namespace qolvan_detail

#endif

#endif
