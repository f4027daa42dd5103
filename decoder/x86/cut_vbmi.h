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
#include "x86/short_rings.h"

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

// Runs of short blocks. Where a run of blocks holds mostly one or two fields
// each, the chain from header to header (a word load at the header, then
// its width and count, a dozen cycles a block) bounds the cut. Here the
// chain steps by the rings of short_rings.h, a byte load and an add every
// two blocks; the fields of those blocks are cut off that chain, eight
// blocks at a time by vectors, and any longer block by cut_block_vbmi.
// Stretches of one header need no chain at all: their blocks lie at places
// known in advance.
namespace vbmi_short {

// A step of a stretch loads at the headers eight blocks of its first one's
// length would have, seven such blocks of at most 70 bits past its first.
constexpr int64_t kStretchReach = (7 * (kHeaderBits + 2 * 32) + 7) / 8 + 8;
static_assert(kStretchReach <= kCutReachBytes, "a stretch's loads stay inside the cutters' reach");
// A run's windows reach kShortReach past its block; beside them
// cut_block_vbmi's reach, and the word load at each block, whose bits hold
// its header and both fields.
static_assert(kShortReach <= kCutReachBytes && kVbmiReach <= kCutReachBytes,
              "a run of short blocks stays inside the cutters' reach");
static_assert(kHeaderBits + 32 + 16 <= 57, "a word load holds a short block's kept bits");

// The fields of the block of one or two fields whose header is at bit a
// into d[0] and d[1] (d[1] junk for one); returns its count.
__attribute__((always_inline)) inline int64_t short_block(const uint8_t *src, uint64_t a,
                                                          int32_t *d) {
  const uint64_t word = load_le64(src + (a >> 3)) >> (a & 7);
  const unsigned h = unsigned(word) & kHeaderMask;
  const uint32_t s = kTable.shifts[h];
  d[0] = int32_t(int64_t(word << (s & 63)) >> (s >> 16));
  d[1] = int32_t(int64_t(word << ((s >> 8) & 63)) >> (s >> 16));
  return 1 + (h & 1);
}

// The fields of the eight blocks of one or two fields whose headers are at
// the bits in q, in turn, into d on (16 elements written): returns their
// count. The words are gathered, and cut as short_block cuts them.
__attribute__((always_inline)) inline int64_t short_blocks8(const uint8_t *src, __m512i bits,
                                                            int32_t *d) {
  const __m512i at = _mm512_maskz_srli_epi64(0xFF, bits, 3);
  const __m512i word = _mm512_maskz_srlv_epi64(
      0xFF, _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xFF, at, src, 1),
      _mm512_and_si512(bits, _mm512_set1_epi64(7)));
  const __m512i low = _mm512_set1_epi64(0xFF);
  const __m512i h = _mm512_and_si512(word, _mm512_set1_epi64(kHeaderMask));
  auto table = [&](const uint8_t *t) {
    return _mm512_and_si512(
        _mm512_maskz_permutexvar_epi8(~__mmask64(0), h, _mm512_load_si512(t)), low);
  };
  const __m512i down = table(kTable.down);
  auto field = [&](const uint8_t *up) {
    return _mm512_maskz_srav_epi64(0xFF, _mm512_maskz_sllv_epi64(0xFF, word, table(up)), down);
  };
  const __m512i f1 = field(kTable.first), f2 = field(kTable.second);
  const __m512i both = _mm512_or_si512(_mm512_and_si512(f1, _mm512_set1_epi64(0xFFFFFFFF)),
                                       _mm512_maskz_slli_epi64(0xFF, f2, 32));
  const unsigned twos = _mm512_test_epi64_mask(h, _mm512_set1_epi64(1));
  const __mmask16 keep = __mmask16(0x5555u | _pdep_u32(twos, 0xAAAAu));
  _mm512_storeu_si512(d, _mm512_maskz_compress_epi32(keep, both));
  return 8 + __builtin_popcount(twos);
}


