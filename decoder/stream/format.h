// The packed stream as the decoder's readers see it: the field width of each
// width code, and little-endian word loads. Internal to the decoder.
#ifndef QOLVAN_STREAM_H
#define QOLVAN_STREAM_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>
#include <cstring>

// The small helpers of the shared headers are always inlined: so no object
// built for a target region holds a copy of one (x86/target.h).
#define QOLVAN_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace qolvan_detail {

// A block header: 6 bits, the count code in the low 3 (2^c fields), the
// width code in the upper 3.
constexpr unsigned kHeaderBits = 6;
constexpr unsigned kHeaderMask = (1u << kHeaderBits) - 1;

// The field width in bits of each width code (a header's upper 3 bits).
constexpr unsigned kWidth[8] = {0, 4, 5, 6, 7, 8, 16, 32};

// The field width of the block whose header is in the low 6 bits of h, out
// of a constant by a shift rather than out of a table: one load fewer on a
// header walk's serial chain.
QOLVAN_ALWAYS_INLINE uint64_t header_width(uint64_t h) {
  constexpr uint64_t kWidths = 0x2010080706050400ull;  // kWidth, a byte each
  return (kWidths >> (h & 0x38)) & 0xFF;
}

// Eight stream bytes from p on as one little-endian word.
QOLVAN_ALWAYS_INLINE uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The header at stream bit pos, out of a word load at the byte it starts in:
// where those 8 bytes lie inside the stream.
QOLVAN_ALWAYS_INLINE unsigned header_word(const uint8_t *src, uint64_t pos) {
  return unsigned(load_le64(src + (pos >> 3)) >> (pos & 7)) & kHeaderMask;
}

// The header at stream bit pos, out of only the one or two bytes it lies
// in: for reads near an end, where a word load could pass it. Without a
// branch on where in its byte it starts: a header within one byte reads that
// byte twice, the second time into bits the header does not take.
QOLVAN_ALWAYS_INLINE unsigned header_at(const uint8_t *src, uint64_t pos) {
  const uint64_t at = pos >> 3;
  const uint64_t bits = src[at] | uint64_t(src[at + ((pos & 7) > 8 - kHeaderBits)]) << 8;
  return unsigned(bits >> (pos & 7)) & kHeaderMask;
}

}  // namespace qolvan_detail

#endif
