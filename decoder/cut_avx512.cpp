// The AVX-512 field cutter (F and BW): sixteen fields a step.
//
// As the AVX2 cutter, with a 64-byte register: sixteen fields of w bits take
// 2w bytes, so one table entry per (width code, offset 0..7 of the first
// field) serves every group of a block. Without byte permutes across the
// register (AVX-512 VBMI, which not every CPU here has), the group's bytes
// reach the four 16-byte quarters in two moves:
//  - one 64-byte load, then a dword permute gives quarter L (fields 4L ..
//    4L + 3) the 16 bytes from dword floor(L * w / 8) on;
//  - a byte shuffle within each quarter puts into 32-bit lane k the 4 bytes
//    from the one that holds field k's first bit on;
//  - a shift left then an arithmetic shift right keep the field's low
//    min(w, 16) bits, sign-extended (see cut_avx2.cpp).
#include "fields.h"

#ifdef QOLVAN_CUT_AVX512

#include <immintrin.h>

#include <cstring>

namespace qolvan_detail {

namespace {

constexpr unsigned kWidthOf[8] = {0, 4, 5, 6, 7, 8, 16, 32};

struct alignas(64) Step {
  uint32_t quarters[16];  // the dword permute
  uint8_t shuffle[64];
  uint32_t up[16];
  uint32_t down[16];
};

struct Steps {
  Step at[64];  // [width code * 8 + offset of the first field]
};

constexpr Steps make_steps() {
  Steps t{};
  for (unsigned wc = 0; wc < 8; ++wc) {
    const unsigned w = kWidthOf[wc], kept = w < 16 ? w : 16;
    for (unsigned off = 0; off < 8; ++off) {
      Step &s = t.at[wc * 8 + off];
      for (unsigned quarter = 0; quarter < 4; ++quarter) {
        const unsigned dword = quarter * w / 8;
        for (unsigned j = 0; j < 4; ++j) {
          s.quarters[4 * quarter + j] = dword + j;
          const unsigned k = 4 * quarter + j, bit = off + k * w, from = (bit >> 3) - 4 * dword;
          for (unsigned b = 0; b < 4; ++b)
            s.shuffle[4 * k + b] = uint8_t(w == 0 ? 0x80 : from + b);
          s.up[k] = w == 0 ? 0 : 32 - kept - (bit & 7);
          s.down[k] = w == 0 ? 0 : 32 - kept;
        }
      }
    }
  }
  return t;
}

constexpr Steps kSteps = make_steps();

// Every shuffle index stays inside its quarter.
constexpr bool shuffles_in_quarters() {
  for (const Step &s : kSteps.at)
    for (uint8_t b : s.shuffle)
      if (b != 0x80 && b > 15) return false;
  return true;
}
static_assert(shuffles_in_quarters(), "a quarter's fields fit its 16 bytes");

inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t header_width(uint64_t h) {
  return (0x2010080706050400ull >> (h & 0x38)) & 0xFF;
}

// Sixteen fields from q on into d[0..16).
__attribute__((target("avx512f,avx512bw,bmi2"), always_inline)) inline void group(
    const uint8_t *q, __m512i quarters, __m512i shuffle, __m512i up, __m512i down, int32_t *d) {
  // The zero-masked forms with every lane selected are the plain
  // instructions; some compilers warn of the unmasked ones' undefined
  // pass-through operand.
  constexpr __mmask16 all = 0xFFFF;
  __m512i v = _mm512_loadu_si512(q);
  v = _mm512_maskz_permutexvar_epi32(all, quarters, v);
  v = _mm512_shuffle_epi8(v, shuffle);
  v = _mm512_maskz_srav_epi32(all, _mm512_maskz_sllv_epi32(all, v, up), down);
  _mm512_storeu_si512(d, v);
}

}  // namespace

// The first two groups of a block (32 fields) are cut whatever its count, as
// in the AVX2 cutter: the same reach (a 1-field block of width 32: 124 bytes
// past its end) and at most 31 elements written past a block.
__attribute__((target("avx512f,avx512bw,bmi2"))) int64_t cut_avx512(const uint8_t *src,
                                                                     uint64_t &pos, int32_t *d,
                                                                     int64_t want) {
  uint64_t p = pos;
  int64_t got = 0;
  do {
    const uint64_t h = (load_le64(src + (p >> 3)) >> (p & 7)) & 63;
    const uint64_t first = p + 6, w = header_width(h);
    const int64_t count = int64_t(1) << (h & 7);
    p = first + (w << (h & 7));
    int32_t *out = d + got;
    if (h == 7) {  // 128 fields of width 0
      const __m512i zero = _mm512_setzero_si512();
      for (int k = 0; k < 128; k += 16) _mm512_storeu_si512(out + k, zero);
      got += 128;
      continue;
    }
    const Step &s = kSteps.at[(h & 0x38) | (first & 7)];
    const __m512i quarters = _mm512_load_si512(s.quarters);
    const __m512i shuffle = _mm512_load_si512(s.shuffle);
    const __m512i up = _mm512_load_si512(s.up);
    const __m512i down = _mm512_load_si512(s.down);
    const uint8_t *q = src + (first >> 3);
    for (int64_t k = 0;;) {
      group(q, quarters, shuffle, up, down, out + k);
      group(q + 2 * w, quarters, shuffle, up, down, out + k + 16);
      k += 32;
      if (k >= count) break;
      q += 4 * w;
    }
    got += count;
  } while (got < want);
  pos = p;
  return got;
}

}  // namespace qolvan_detail

#endif
