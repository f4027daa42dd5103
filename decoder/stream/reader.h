// The stream's bit reader: word loads far from the end, byte loads near it,
// and a block's fields read one by one with every refill checked. Internal
// to the decoder.
#ifndef QOLVAN_STREAM_READER_H
#define QOLVAN_STREAM_READER_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>

#include "bounds.h"
#include "stream/format.h"

namespace qolvan_detail {

// The bit budget. A block header is kHeaderBits (6); a word load leaves at
// least 56 bits in hand; so a block entered with a word load has 50 bits for
// fields after its header.
constexpr unsigned kWordBits = 56;
constexpr unsigned kBitsAfterHeader = kWordBits - kHeaderBits;

// `buf` holds the next `nbits` unconsumed stream bits, the earliest in bit
// 0. Each bit of `buf` at or above `nbits` is either zero or the true stream
// bit at that place (a word load brings in more than it counts), so loading
// those bytes again and or-ing them in is harmless. Bytes at or past `end`
// (byte n) are never loaded: the bits there read as zero. Word loads are
// taken only while kFarPixels pixels are still to come (bounds.h). `left`
// counts the pixels whose fields are still to come.
struct Reader {
  const uint8_t *src;   // the stream's first byte
  const uint8_t *end;   // one past the last byte the caller gave
  const uint8_t *next;  // the next byte not yet counted in nbits
  uint64_t buf = 0;
  unsigned nbits = 0;   // 0..63
  int64_t left;

  Reader(const uint8_t *stream, const uint8_t *stream_end, int64_t pixels)
      : src(stream), end(stream_end), next(stream), left(pixels) {}

  // The stream bit of the next unconsumed bit; exact while no bit past the
  // end has been counted (past it, an underestimate within 63 bits).
  uint64_t bit_pos() const { return uint64_t(next - src) * 8 - nbits; }

  // Moves to stream bit pos; needs the byte it lies in to be before the end
  // when pos is not on a byte boundary.
  void seek(uint64_t pos) {
    next = src + (pos >> 3);
    buf = 0;
    nbits = 0;
    if (const unsigned skip = unsigned(pos & 7)) {
      buf = uint64_t(*next++) >> skip;
      nbits = 8 - skip;
    }
  }

  // One unaligned 8-byte load; afterwards nbits >= kWordBits (with that many
  // or more already buffered it changes nothing). Needs end - next >= 8.
  void refill_word() {
    buf |= load_le64(next) << nbits;
    next += (63 - nbits) >> 3;
    nbits |= kWordBits;
  }

  // Byte by byte, only while fewer than `need` (<= 32) bits are buffered, so
  // no byte is loaded that the next item does not need; past the end, zeros.
  void refill_bytes(unsigned need) {
    while (nbits < need) {
      if (next < end) buf |= uint64_t(*next++) << nbits;
      nbits += 8;
    }
  }

  void refill(bool far, unsigned need) {
    if (far && end - next >= 8)
      refill_word();
    else
      refill_bytes(need);
  }

  // The header of the next block; needs kHeaderBits bits buffered.
  unsigned take_header() {
    const unsigned h = unsigned(buf) & kHeaderMask;
    buf >>= kHeaderBits;
    nbits -= kHeaderBits;
    return h;
  }

  // The next block's fields at d, every refill checked (and, while far from
  // the end, still a word load where 8 bytes remain before byte n); a block
  // that runs past the last pixel ends there. Returns how many (1..128).
  int64_t checked_block(int32_t *d) {
    const bool far = left >= kFarPixels;
    if (nbits < kHeaderBits) refill(far, kHeaderBits);
    const unsigned h = take_header();
    const int64_t count = int64_t(1) << (h & 7);
    const int64_t k = count < left ? count : left;
    const unsigned w = kWidth[h >> 3];
    if (w == 0) {
      for (int64_t j = 0; j < k; ++j) d[j] = 0;
    } else {
      const unsigned kept = w < 16 ? w : 16;
      for (int64_t j = 0; j < k; ++j) {
        if (nbits < w) refill(far, w);
        d[j] = int32_t(int64_t(buf << (64 - kept)) >> (64 - kept));
        buf >>= w;
        nbits -= w;
      }
    }
    left -= k;
    return k;
  }
};

}  // namespace qolvan_detail

#endif
