// The length walks. Every walk steps from header to header: a block of 2^c
// fields of width w takes 6 + w * 2^c bits, header included, so a walk is
// one serial chain of a load and a few shifts per block.
#include "walk/walk.h"

#include "bounds.h"
#include "stream/format.h"
#include "walk/pieces.h"
#include "walk/steps.h"
#include "x86/cpu.h"
#include "x86/target.h"

namespace qolvan_detail {

#ifdef QOLVAN_X86
// The walks in pieces by BMI2's shift (x86/walk_bmi2.cpp).
int64_t walk_in_pieces_bmi2(const uint8_t *cmpr, int64_t n, int64_t bytes, uint64_t from,
                            int64_t total_from, uint64_t base, bool fetch);
// The runs of short blocks by the rings of lengths (x86/walk_vbmi.cpp): from
// the true header at bit pos, with `left` pixels to come, inside the first
// `bytes` bytes (at most n, at most the most the image can need). The runs
// alone, true where longer blocks came to stop them (pos and left then at
// the header they stopped at), false where the image or the bytes end; or
// the whole walk from there, in one chain, to the result of
// stream_bytes_from.
bool walk_short_runs_vbmi(const uint8_t *cmpr, int64_t bytes, uint64_t &pos, int64_t &left);
int64_t walk_single_vbmi(const uint8_t *cmpr, int64_t n, int64_t bytes, uint64_t pos,
                         int64_t left);
#endif

namespace {

// Stretches of one header (noise of one width, flat images): from a true
// header, the blocks after it that hold the same header are checked side by
// side, as where they all hold it their places are known in advance: each
// check is a load at a place known beforehand, so the checks do not wait on
// each other as the steps of the walk do. A check that fails is at a true
// header too (the blocks before it held the one header), and the walk goes
// on from there. So every load is at a true header, as in the far loop,
// under the far loop's bounds at that header. Where a stretch turns out
// shorter than kLongRun, the stream no longer runs in stretches here (each
// check that fails costs a mispredicted branch), and far_runs returns.
constexpr int64_t kLongRun = 8;
// Each check asks for the header kRunFetchBlocks blocks on (at most the
// last it may check): the walk comes right after whatever the caller did
// last, which has mostly left the stream out of the core's caches.
constexpr int64_t kRunFetchBlocks = 128;

// From the true header at pos, with `left` pixels to come (n >= 8).
void far_runs(const uint8_t *cmpr, int64_t n, uint64_t &pos, int64_t &left) {
  const uint64_t word_end = (uint64_t(n) - 8) * 8;  // a header at or below loads inside
  while (left >= kWalkFarPixels && pos <= word_end) {
    const unsigned h = header_word(cmpr, pos);
    const uint64_t bits = kHeaderBits + (header_width(h) << (h & 7));
    const int64_t count = int64_t(1) << (h & 7);
    // Blocks 1 .. most after this one keep the far loop's bounds.
    const int64_t by_pixels = (left - kWalkFarPixels) / count;
    const int64_t by_bytes = int64_t((word_end - pos) / bits);
    const int64_t most = by_pixels < by_bytes ? by_pixels : by_bytes;
    int64_t same = 1;
    while (same <= most) {
      const int64_t ahead = same + kRunFetchBlocks < most ? same + kRunFetchBlocks : most;
      __builtin_prefetch(cmpr + ((pos + uint64_t(ahead) * bits) >> 3));
      if (header_word(cmpr, pos + uint64_t(same) * bits) != h) break;
      ++same;
    }
    pos += uint64_t(same) * bits;
    left -= same * count;
    if (same < kLongRun && same <= most) return;
  }
}

// Whether the stream goes on from the true header at pos, with `left`
// pixels to come, by kRunProbe blocks of one header, far from its end: then
// the walk takes far_runs. Each load is at a true header (the blocks before
// it held the one header), under the far loop's bounds there.
constexpr int kRunProbe = 32;
bool opens_with_a_run(const uint8_t *cmpr, int64_t n, uint64_t pos, int64_t left) {
  if (n < 8 || left < int64_t(kRunProbe + 1) * 128 + kWalkFarPixels) return false;
  const uint64_t word_end = (uint64_t(n) - 8) * 8;
  if (pos > word_end) return false;
  const unsigned h = header_word(cmpr, pos);
  const uint64_t bits = kHeaderBits + (header_width(h) << (h & 7));
  if (pos + uint64_t(kRunProbe) * bits > word_end) return false;
  for (int j = 1; j <= kRunProbe; ++j)
    if (header_word(cmpr, pos + uint64_t(j) * bits) != h) return false;
  return true;
}

}  // namespace

int64_t stream_bytes_from(const uint8_t *cmpr, int64_t n, uint64_t pos, int64_t left) {
  const uint64_t limit = uint64_t(n) * 8;
  // Stretches of one header side by side (where the stream goes on so).
  if (opens_with_a_run(cmpr, n, pos, left)) far_runs(cmpr, n, pos, left);
  // Far from both ends: one serial chain of a load and a few shifts a block.
  while (left >= kWalkFarPixels && (pos >> 3) + 8 <= uint64_t(n)) {
    const uint64_t h = header_word(cmpr, pos);
    pos += kHeaderBits + (header_width(h) << (h & 7));
    left -= int64_t(1) << (h & 7);
  }
  while (left > 0) {
    if (pos + kHeaderBits > limit) {  // the next header lies (partly) past byte n
      const int64_t lower = int64_t((pos + kHeaderBits + 7) / 8);
      return lower > n ? lower : n + 1;
    }
    const unsigned h = header_at(cmpr, pos);  // near an end
    const int64_t count = int64_t(1) << (h & 7);
    const int64_t k = count < left ? count : left;  // the last block ends at the last pixel
    pos += kHeaderBits + uint64_t(k) * header_width(h);
    left -= k;
  }
  return int64_t((pos + 7) / 8);
}


int64_t stream_bytes_single(const uint8_t *cmpr, int64_t n, int64_t total) {
  if (n < 0) n = 0;
  uint64_t pos = 0;
  int64_t left = total;
  if (opens_with_a_run(cmpr, n, pos, left)) far_runs(cmpr, n, pos, left);
  if (n >= 8) far_walk_to(cmpr, n, pos, left, ~uint64_t(0));
  return stream_bytes_from(cmpr, n, pos, left);
}

namespace {

#ifdef QOLVAN_X86
constexpr int64_t kRunKeptBytes = 4096;
// Below this length a stream is walked in one chain by the rings, runs of
// blocks of any count too: on such streams those runs were the faster, on
// longer ones the pieces often are (they gain with the marks of each).
constexpr int64_t kRingsChainBelow = int64_t(56) << 10;
static_assert(kRingsChainBelow >= kChainsFrom, "the pieces take only long streams");
#endif

int64_t walk_ahead(const uint8_t *cmpr, int64_t n, int64_t total, WalkSteps steps) {
  if (n < 0) n = 0;
  const int64_t bytes = n < most_bytes(total) ? n : most_bytes(total);
#ifdef QOLVAN_X86
  const bool rings = steps == WalkSteps::rings && cpu().has(kNeedsAvx512);
#else
  const bool rings = false;
  (void)steps;
#endif
  if (bytes < kChainsFrom && !rings) return stream_bytes_single(cmpr, n, total);
  // A stream that opens with a stretch of one header is walked by stretches
  // first; the pieces then start where the stretches end (walk 0 at that
  // header, bit `from`; the pieces from its byte, `base`).
  uint64_t from = 0;
  int64_t total_from = total;
  if (opens_with_a_run(cmpr, n, from, total_from)) far_runs(cmpr, n, from, total_from);
#ifdef QOLVAN_X86
  // Streams below kRingsChainBelow (or what the stretches leave of a long
  // one) in one chain, runs of short blocks by the rings; a long one by the
  // rings where it opens with a run of one- and two-field blocks, then in
  // pieces from where longer blocks stop it.
  // A run stopped within kRunKeptBytes of its start leaves the pieces where
  // they would have been without it: where their walks meet the true one
  // depends on their bounds, and a stream that holds only a few short
  // blocks first is walked as it was.
  if (rings && bytes - int64_t(from >> 3) < kRingsChainBelow)
    return walk_single_vbmi(cmpr, n, bytes, from, total_from);
  if (rings) {
    uint64_t at = from;
    int64_t left = total_from;
    if (!walk_short_runs_vbmi(cmpr, bytes, at, left)) return stream_bytes_from(cmpr, n, at, left);
    if ((at >> 3) - (from >> 3) >= uint64_t(kRunKeptBytes)) {
      from = at;
      total_from = left;
    }
  }
#endif
  const uint64_t base = from >> 3;
  if (bytes - int64_t(base) < kChainsFrom) {
    if (n >= 8) far_walk_to(cmpr, n, from, total_from, ~uint64_t(0));
    return stream_bytes_from(cmpr, n, from, total_from);
  }
  const bool fetch = long_blocks(bytes, total);
#ifdef QOLVAN_X86
  if (steps != WalkSteps::portable && cpu().has(kBmi2))
    return walk_in_pieces_bmi2(cmpr, n, bytes, from, total_from, base, fetch);
#endif
  return walk_in_pieces_for<false>(cmpr, n, bytes, from, total_from, base, fetch);
}

}  // namespace

int64_t stream_bytes_ahead(const uint8_t *cmpr, int64_t n, int64_t total) {
  return walk_ahead(cmpr, n, total,
                    cpu().prefers_512_bit_vectors ? WalkSteps::rings : WalkSteps::shift);
}

int64_t stream_bytes_ahead_by(const uint8_t *cmpr, int64_t n, int64_t total, WalkSteps steps) {
  return walk_ahead(cmpr, n, total, steps);
}

}  // namespace qolvan_detail