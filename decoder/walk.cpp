// The length walks. Both step from header to header: a block of 2^c fields
// of width w takes 6 + w * 2^c bits, header included, so the walk is one
// serial chain of a load and a few shifts per block.
#include "walk.h"

#include "stream.h"

namespace qolvan_detail {

namespace {

// With kFarPixels pixels still to come, a word load at the next header stays
// inside the bytes the stream needs (and the block ends before the image):
// at least (kFarPixels - 128) / 128 block headers lie beyond that block.
constexpr int64_t kFarPixels = 24 * 128;
static_assert(kHeaderBits * (kFarPixels / 128) >= 64, "a word load at a header stays inside the stream");

// Where blocks are long the walk touches a new cache line every block or two,
// and each line's miss would be paid on the chain: the walk asks for the
// line this far ahead of the header instead.
constexpr uint64_t kPrefetchBytes = 2048;
static_assert(kPrefetchBytes <= uint64_t(kWalkReachBytes), "the prefetch stays inside its bound");

}  // namespace

int64_t stream_bytes_from(const uint8_t *cmpr, int64_t n, uint64_t pos, int64_t left) {
  const uint64_t limit = uint64_t(n) * 8;
  // Far from both ends: one serial chain of a load and a few shifts a block.
  while (left >= kFarPixels && (pos >> 3) + 8 <= uint64_t(n)) {
    const uint64_t h = load_le64(cmpr + (pos >> 3)) >> (pos & 7);
    pos += kHeaderBits + (header_width(h) << (h & 7));
    left -= int64_t(1) << (h & 7);
  }
  while (left > 0) {
    if (pos + kHeaderBits > limit) {  // the next header lies (partly) past byte n
      const int64_t lower = int64_t((pos + kHeaderBits + 7) / 8);
      return lower > n ? lower : n + 1;
    }
    // Near an end: only the one or two bytes the header lies in.
    const uint64_t at = pos >> 3;
    uint64_t bits = cmpr[at];
    if ((pos & 7) > 8 - kHeaderBits) bits |= uint64_t(cmpr[at + 1]) << 8;
    const unsigned h = unsigned(bits >> (pos & 7)) & kHeaderMask;
    const int64_t count = int64_t(1) << (h & 7);
    const int64_t k = count < left ? count : left;  // the last block is cut
    pos += kHeaderBits + uint64_t(k) * header_width(h);
    left -= k;
  }
  return int64_t((pos + 7) / 8);
}

int64_t stream_bytes_ahead(const uint8_t *cmpr, int64_t n, int64_t total) {
  if (n < 0) n = 0;
  uint64_t pos = 0;
  int64_t left = total;
  // The same steps as the plain walk's far loop, with a prefetch beside the
  // chain: from a header inside the bytes the stream needs, at most
  // kPrefetchBytes on, never byte n.
  if (n >= 8) {
    const uint64_t last = uint64_t(n) - 1;
    while (left >= kFarPixels && (pos >> 3) + 8 <= uint64_t(n)) {
      const uint64_t at = pos >> 3;
      __builtin_prefetch(cmpr + (at + kPrefetchBytes < last ? at + kPrefetchBytes : last));
      const uint64_t h = load_le64(cmpr + at) >> (pos & 7);
      pos += kHeaderBits + (header_width(h) << (h & 7));
      left -= int64_t(1) << (h & 7);
    }
  }
  return stream_bytes_from(cmpr, n, pos, left);
}

}  // namespace qolvan_detail
