// The rings of short-block lengths: every bit position of the stream ahead
// given, beforehand and by AVX-512 vectors with VBMI's byte permutes, the
// length of the block of one or two fields that would start there and of it
// and the block after it, so that a chain over runs of such blocks is a
// byte load and an add every two blocks. The VBMI cutter's runs of short
// blocks (cut_vbmi.h) and the VBMI walk (walk_vbmi.cpp) step by them.
// Included inside a target region with AVX-512 and VBMI.
#ifndef QOLVAN_X86_SHORT_RINGS_H
#define QOLVAN_X86_SHORT_RINGS_H

#ifndef QOLVAN_IN_TARGET_REGION
#error "built inside a target region"
#endif

#include <immintrin.h>

#include <cstdint>

#include "stream/format.h"

namespace qolvan_detail {
namespace {
namespace vbmi_short {

// The lengths of a block of one or two fields, in bits, header included,
// by header (0 for more fields); and for such a block the shifts that cut
// its fields out of a word that holds it from its header on: left by
// `first` (or `second`) to bring the field's top kept bit (its 16th, or
// its last) to bit 63, then right by `down`, arithmetic. A block of width
// 0 takes bit 5, the top bit of its width code, 0: so its fields are 0.
struct alignas(64) Table {
  uint8_t len[64];
  uint8_t first[64], second[64], down[64];
  uint32_t shifts[64];  // first | second << 8 | down << 16
};
constexpr Table make_table() {
  Table t{};
  for (unsigned h = 0; h < 64; ++h) {
    const unsigned w = kWidth[h >> 3], kept = w < 16 ? w : 16;
    t.len[h] = uint8_t((h & 6) ? 0 : kHeaderBits + (w << (h & 7)));
    const unsigned first = 64 - kHeaderBits - kept, second = first - w;
    const unsigned down = w == 0 ? 63 : 64 - kept;
    t.first[h] = uint8_t(first);
    t.second[h] = uint8_t(second);
    t.down[h] = uint8_t(down);
    t.shifts[h] = first | second << 8 | down << 16;
  }
  return t;
}
alignas(64) inline constexpr Table kTable = make_table();

// Rings of the lengths at kRingBits bit positions of the stream, made a
// window (kWindowBits positions, 64 bytes, a quarter of a ring) at a time:
// `one`, the length of the block that would start at each position (0 for
// a block of more than two fields), and `two`, that of it and the block
// after it, both of one or two fields (0 where either is not, or the second
// starts 128 or more positions past the start of the first's group of 64).
constexpr uint64_t kRingBits = 2048, kWindowBits = 512;
struct alignas(64) Rings {
  uint8_t one[kRingBits];
  uint8_t two[kRingBits];
  uint8_t pixels[kRingBits];  // the fields of the two blocks of `two`
};

// The arrangement of 16 loaded bytes so that 64-bit element i holds the
// bytes from byte i on, the shifts that take byte j of element i from bit
// j of it (then byte 8i + j of the result is the header that would start at
// bit 8i + j of the 8 bytes), and the bytes' own indices.
struct alignas(64) Arrange {
  uint8_t from[64];
  uint8_t shift[64];
  uint8_t index[64];
};
constexpr Arrange make_arrange() {
  Arrange a{};
  for (unsigned i = 0; i < 8; ++i)
    for (unsigned j = 0; j < 8; ++j) {
      a.from[8 * i + j] = uint8_t(i + j);
      a.shift[8 * i + j] = uint8_t(j);
      a.index[8 * i + j] = uint8_t(8 * i + j);
    }
  return a;
}
alignas(64) inline constexpr Arrange kArrange = make_arrange();

// The lengths of the blocks at the 64 bit positions of the 8 bytes from q
// on: one 16-byte load.
__attribute__((always_inline)) inline __m512i lengths_at(const uint8_t *q, __m512i from,
                                                         __m512i shift, __m512i len,
                                                         __m512i &heads) {
  const __m512i bytes = _mm512_maskz_loadu_epi8(0xFFFF, q);
  const __m512i words = _mm512_maskz_permutexvar_epi8(~__mmask64(0), from, bytes);
  heads = _mm512_maskz_multishift_epi64_epi8(~__mmask64(0), shift, words);
  return _mm512_maskz_permutexvar_epi8(~__mmask64(0), heads, len);
}

// The pairs that start at the 64 positions of a group, out of the lengths
// and heads there (lengths_at) and at the next group's: the length of each
// pair, the block there and the block after it, both of one or two fields
// (0 where either is not, or the second starts 128 or more positions past
// the group's first), and their fields.
struct Pairs {
  __m512i two, pixels;
};
__attribute__((always_inline)) inline Pairs pairs_of(__m512i here, __m512i heads, __m512i next,
                                                     __m512i heads_next, __m512i index) {
  const __m512i none = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi8(1);
  // The block after the one at each position: at position + length, of
  // this group or the next where below 128. Where the block at a position
  // has more fields (length 0), that is the position itself, whose length
  // is 0 too: no pair.
  const __m512i to = _mm512_maskz_add_epi8(~__mmask64(0), index, here);
  const __m512i after = _mm512_maskz_permutex2var_epi8(~__mmask64(0), here, to, next);
  const __mmask64 pair = _mm512_cmpneq_epi8_mask(after, none) &
                         _mm512_cmplt_epu8_mask(to, _mm512_set1_epi8(int8_t(-128)));
  // Their fields: 2, and the low bits of both count codes.
  const __m512i second = _mm512_maskz_permutex2var_epi8(~__mmask64(0), heads, to, heads_next);
  const __m512i low = _mm512_maskz_add_epi8(~__mmask64(0), _mm512_and_si512(heads, one),
                                            _mm512_and_si512(second, one));
  return {_mm512_maskz_add_epi8(pair, here, after),
          _mm512_maskz_add_epi8(pair, low, _mm512_set1_epi8(2))};
}

// The window of the rings at stream bit `at` (a multiple of kWindowBits):
// the lengths of its positions and of the 64 after them, by 16-byte loads
// from each 8 of its bytes and the 8 after them on, so its last load ends
// 80 bytes past its first byte.
__attribute__((always_inline)) inline void fill_window(const uint8_t *src, uint64_t at,
                                                       Rings &r) {
  const __m512i from = _mm512_load_si512(kArrange.from);
  const __m512i shift = _mm512_load_si512(kArrange.shift);
  const __m512i index = _mm512_load_si512(kArrange.index);
  const __m512i len = _mm512_maskz_loadu_epi8(~__mmask64(0), kTable.len);
  __m512i heads;
  __m512i here = lengths_at(src + (at >> 3), from, shift, len, heads);
  for (uint64_t g = 0; g < kWindowBits; g += 64) {
    __m512i heads_next;
    const __m512i next = lengths_at(src + ((at + g) >> 3) + 8, from, shift, len, heads_next);
    const Pairs p = pairs_of(here, heads, next, heads_next, index);
    const uint64_t slot = (at + g) & (kRingBits - 1);
    _mm512_store_si512(r.one + slot, here);
    _mm512_store_si512(r.two + slot, p.two);
    _mm512_store_si512(r.pixels + slot, p.pixels);
    here = next;
    heads = heads_next;
  }
}

// The most the windows a chain makes reach past the byte its block at bit
// p starts in: a window is made at that block where p lies less than
// kAheadBits before its first bit (the window of p itself, and then the
// next one too where p lies that close to its end), so its loads end before
// byte p / 8 + kAheadBits / 8 + 80. A step reads the rings at its first
// block only (a window holds the lengths of the pairs that start in it); a
// step that lands past the windows made makes them anew from there, which a
// window made that far ahead spares.
constexpr uint64_t kAheadBits = 256;
constexpr int64_t kShortReach = int64_t(kAheadBits / 8) + int64_t(kWindowBits / 8) + 16;

// Makes the windows a block at bit a needs (see kAheadBits): `made` is the
// first bit whose window is not made yet, and the windows from a's on
// before it are.
// By fill(at), which makes the window at bit at; `ahead` bits ahead of a.
template <uint64_t ahead = kAheadBits, class Fill>
__attribute__((always_inline)) inline void make_windows(uint64_t a, uint64_t &made, Fill &&fill) {
  if (a + ahead < made) return;
  if (a >= made) {
    made = a & ~(kWindowBits - 1);
    fill(made);
    made += kWindowBits;
    if (a + ahead < made) return;
  }
  fill(made);
  made += kWindowBits;
}
__attribute__((always_inline)) inline void make_windows(const uint8_t *src, uint64_t a,
                                                        Rings &r, uint64_t &made) {
  make_windows(a, made, [&](uint64_t at) { fill_window(src, at, r); });
}

}  // namespace vbmi_short
}  // namespace
}  // namespace qolvan_detail

#endif
