// The length walk over runs of blocks of one or two fields, by rings of
// lengths worked out ahead for every bit of the stream (out of the pairs of
// short_rings.h): at a header where the ring gives the length of four such
// blocks, or of two, the step past them is a byte load and an add, where
// the plain step is a word load, a shift and the width and count out of
// the header (a dozen cycles a block on the walk's serial chain). Any other
// block takes the plain step. Chosen where the CPU has AVX-512 with VBMI
// and prefers 512-bit vectors, as the VBMI cutter is.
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

using vbmi_short::kAheadBits;
using vbmi_short::kRingBits;
using vbmi_short::kWindowBits;

// The walk's rings: the length of the blocks a step takes from each
// position, four where the block there and the three after it all have one
// or two fields (the second pair starting less than 128 positions past the
// first's group), else two where it and the block after it have (a pair of
// short_rings.h), else 0; and their fields.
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

// The most the walk's windows reach past the byte its block at bit a starts
// in: made at most kAheadBits past it (vbmi_short::make_windows), each
// loading 88 bytes from its first.
constexpr int64_t kShortReach = int64_t(kAheadBits / 8) + int64_t(kWindowBits / 8) + 24;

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
// first `bytes` bytes of the stream, while every window it makes (kShortReach
// past its block) stays below them: up to four short blocks a step by the
// rings, other blocks by the plain step. Returns true where it stopped
// because the other blocks came to hold too many of its pixels, or, where
// kBesidePieces, because the bits walked came to be more than
// kPiecesStepBits a step and kSampleBits; false where the image or the
// bytes end.
template <bool kBesidePieces>
bool short_runs(const uint8_t *src, int64_t bytes, uint64_t &pos, int64_t &left) {
  if (bytes < kShortReach) return false;
  const uint64_t end = uint64_t(bytes - kShortReach + 1) * 8;  // a below: a window stays inside
  WalkRings r;
  uint64_t made = 0;  // no window made yet
  // A window's bytes are one cache line: each asks for the line
  // kPrefetchBytes ahead of the block it is made for, as the plain walk
  // does (a window lies at most kAheadBits past it), never past the bytes.
  const uint64_t last = uint64_t(bytes) - 1;
  auto fill = [&](uint64_t at) {
    const uint64_t ahead = (at >> 3) + (kPrefetchBytes - kAheadBits / 8);
    __builtin_prefetch(src + (ahead < last ? ahead : last));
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
    vbmi_short::make_windows(a, made, fill);
    // Steps by the rings while the windows made stay kAheadBits ahead and
    // 8 pixels or more are to come: a byte load and an add on the chain,
    // each branch taken the same way nearly every time.
    const uint64_t stop = made - kAheadBits < end ? made - kAheadBits : end;  // above a
    while (a < stop && l >= 8) {
      const uint64_t at = a & (kRingBits - 1);
      const unsigned step = r.step[at], pixels = r.pixels[at];
      if (step == 0) break;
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

}  // namespace

bool walk_short_runs_vbmi(const uint8_t *cmpr, int64_t bytes, uint64_t &pos, int64_t &left) {
  if (bytes < kShortReach || (pos >> 3) + kShortReach > uint64_t(bytes)) return false;
  // A stream that opens with a longer block is left to the pieces at once.
  if ((header_word(cmpr, pos) & 6) != 0) return true;
  return short_runs<true>(cmpr, bytes, pos, left);
}

int64_t walk_single_vbmi(const uint8_t *cmpr, int64_t n, int64_t bytes, uint64_t pos,
                         int64_t left) {
  if (bytes >= kShortReach) {
    // The plain step up to the next short block (at first, and for a while
    // after longer blocks stopped a run), where a run is tried.
    const uint64_t word_end = uint64_t(bytes - 8) * 8;  // a header at or below loads inside
    const uint64_t last = uint64_t(bytes) - 1;
    for (int64_t least = 0;; least = kLongSteps) {
      int64_t k = 0;
      while (left >= 128 && pos <= word_end &&
             (k < least || (header_word(cmpr, pos) & 6) != 0)) {
        far_step(cmpr, last, pos, left);
        ++k;
      }
      if (left < 128 || pos > word_end || !short_runs<false>(cmpr, bytes, pos, left)) break;
    }
  }
  return stream_bytes_from(cmpr, n, pos, left);
}

}  // namespace qolvan_detail

QOLVAN_TARGET_END
#undef QOLVAN_IN_TARGET_REGION

#endif