// Blocks from the header at bit p into d from d[got] on, until got >= want,
// or until the blocks of more than two fields have given more than half
// of the fields cut since the first: returns the new got, and p moves past
// the blocks cut. Two short blocks a step where `two` has them (while
// both fit before want): the chain from block to block is then a byte
// load and an add every two blocks.
__attribute__((always_inline)) inline int64_t run(const uint8_t *src, uint64_t &p, int32_t *d,
                                                  int64_t got, int64_t want) {
  Rings r;
  uint64_t made = 0;  // no window made yet
  uint64_t a = p;
  const int64_t from = got;
  int64_t longer = 0;  // fields of blocks of more than two
  auto long_block = [&] {
    const int64_t k = cut_block_vbmi(src, a, d + got);
    got += k;
    longer += k;
    return 2 * longer > got - from + 64;
  };
  // Stretches of one header (noise of one width, say) first: eight blocks
  // a step at places known in advance, the loads of their headers side by
  // side, while all eight are cut. The first header that differs ends them.
  while (got + 16 < want) {
    uint64_t word[8];
    word[0] = load_le64(src + (a >> 3)) >> (a & 7);
    const unsigned h = unsigned(word[0]) & kHeaderMask;
    if (h & 6) break;
    const uint64_t len = kTable.len[h];
    uint64_t differ = 0;
    for (int k = 1; k < 8; ++k) {
      const uint64_t at = a + uint64_t(k) * len;
      word[k] = load_le64(src + (at >> 3)) >> (at & 7);
      differ |= word[k] ^ h;
    }
    if (differ & kHeaderMask) break;
    const uint32_t s = kTable.shifts[h];
    const int64_t count = 1 + (h & 1);
    for (int k = 0; k < 8; ++k) {
      d[got + k * count] = int32_t(int64_t(word[k] << (s & 63)) >> (s >> 16));
      d[got + k * count + 1] = int32_t(int64_t(word[k] << ((s >> 8) & 63)) >> (s >> 16));
    }
    got += 8 * count;
    a += 8 * len;
  }
  // The pairs' blocks wait in q (n of them) and are cut eight at a time by
  // vectors, their fields from d[base] on; a single or longer block is cut
  // after those waiting.
  __m512i q = _mm512_setzero_si512();
  alignas(64) uint64_t rest[8];
  unsigned n = 0;
  int64_t base = got;
  auto flush = [&] {
    if (n == 8) {
      base += short_blocks8(src, q, d + base);
    } else if (n > 0) {
      _mm512_store_si512(rest, q);
      for (unsigned k = 0; k < n; ++k) base += short_block(src, rest[k], d + base);
    }
    n = 0;
  };
  while (got + 2 < want) {
    make_windows(src, a, r, made);
    const uint64_t at = a & (kRingBits - 1);
    const unsigned two = r.two[at], one = r.one[at];
    if (two != 0) {
      q = _mm512_mask_set1_epi64(q, __mmask8(1u << n), int64_t(a));
      q = _mm512_mask_set1_epi64(q, __mmask8(2u << n), int64_t(a + one));
      n += 2;
      got += r.pixels[at];
      a += two;
      if (n == 8) flush();
      continue;
    }
    flush();
    if (one != 0) {
      got += short_block(src, a, d + got);
      a += one;
    } else if (long_block()) {
      p = a;
      return got;
    }
    base = got;
  }
  flush();
  while (got < want) {
    make_windows(src, a, r, made);
    const unsigned one = r.one[a & (kRingBits - 1)];
    if (one != 0) {
      got += short_block(src, a, d + got);
      a += one;
    } else {
      long_block();
    }
  }
  p = a;
  return got;
}

}  // namespace vbmi_short

struct VbmiStep {
  __attribute__((always_inline)) static int64_t block(const uint8_t *src, uint64_t &p, int32_t *d) {
    return cut_block_vbmi(src, p, d);
  }
  // The blocks of a cut from d[got] on until got >= want, where they run
  // short (see vbmi_short): eight blocks by the step first, and where they
  // held 16 fields or fewer (short_blocks), by vbmi_short::run, which
  // leaves the rest to the step where longer blocks come to give half the
  // fields. Returns the new got; p moves past the blocks cut.
  static constexpr int64_t kShortFrom = 64;
  __attribute__((always_inline)) static int64_t short_runs(const uint8_t *src, uint64_t &p,
                                                           int32_t *d, int64_t got, int64_t want,
                                                           bool &short_blocks) {
    const int64_t first = got;
    for (int b = 0; b < 8 && got < want; ++b) got += cut_block_vbmi(src, p, d + got);
    short_blocks = got - first <= 16;
    if (!short_blocks || got >= want) return got;
    got = vbmi_short::run(src, p, d, got, want);
    return got;
  }
};

// The AVX-512 engine's cut of the next row's blocks, lanes and serial rows.
using RowCutVbmi = RowCutBy<VbmiStep>;

}  // namespace
}  // namespace qolvan_detail

#endif
