// The packed-stream reader and the two unpacking entries.
//
// Stream layout: blocks, each a 6-bit header (count code in its low 3 bits,
// width code in the next 3) followed by 2^count fields of one width, two's
// complement, least significant bit first, no padding anywhere. Blocks go on
// until the last pixel; a count that runs past the last pixel is cut there.
#include "qolvan.h"

#include <cstring>

#include "reconstruct.h"

namespace {

using qolvan_detail::reconstruct;

constexpr unsigned kWidth[8] = {0, 4, 5, 6, 7, 8, 16, 32};

constexpr int64_t kMaxPixels = 2147483647;

// Word loads are allowed only while the stream provably goes on well past
// them, so that a generous n never lets the reader touch a byte the stream
// does not need. With `kFar` pixels still to decode when a block starts, at
// least (kFar - 128) / 128 further block headers of 6 bits lie ahead of the
// current block. A word load, made with fewer than 56 bits buffered, reaches
// at most 55 + 64 bits past the bits consumed so far.
constexpr int64_t kFar = 24 * 128;
static_assert(6 * ((kFar - 128) / 128) >= 55 + 64,
              "word loads must stay inside the bytes the stream needs");

inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The bit reader. `buf` holds the next `nbits` unconsumed stream bits, the
// earliest in bit 0. Each bit of `buf` at or above `nbits` is either zero or
// the true stream bit at that place (a word load brings in more than it
// counts), so loading those bytes again and or-ing them in is harmless. Bytes
// at or past `end` (byte n) are never loaded: the bits there read as zero.
struct BitReader {
  const uint8_t *next;  // the next byte not yet counted in nbits
  const uint8_t *end;   // one past the last byte the caller gave
  uint64_t buf;
  unsigned nbits;  // 0..63
};

// One unaligned 8-byte load; afterwards nbits >= 56. Needs nbits < 56 and
// end - next >= 8.
inline void refill_word(BitReader &b) {
  b.buf |= load_le64(b.next) << b.nbits;
  b.next += (63 - b.nbits) >> 3;
  b.nbits |= 56;
}

// Byte by byte, only while fewer than `need` (<= 32) bits are buffered, so no
// byte is loaded that the next item does not need; past the end, zeros.
inline void refill_bytes(BitReader &b, unsigned need) {
  while (b.nbits < need) {
    if (b.next < b.end) b.buf |= uint64_t(*b.next++) << b.nbits;
    b.nbits += 8;
  }
}

inline void refill(BitReader &b, bool far, unsigned need) {
  if (far && b.end - b.next >= 8)
    refill_word(b);
  else
    refill_bytes(b, need);
}

// A field of W bits at the bottom of `bits`, sign-extended. Only a difference
// modulo 65536 reaches a pixel, so a 32-bit field (read whole) is cut to its
// low 16 bits, which keeps every difference within -32768..32767.
template <unsigned W>
inline int32_t field(uint64_t bits) {
  constexpr unsigned kept = W < 16 ? W : 16;
  return int32_t(int64_t(bits << (64 - kept)) >> (64 - kept));
}

// Reads the k (1..128) fields of a block of width W > 0 into d.
template <unsigned W>
inline void read_fields(BitReader &b, bool far, int32_t *d, int64_t k) {
  constexpr unsigned group = 56 / W;  // fields one word load guarantees
  int64_t j = 0;
  if (far) {
    while (k - j >= group && b.end - b.next >= 8) {
      if (b.nbits < group * W) refill_word(b);
      const uint64_t bits = b.buf;
      for (unsigned u = 0; u < group; ++u) d[j + u] = field<W>(bits >> (u * W));
      b.buf >>= group * W;
      b.nbits -= group * W;
      j += group;
    }
  }
  for (; j < k; ++j) {
    if (b.nbits < W) refill(b, far, W);
    d[j] = field<W>(b.buf);
    b.buf >>= W;
    b.nbits -= W;
  }
}

constexpr int32_t kZeros[128] = {};

void decode(const uint8_t *src, int32_t n, int32_t mx, int32_t my,
            int32_t *img) {
  if (mx <= 0 || my <= 0) return;
  const int64_t total = int64_t(mx) * int64_t(my);
  if (total > kMaxPixels) return;
  BitReader b{src, src + (n > 0 ? n : 0), 0, 0};
  int32_t d[128];
  int32_t r = 0;  // reading of the pixel before pixel i
  for (int64_t i = 0; i < total;) {
    const bool far = total - i >= kFar;
    if (b.nbits < 6) refill(b, far, 6);
    const unsigned h = unsigned(b.buf) & 63;
    b.buf >>= 6;
    b.nbits -= 6;
    const int64_t count = int64_t(1) << (h & 7);
    const int64_t k = count < total - i ? count : total - i;
    const int32_t *diffs = d;
    switch (h >> 3) {
      case 0: diffs = kZeros; break;
      case 1: read_fields<4>(b, far, d, k); break;
      case 2: read_fields<5>(b, far, d, k); break;
      case 3: read_fields<6>(b, far, d, k); break;
      case 4: read_fields<7>(b, far, d, k); break;
      case 5: read_fields<8>(b, far, d, k); break;
      case 6: read_fields<16>(b, far, d, k); break;
      default: read_fields<32>(b, far, d, k); break;
    }
    reconstruct(img, i, k, diffs, mx, r);
    i += k;
  }
}

}  // namespace

