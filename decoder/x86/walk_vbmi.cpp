// The length walk over runs of short blocks, by rings of lengths worked out
// ahead for every bit of the stream: at a header where the ring gives the
// length of the next blocks, the step past them is a byte load and an add,
// where the plain step is a word load, a shift and the width and count out
// of the header (a dozen cycles a block on the walk's serial chain). Runs
// of blocks of one or two fields step by four of them, or two (out of the
// pairs of short_rings.h); other runs by two blocks of up to kStepBits bits
// each, of any count, or one. Any other block takes the plain step. Chosen
// where the CPU has AVX-512 with VBMI and prefers 512-bit vectors, as the
// VBMI cutter is.
#include "x86/target.h"

#ifdef QOLVAN_X86

#include <immintrin.h>

#include <cstdint>

#include "bounds.h"
#include "stream/format.h"
#include "walk/walk.h"

#define QOLVAN_IN_TARGET_REGION
QOLVAN_TARGET_BEGIN(QOLVAN_ISA_AVX512)

#include "walk/steps.h"
#include "x86/short_rings.h"

namespace qolvan_detail {

namespace {

using vbmi_short::kRingBits;
using vbmi_short::kWindowBits;

// The walk's rings: the length of the blocks a step takes from each
// position, four where the block there and the three after it all have one
// or two fields (the second pair starting less than 128 positions past the
// first's group), else two where it and the block after it have (a pair of
// short_rings.h), else 0; and their fields. Or, for runs of blocks of any
// count, two blocks or one (fill_pair_window).
struct alignas(64) WalkRings {
  uint8_t step[kRingBits], pixels[kRingBits];
};

// Four blocks fit a byte's length: a first pair that ends less than 128
// positions past its group's first, and any pair after it.
constexpr bool four_fit_a_byte() {
  unsigned below = 0, most = 0;
  for (unsigned a = 0; a < 64; ++a)
    for (unsigned b = 0; b < 64; ++b) {
      const unsigned two = vbmi_short::kTable.len[a] + vbmi_short::kTable.len[b];
      if (vbmi_short::kTable.len[a] == 0 || vbmi_short::kTable.len[b] == 0) continue;
      if (two < 128 && two > below) below = two;
      if (two > most) most = two;
    }
  return below + most < 256;
}
static_assert(four_fit_a_byte(), "a step of four blocks fits the rings' bytes");

// The window at stream bit `at` (a multiple of kWindowBits): as
// vbmi_short::fill_window, with the pairs of the group after each, so its
// last load ends 88 bytes past its first byte.
__attribute__((always_inline)) inline void fill_walk_window(const uint8_t *src, uint64_t at,
                                                            WalkRings &r) {
  using namespace vbmi_short;
  const __m512i from = _mm512_load_si512(kArrange.from);
  const __m512i shift = _mm512_load_si512(kArrange.shift);
  const __m512i index = _mm512_load_si512(kArrange.index);
  const __m512i len = _mm512_maskz_loadu_epi8(~__mmask64(0), kTable.len);
  const uint8_t *q = src + (at >> 3);
  __m512i heads, heads_next;
  const __m512i here = lengths_at(q, from, shift, len, heads);
  __m512i next = lengths_at(q + 8, from, shift, len, heads_next);
  Pairs pairs = pairs_of(here, heads, next, heads_next, index);
  for (uint64_t g = 0; g < kWindowBits; g += 64) {
    __m512i heads_after;
    const __m512i after = lengths_at(q + g / 8 + 16, from, shift, len, heads_after);
    const Pairs later = pairs_of(next, heads_next, after, heads_after, index);
    // The pair after the one at each position: at position + its length,
    // of this group or the next where below 128 (else taken as none).
    // Added to the pair, or to none, it gives the step: four blocks, else
    // two (a pair and none), else 0 (none and what lies at the position
    // itself, none too).
    const __m512i to = _mm512_maskz_add_epi8(~__mmask64(0), index, pairs.two);
    const __mmask64 near = ~_mm512_movepi8_mask(to);
    const __m512i second = _mm512_maskz_permutex2var_epi8(near, pairs.two, to, later.two);
    const __m512i second_pixels =
        _mm512_maskz_permutex2var_epi8(near, pairs.pixels, to, later.pixels);
    const uint64_t slot = (at + g) & (kRingBits - 1);
    _mm512_store_si512(r.step + slot, _mm512_maskz_add_epi8(~__mmask64(0), pairs.two, second));
    _mm512_store_si512(r.pixels + slot,
                       _mm512_maskz_add_epi8(~__mmask64(0), pairs.pixels, second_pixels));
    next = after;
    heads_next = heads_after;
    pairs = later;
  }
}

// The walk's blocks: those of kStepBits bits or fewer, header included,
// whatever their count, are stepped over by the rings. Their lengths by
// header (0 for a longer block), and their pixels (0 there too, so that a
// block added to a step where none is found adds nothing): 128 at most, a
// byte each.
constexpr unsigned kStepBits = 127;
struct alignas(64) StepTable {
  uint8_t len[64], pixels[64];
};
constexpr StepTable make_step_table() {
  StepTable t{};
  for (unsigned h = 0; h < 64; ++h) {
    const unsigned bits = kHeaderBits + (kWidth[h >> 3] << (h & 7));
    t.len[h] = uint8_t(bits <= kStepBits ? bits : 0);
    t.pixels[h] = uint8_t(bits <= kStepBits ? 1u << (h & 7) : 0);
  }
  return t;
}
alignas(64) inline constexpr StepTable kSteps = make_step_table();

// A block at the walk's runs' start, or at which one is taken up again.
__attribute__((always_inline)) inline bool ring_block(unsigned h) { return kSteps.len[h] != 0; }

// The lengths and pixels of the blocks at the 64 bit positions of the 8
// bytes from q on: one 16-byte load.
struct Blocks {
  __m512i len, pixels;
};
__attribute__((always_inline)) inline Blocks blocks_at(const uint8_t *q, __m512i from,
                                                       __m512i shift, __m512i len,
                                                       __m512i pixels) {
  const __m512i bytes = _mm512_maskz_loadu_epi8(0xFFFF, q);
  const __m512i words = _mm512_maskz_permutexvar_epi8(~__mmask64(0), from, bytes);
  const __m512i heads = _mm512_maskz_multishift_epi64_epi8(~__mmask64(0), shift, words);
  return {_mm512_maskz_permutexvar_epi8(~__mmask64(0), heads, len),
          _mm512_maskz_permutexvar_epi8(~__mmask64(0), heads, pixels)};
}

// vpternlog's immediate for f of three bits (a, b, c): bit 4a + 2b + c.
template <class F>
constexpr int ternary(F f) {
  int imm = 0;
  for (int i = 0; i < 8; ++i) imm |= (f((i >> 2) & 1, (i >> 1) & 1, i & 1) & 1) << i;
  return imm;
}
// The carry out of a byte's top bit, in the top bit, of a + b = s.
constexpr int kCarry = ternary([](int a, int b, int s) { return (a & b) | ((a | b) & ~s); });
constexpr int kOr = ternary([](int a, int b, int c) { return a | b | c; });
constexpr int kSelect = ternary([](int m, int x, int y) { return m ? x : y; });

// Adds to the blocks at a group's 64 positions (`here`) the blocks after
// them, of this group (`here`) or the next (`next`), where those start less
// than 128 positions past the group's first and the pixels of both fit a
// byte (their lengths do: 127 bits each at most); elsewhere adds none.
// Where a block is longer (0) the block after it is read at its own
// position, 0 too. Without masks (a compare into a mask and the masked
// add took several times as long a window), by the top bits: the block
// after starts that near where neither the first's length nor the sum of
// it and the position's index (below 64) has its top bit, and the pixels
// fit where their sum's carry out of it is 0; pshufb of a byte with its top
// bit set gives 0, of any other 0xFF here.
__attribute__((always_inline)) inline Blocks join(Blocks here, Blocks next, __m512i index) {
  const __m512i ones = _mm512_set1_epi8(-1);
  const __m512i to = _mm512_add_epi8(index, here.len);
  const __m512i len = _mm512_permutex2var_epi8(here.len, to, next.len);
  const __m512i pixels = _mm512_permutex2var_epi8(here.pixels, to, next.pixels);
  const __m512i len_sum = _mm512_add_epi8(here.len, len);
  const __m512i pixel_sum = _mm512_add_epi8(here.pixels, pixels);
  const __m512i pixel_carry = _mm512_ternarylogic_epi32(here.pixels, pixels, pixel_sum, kCarry);
  const __m512i far = _mm512_ternarylogic_epi32(pixel_carry, here.len, to, kOr);
  const __m512i fit = _mm512_shuffle_epi8(ones, far);
  return {_mm512_ternarylogic_epi32(fit, len_sum, here.len, kSelect),
          _mm512_ternarylogic_epi32(fit, pixel_sum, here.pixels, kSelect)};
}

// The window at stream bit `at` (a multiple of kWindowBits) of the rings of
// blocks of any count: the blocks of each group of 64 positions and of the
// next, by 16-byte loads from each 8 of its bytes on, so its last load ends
// 80 bytes past its first byte, and their pairs.
__attribute__((always_inline)) inline void fill_pair_window(const uint8_t *src, uint64_t at,
                                                            WalkRings &r) {
  using vbmi_short::kArrange;
  const __m512i from = _mm512_load_si512(kArrange.from);
  const __m512i shift = _mm512_load_si512(kArrange.shift);
  const __m512i index = _mm512_load_si512(kArrange.index);
  const __m512i len = _mm512_maskz_loadu_epi8(~__mmask64(0), kSteps.len);
  const __m512i pixels = _mm512_maskz_loadu_epi8(~__mmask64(0), kSteps.pixels);
  const uint8_t *q = src + (at >> 3);
  Blocks here = blocks_at(q, from, shift, len, pixels);
  for (uint64_t g = 0; g < kWindowBits; g += 64) {
    const Blocks next = blocks_at(q + g / 8 + 8, from, shift, len, pixels);
    const Blocks steps = join(here, next, index);
    const uint64_t slot = (at + g) & (kRingBits - 1);
    _mm512_store_si512(r.step + slot, steps.len);
    _mm512_store_si512(r.pixels + slot, steps.pixels);
    here = next;
  }
}

// The windows of a walk by the rings are made kAheadBits ahead of its block
// (make_windows): the steps of runs of one- and two-field blocks, up to 248
// bits, are made as the cutter's (vbmi_short::kAheadBits); those of other
// runs, up to 254 bits and taking far fewer steps a window, further ahead,
// so that the chain does not wait on a window made a step or two before.
template <bool kAny>
constexpr uint64_t kAheadBits = kAny ? 1024 : vbmi_short::kAheadBits;
static_assert(kAheadBits<true> + 2 * kWindowBits <= kRingBits, "the windows ahead fit the ring");

// The most the walk's windows reach past the byte its block at bit a starts
// in: made at most kAheadBits past it, each loading 88 bytes from its first
// (those of pairs of any count 80).
template <bool kAny>
constexpr int64_t kShortReach = int64_t(kAheadBits<kAny> / 8) + int64_t(kWindowBits / 8) + 24;

// Makes the windows a block at bit a needs: as vbmi_short::make_windows,
// kAheadBits<kAny> ahead.
template <bool kAny, class Fill>
__attribute__((always_inline)) inline void make_windows(uint64_t a, uint64_t &made, Fill &&fill) {
  vbmi_short::make_windows<kAheadBits<kAny>>(a, made, fill);
}

// The plain step from the true header at bit a, its word load inside the
// stream, with 128 pixels or more to come (so the block's count is whole).
__attribute__((always_inline)) inline void block_step(const uint8_t *src, uint64_t &a,
                                                      int64_t &l) {
  const uint64_t h = header_word(src, a);
  a += kHeaderBits + (header_width(h) << (h & 7));
  l -= int64_t(1) << (h & 7);
}

// Blocks left to the plain step before a run is tried again. A run ends
// where the blocks it walks by the plain step come to hold more than half
// of the pixels it walked (and kLongSlack): past that share, the windows of
// lengths that such blocks skip cost more than the steps by the rings
// gain.
constexpr int64_t kLongSteps = 256;
constexpr int64_t kLongSlack = 64;

// Where the walk in pieces could go on instead (long streams), a run goes
// on only while its steps by the rings take kPiecesStepBits bits or fewer
// each on average, over its first kSampleBits and from then on: the rings
// cost about the same for every bit walked (and a little for every step),
// the pieces for every block, and the pieces are the faster from about
// that many bits every four blocks on (two-field blocks of 4 bits, say).
constexpr uint64_t kPiecesStepBits = 48;
constexpr uint64_t kSampleBits = 8 * kWindowBits;

// The walk from the true header at bit a, with l pixels to come, over the
// first `bytes` bytes of the stream, while every window it makes
// (kShortReach past its block) stays below them: by the rings, up to four
// blocks of one or two fields a step, or where kAny up to two blocks of
// kStepBits bits or fewer; other blocks by the plain step. Returns true
// where it stopped because the other blocks came to hold too many of its
// pixels, or, where kBesidePieces, because the bits walked came to be more
// than kPiecesStepBits a step and kSampleBits; false where the image or the
// bytes end.
template <bool kBesidePieces, bool kAny>
bool short_runs(const uint8_t *src, int64_t bytes, uint64_t &pos, int64_t &left) {
  constexpr int64_t reach = kShortReach<kAny>;
  constexpr uint64_t ahead_bits = kAheadBits<kAny>;
  if (bytes < reach) return false;
  const uint64_t end = uint64_t(bytes - reach + 1) * 8;  // a below: a window stays inside
  WalkRings r;
  uint64_t made = 0;  // no window made yet
  // A window's bytes are one cache line: each asks for the line
  // kPrefetchBytes ahead of the block it is made for, as the plain walk
  // does (a window lies at most ahead_bits past it), never past the bytes.
  const uint64_t last = uint64_t(bytes) - 1;
  auto fill = [&](uint64_t at) {
    const uint64_t ahead = (at >> 3) + (kPrefetchBytes - ahead_bits / 8);
    __builtin_prefetch(src + (ahead < last ? ahead : last));
    if (kAny)
      fill_pair_window(src, at, r);
    else
      fill_walk_window(src, at, r);
  };
  // In locals: the rings' byte stores could alias pos and left, which would
  // then go through memory on every step.
  uint64_t a = pos;
  int64_t l = left;
  const uint64_t start = a;
  const int64_t first = l;
  int64_t steps = 0, others = 0;  // steps by the rings, and pixels by the plain step
  bool stopped = false;
  while (a < end) {
    if (kBesidePieces && a - start > kPiecesStepBits * uint64_t(steps) + kSampleBits) {
      stopped = true;
      break;
    }
    make_windows<kAny>(a, made, fill);
    // Steps by the rings while the windows made stay ahead_bits ahead and
    // the step's pixels are to come (8 or more where steps take 8 at most):
    // a byte load and an add on the chain, each branch taken the same way
    // nearly every time.
    const uint64_t stop = made - ahead_bits < end ? made - ahead_bits : end;  // above a
    while (a < stop && (kAny || l >= 8)) {
      const uint64_t at = a & (kRingBits - 1);
      const unsigned step = r.step[at];
      const int64_t pixels = r.pixels[at];
      if (step == 0 || (kAny && pixels > l)) break;
      a += step;
      l -= pixels;
      ++steps;
    }
    if (a >= stop) continue;
    if (l < 128) break;  // near the image's end, for the exact tail
    const int64_t before = l;
    block_step(src, a, l);
    others += before - l;
    if (2 * others > first - l + kLongSlack) {
      stopped = true;
      break;
    }
  }
  pos = a;
  left = l;
  return stopped;
}

// A block of one or two fields.
__attribute__((always_inline)) inline bool one_or_two(unsigned h) { return (h & 6) == 0; }

}  // namespace

bool walk_short_runs_vbmi(const uint8_t *cmpr, int64_t bytes, uint64_t &pos, int64_t &left) {
  constexpr int64_t reach = kShortReach<false>;
  if (bytes < reach || (pos >> 3) + reach > uint64_t(bytes)) return false;
  // A stream that opens with a longer block is left to the pieces at once.
  if (!one_or_two(header_word(cmpr, pos))) return true;
  return short_runs<true, false>(cmpr, bytes, pos, left);
}

int64_t walk_single_vbmi(const uint8_t *cmpr, int64_t n, int64_t bytes, uint64_t pos,
                         int64_t left) {
  if (bytes >= kShortReach<false>) {
    // The plain step up to the next block a run can start at (at first,
    // and for a while after longer blocks stopped a run), where a run is
    // tried: by fours of one- and two-field blocks where it starts at one,
    // until longer blocks stop such a run; from then on, and where it
    // starts at another block, by pairs of any count.
    const uint64_t word_end = uint64_t(bytes - 8) * 8;  // a header at or below loads inside
    const uint64_t last = uint64_t(bytes) - 1;
    bool any = false;
    for (int64_t least = 0;;) {
      int64_t k = 0;
      while (left >= 128 && pos <= word_end && (k < least || !ring_block(header_word(cmpr, pos)))) {
        far_step(cmpr, last, pos, left);
        ++k;
      }
      if (left < 128 || pos > word_end) break;
      const bool pairs = any || !one_or_two(header_word(cmpr, pos));
      if (!(pairs ? short_runs<false, true>(cmpr, bytes, pos, left)
                  : short_runs<false, false>(cmpr, bytes, pos, left)))
        break;
      least = pairs ? kLongSteps : 0;
      any = true;
    }
  }
  return stream_bytes_from(cmpr, n, pos, left);
}

}  // namespace qolvan_detail

QOLVAN_TARGET_END
#undef QOLVAN_IN_TARGET_REGION

#endif
