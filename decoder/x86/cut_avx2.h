// The AVX2 field cutter's block step, eight fields a step: the cutter
// (cut_avx2.cpp) cuts blocks by it, and so do the AVX2 engine's rows
// (rows_avx2.cpp), between the steps of their chains. Included inside a
// target region with AVX2 and BMI2.
//
// Eight fields of w bits take exactly w bytes, so every group of eight in a
// block starts at the same bit offset within its first byte, and one table
// entry per (width code, offset 0..7) serves the whole block:
//  - the group's bytes go into the two 16-byte halves of a register (fields
//    0-3 from the group's first byte on, fields 4-7 from `high` bytes
//    further: 0 for widths up to 8, else 8 or 16);
//  - a byte shuffle puts into 32-bit lane k the 4 bytes from the one that
//    holds field k's first bit on;
//  - a shift left by 32 - kept - s (s: the field's first bit within that
//    byte, kept: its width, at most 16) brings the field's kept top bit to
//    bit 31, and an arithmetic shift right by 32 - kept sign-extends it.
//    Only the low 16 bits of a wider field reach a pixel, so those are all
//    that is kept (they always lie within the 4 bytes).
// Width 0 shuffles in zeros. The header walk is the only chain from block to
// block: a load, a few shifts and an add.
#ifndef QOLVAN_X86_CUT_AVX2_H
#define QOLVAN_X86_CUT_AVX2_H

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
namespace avx2_step {


struct alignas(32) Step {
  uint8_t shuffle[32];
  uint32_t up[8];
  uint32_t down[8];
  uint32_t unused[8];  // keeps an entry 128 bytes, so an index is a shift
};

struct Steps {
  Step at[64];  // [width code * 8 + offset of the first field]
};

constexpr Steps make_steps() {
  Steps t{};
  for (unsigned wc = 0; wc < 8; ++wc) {
    const unsigned w = kWidth[wc], kept = w < 16 ? w : 16;
    const unsigned high = w <= 8 ? 0 : w / 2;
    for (unsigned off = 0; off < 8; ++off) {
      Step &s = t.at[wc * 8 + off];
      for (unsigned k = 0; k < 8; ++k) {
        const unsigned bit = off + k * w, from = (bit >> 3) - (k < 4 ? 0 : high);
        for (unsigned b = 0; b < 4; ++b) s.shuffle[4 * k + b] = uint8_t(w == 0 ? 0x80 : from + b);
        s.up[k] = w == 0 ? 0 : 32 - kept - (bit & 7);
        s.down[k] = w == 0 ? 0 : 32 - kept;
      }
    }
  }
  return t;
}

inline constexpr Steps kSteps = make_steps();

// Every shuffle index stays inside its 16-byte half.
constexpr bool shuffles_in_halves() {
  for (const Step &s : kSteps.at)
    for (uint8_t b : s.shuffle)
      if (b != 0x80 && b > 15) return false;
  return true;
}
static_assert(shuffles_in_halves(), "a group's bytes fit the two halves");

// The offset of the second half's bytes of the block whose header is in the
// low 6 bits of h: from a constant, a byte per width code (as header_width).
inline uint64_t header_high(uint64_t h) {
  return (0x1008000000000000ull >> (h & 0x38)) & 0xFF;
}

// Eight fields from q on into d[0..8).
__attribute__((always_inline)) inline void group(
    const uint8_t *q, uint64_t high, __m256i shuffle, __m256i up, __m256i down, int32_t *d) {
  __m256i v = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)));
  v = _mm256_inserti128_si256(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + high)), 1);
  v = _mm256_shuffle_epi8(v, shuffle);
  v = _mm256_srav_epi32(_mm256_sllv_epi32(v, up), down);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), v);
}

}  // namespace avx2_step

// The block whose header is at stream bit p into d: its count of fields,
// with p moved to the next header. A block is cut kFirst fields (16 or 32)
// first, whatever its count, then two groups (16 fields) at a time, so the
// branches on the data are whether the block has more fields to come and
// whether it is a full block of width 0. The step has one form for every
// width, and its table entry is chosen by the first field's bit offset, so
// that the loads start at the header's byte.
template <int kFirst>
__attribute__((always_inline)) inline int64_t cut_block_avx2(const uint8_t *src, uint64_t &p,
                                                             int32_t *d) {
  static_assert(kFirst == 16 || kFirst == 32, "whole steps of two groups");
  using namespace avx2_step;
  const uint64_t h = header_word(src, p);
  const uint64_t first = p + 6, w = header_width(h);
  const int64_t count = int64_t(1) << (h & 7);
  p = first + (w << (h & 7));
  if (h == 7) {
    // 128 fields of width 0, common where an image is flat: zeros, with
    // neither loads nor shuffles.
    const __m256i zero = _mm256_setzero_si256();
    for (int k = 0; k < 128; k += 8) _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + k), zero);
    return 128;
  }
  const Step &s = kSteps.at[(h & 0x38) | (first & 7)];
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.shuffle));
  const __m256i up = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.up));
  const __m256i down = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.down));
  const uint64_t high = header_high(h);
  const uint8_t *q = src + (first >> 3);
  // Eight fields of w bits take w bytes.
  for (int k = 0; k < kFirst; k += 8) group(q + (k >> 3) * w, high, shuffle, up, down, d + k);
  for (int64_t k = kFirst; k < count; k += 16) {
    group(q + (k >> 3) * w, high, shuffle, up, down, d + k);
    group(q + (k >> 3) * w + w, high, shuffle, up, down, d + k + 8);
  }
  return count;
}

// What the step reads and writes past a block. The farthest load is of a
// 1-field block of width 32: its last first group's second half ends
// (kFirst / 8 - 1) * 32 + 16 + 16 bytes after the block's first field
// byte, and the block ends in the fourth byte or later. Of a 1-field block
// d receives kFirst elements.
template <int kFirst>
constexpr int64_t kAvx2Reach = (kFirst / 8 - 1) * 32 + 16 + 16 - 4;
template <int kFirst>
constexpr int64_t kAvx2Slack = kFirst - 1;
static_assert(kAvx2Reach<32> <= kCutReachBytes && kAvx2Slack<32> <= kCutSlack,
              "the AVX2 step stays inside the cutters' reach and slack");

template <int kFirst>
struct Avx2Step {
  __attribute__((always_inline)) static int64_t block(const uint8_t *src, uint64_t &p, int32_t *d) {
    return cut_block_avx2<kFirst>(src, p, d);
  }
};

// The serial rows' cut takes 16 fields of each block first, the lane rows'
// 32: there blocks of 17 to 32 fields, common in realistic frames, take no
// branch on their count; in the serial rows (readings at the wrap, blocks
// of a field or two) the second 16 are work more.
using RowCut = RowCutBy<Avx2Step<16>>;
using RowCutLanes = RowCutBy<Avx2Step<32>>;

}  // namespace
}  // namespace qolvan_detail

#endif