extern "C" {

void qolvan(const int32_t *n, const char *cmpr, const int32_t *mx,
            const int32_t *my, int32_t *img) {
  decode(reinterpret_cast<const uint8_t *>(cmpr), *n, *mx, *my, img);
}

void qolvan3(const int32_t *n, const int8_t *cmpr, const int32_t *mx,
             const int32_t *my, int32_t *img) {
  decode(reinterpret_cast<const uint8_t *>(cmpr), *n, *mx, *my, img);
}

int64_t qolvan_stream_bytes(const unsigned char *cmpr, int64_t n, int32_t mx,
                            int32_t my) {
  if (mx <= 0 || my <= 0) return 0;
  const int64_t total = int64_t(mx) * int64_t(my);
  if (total > kMaxPixels) return 0;
  if (n < 0) n = 0;
  // Bits per block, header included, indexed by the 6-bit header.
  static constexpr auto kBlockBits = [] {
    struct { uint16_t bits[64]; } t{};
    for (unsigned h = 0; h < 64; ++h)
      t.bits[h] = uint16_t(6 + (1u << (h & 7)) * kWidth[h >> 3]);
    return t;
  }();
  const uint64_t limit = uint64_t(n) * 8;
  uint64_t pos = 0;  // stream bit of the next header
  int64_t left = total;
  while (left > 0) {
    if (pos + 6 > limit) {  // the next header lies (partly) past byte n
      const int64_t lower = int64_t((pos + 6 + 7) / 8);
      return lower > n ? lower : n + 1;
    }
    const uint64_t at = pos >> 3;
    // Same bound as the decoder's: a word load here stays inside the bytes
    // the stream needs while enough headers provably follow.
    uint64_t bits;
    if (left >= kFar && at + 8 <= uint64_t(n)) {
      bits = load_le64(cmpr + at);
    } else {
      bits = cmpr[at];
      if ((pos & 7) > 2) bits |= uint64_t(cmpr[at + 1]) << 8;
    }
    const unsigned h = unsigned(bits >> (pos & 7)) & 63;
    const int64_t count = int64_t(1) << (h & 7);
    if (count < left) {
      pos += kBlockBits.bits[h];
      left -= count;
    } else {
      pos += 6 + uint64_t(left) * kWidth[h >> 3];
      left = 0;
    }
  }
  return int64_t((pos + 7) / 8);
}

}  // extern "C"
