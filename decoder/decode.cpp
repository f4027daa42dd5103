// The packed-stream reader and the two unpacking entries.
//
// Stream layout: blocks, each a 6-bit header (count code in its low 3 bits,
// width code in the next 3) followed by 2^count fields of one width, two's
// complement, least significant bit first, no padding anywhere. Blocks go on
// until the last pixel; a count that runs past the last pixel is cut there.
#include "qolvan.h"

#include <cstring>

#include "engines.h"
#include "reconstruct.h"

namespace {

using qolvan_detail::Chain;
using qolvan_detail::reconstruct;
using qolvan_detail::reading;
using qolvan_detail::scaled;

constexpr unsigned kWidth[8] = {0, 4, 5, 6, 7, 8, 16, 32};

constexpr int64_t kMaxPixels = 2147483647;

// Word loads are allowed only while the stream provably goes on well past
// them, so that a generous n never lets the reader touch a byte the stream
// does not need. With `kFar` pixels still to decode when a block starts, at
// least (kFar - 128) / 128 further block headers of 6 bits lie ahead of the
// current block. A word load reaches at most 63 + 64 bits past the bits
// consumed so far (up to 63 buffered, then the 8 bytes it loads).
constexpr int64_t kFar = 24 * 128;
static_assert(6 * ((kFar - 128) / 128) >= 63 + 64,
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

// One unaligned 8-byte load; afterwards nbits >= 56 (with 56 or more
// already buffered it changes nothing). Needs end - next >= 8.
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

// The 6-bit header of the next block; needs 6 bits buffered.
inline unsigned take_header(BitReader &b) {
  const unsigned h = unsigned(b.buf) & 63;
  b.buf >>= 6;
  b.nbits -= 6;
  return h;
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

template <unsigned W, unsigned N>
__attribute__((always_inline)) inline void fused_fields(BitReader &b, Chain &c) {
  static_assert(N * W <= 56, "one word load holds the fields of a group");
  const uint64_t bits = b.buf;
#pragma GCC unroll 16
  for (unsigned u = 0; u < N; ++u) c.step(field<W>(bits >> (u * W)));
  b.buf >>= N * W;
  b.nbits -= N * W;
}

// A whole block of 2^CC fields of width code WC, far from the end of the
// stream (word loads allowed throughout), each field going straight into the
// chain. Its schedule is fixed at compile time: a word load, as many fields
// as 56 bits hold, and again; so parsing and the serial reconstruction
// interleave instruction by instruction, with no branch inside that depends
// on the data. Entered with at least 50 bits in hand (a word load, then the
// header).
template <unsigned CC, unsigned WC>
__attribute__((always_inline)) inline void fused_block(BitReader &b, Chain &c) {
  constexpr unsigned k = 1u << CC, W = kWidth[WC];
  if constexpr (W == 0) {
    for (unsigned j = 0; j < k; ++j) c.step(0);
  } else {
    constexpr unsigned first = 50 / W < k ? 50 / W : k;  // from the bits in hand
    constexpr unsigned group = 56 / W, groups = (k - first) / group, rest = (k - first) % group;
    fused_fields<W, first>(b, c);
    for (unsigned g = 0; g < groups; ++g) {
      refill_word(b);
      fused_fields<W, group>(b, c);
    }
    if constexpr (rest > 0) {
      refill_word(b);
      fused_fields<W, rest>(b, c);
    }
  }
}

// Runs the fused block for header h and returns its count. A switch over all
// 64 headers, each body inlined, keeps the reader and the chain in registers
// from block to block.
__attribute__((always_inline)) inline int64_t fused_block_for(unsigned h, BitReader &b, Chain &c) {
#define QOLVAN_CASE(H)                        \
  case H:                                     \
    fused_block<((H) & 7), ((H) >> 3)>(b, c); \
    return int64_t(1) << ((H) & 7);
#define QOLVAN_CASES8(H)                                                    \
  QOLVAN_CASE(H) QOLVAN_CASE(H + 1) QOLVAN_CASE(H + 2) QOLVAN_CASE(H + 3) \
  QOLVAN_CASE(H + 4) QOLVAN_CASE(H + 5) QOLVAN_CASE(H + 6) QOLVAN_CASE(H + 7)
  switch (h) {
    QOLVAN_CASES8(0) QOLVAN_CASES8(8) QOLVAN_CASES8(16) QOLVAN_CASES8(24)
    QOLVAN_CASES8(32) QOLVAN_CASES8(40) QOLVAN_CASES8(48) QOLVAN_CASES8(56)
  }
  __builtin_unreachable();
#undef QOLVAN_CASES8
#undef QOLVAN_CASE
}

// The k fields of width w of a block, with every refill checked (and, when
// `far`, still a word load where 8 bytes remain before byte n).
inline void checked_fields(BitReader &b, bool far, unsigned w, int32_t *d, int64_t k) {
  if (w == 0) {
    for (int64_t j = 0; j < k; ++j) d[j] = 0;
    return;
  }
  const unsigned kept = w < 16 ? w : 16;
  for (int64_t j = 0; j < k; ++j) {
    if (b.nbits < w) refill(b, far, w);
    d[j] = int32_t(int64_t(b.buf << (64 - kept)) >> (64 - kept));
    b.buf >>= w;
    b.nbits -= w;
  }
}

// Gathers the fields of whole blocks, in stream order, into a buffer, with
// every refill checked; used for the first row, whose simple predictions are
// not worth a fast path, and near the end of the stream.
struct Parser {
  BitReader b;
  int64_t total;   // pixels in the image
  int64_t parsed;  // pixels whose fields have been gathered

  // Appends the next block's fields at d; returns how many (1..128).
  int64_t block(int32_t *d) {
    const int64_t left = total - parsed;
    const bool far = left >= kFar;
    if (b.nbits < 6) refill(b, far, 6);
    const unsigned h = take_header(b);
    const int64_t count = int64_t(1) << (h & 7);
    const int64_t k = count < left ? count : left;
    checked_fields(b, far, kWidth[h >> 3], d, k);
    parsed += k;
    return k;
  }
};

// A fused block starts with a word load and reaches at most this many bytes
// past the reader's next byte before it ends (128 fields of 32 bits, the
// header, the last word).
constexpr int64_t kFastBytes = 128 * 4 + 1 + 8;

void decode(const uint8_t *src, int32_t n, int32_t mx, int32_t my,
            int32_t *img, qolvan_detail::Stats *stats) {
  using namespace qolvan_detail;
  if (mx <= 0 || my <= 0) return;
  const int64_t total = int64_t(mx) * int64_t(my);
  if (total > kMaxPixels) return;
  Parser p{{src, src + (n > 0 ? n : 0), 0, 0}, total, 0};
  // Fields gathered but not yet reconstructed sit at d[0 .. have).
  int32_t d[128];
  int64_t have = 0;
  int32_t r = 0;  // reading of the pixel before pixel i
  int64_t i = 0;

  // The first row and a pixel (or, with mx == 1, the whole image): simple
  // predictions, taken block by block.
  const int64_t head = mx == 1 ? total : (total < int64_t(mx) + 1 ? total : int64_t(mx) + 1);
  while (i < head) {
    if (have == 0) have = p.block(d);
    const int64_t k = have < head - i ? have : head - i;
    reconstruct(img, i, k, d, mx, r);
    i += k;
    have -= k;
    for (int64_t j = 0; j < have; ++j) d[j] = d[k + j];
  }
  if (i == total) return;
  if (stats) stats->serial_rows = my > 2 ? my - 2 : 0;

  // From pixel mx + 1 on, with mx >= 2: the four-neighbour chain. First the
  // fields left over from the block that crossed into it, then block by
  // block: fused while far from the end, checked near it.
  const int64_t w = mx;
  Chain c{img + i, img + (i - w), scaled(r), reading(img[i - w - 1]), reading(img[i - w])};
  for (int64_t j = 0; j < have; ++j) c.step(d[j]);
  i += have;
  BitReader &b = p.b;
  // Fused blocks run while at least kFar pixels and kFastBytes bytes remain.
  const int64_t fast_pixels = total - kFar;
  while (i < total) {
    if (i <= fast_pixels && b.end - b.next >= kFastBytes) {
      do {
        refill_word(b);
        i += fused_block_for(take_header(b), b, c);  // far: the block ends before the image
      } while (i <= fast_pixels && b.end - b.next >= kFastBytes);
      continue;
    }
    p.parsed = i;  // every field gathered so far has been reconstructed
    const int64_t k = p.block(d);
    for (int64_t j = 0; j < k; ++j) c.step(d[j]);
    i += k;
  }
}

}  // namespace

namespace qolvan_detail {

bool supported(Rows rows) { return rows == Rows::automatic || rows == Rows::serial; }
bool supported(Fields fields) { return fields != Fields::simd; }

void decode_with(const Tuning &, const uint8_t *src, int32_t n, int32_t mx,
                 int32_t my, int32_t *img, Stats *stats) {
  if (stats) *stats = Stats{};
  decode(src, n, mx, my, img, stats);
}

}  // namespace qolvan_detail

extern "C" {

void qolvan(const int32_t *n, const char *cmpr, const int32_t *mx,
            const int32_t *my, int32_t *img) {
  decode(reinterpret_cast<const uint8_t *>(cmpr), *n, *mx, *my, img, nullptr);
}

void qolvan3(const int32_t *n, const int8_t *cmpr, const int32_t *mx,
             const int32_t *my, int32_t *img) {
  decode(reinterpret_cast<const uint8_t *>(cmpr), *n, *mx, *my, img, nullptr);
}

// The field width of the block whose header is in the low 6 bits of h, out
// of a constant by a shift rather than out of a table: one load fewer on the
// length walk's serial chain.
static inline uint64_t header_width(uint64_t h) {
  constexpr uint64_t kWidths = 0x2010080706050400ull;  // kWidth, a byte each
  return (kWidths >> (h & 0x38)) & 0xFF;
}

int64_t qolvan_stream_bytes(const unsigned char *cmpr, int64_t n, int32_t mx,
                            int32_t my) {
  if (mx <= 0 || my <= 0) return 0;
  const int64_t total = int64_t(mx) * int64_t(my);
  if (total > kMaxPixels) return 0;
  if (n < 0) n = 0;
  const uint64_t limit = uint64_t(n) * 8;
  uint64_t pos = 0;  // stream bit of the next header
  int64_t left = total;
  // The walk is one serial chain of a load and a few shifts a block; far
  // from both ends it runs with nothing else on that chain. Same bound as the
  // decoder's: with kFar pixels left, a word load at the next header stays
  // inside the bytes the stream needs (and the block ends before the image).
  static_assert(6 * (kFar / 128) >= 64, "a word load at a header stays inside the stream");
  while (left >= kFar && (pos >> 3) + 8 <= uint64_t(n)) {
    const uint64_t h = load_le64(cmpr + (pos >> 3)) >> (pos & 7);
    pos += 6 + (header_width(h) << (h & 7));
    left -= int64_t(1) << (h & 7);
  }
  while (left > 0) {
    if (pos + 6 > limit) {  // the next header lies (partly) past byte n
      const int64_t lower = int64_t((pos + 6 + 7) / 8);
      return lower > n ? lower : n + 1;
    }
    // Near an end: only the one or two bytes the header lies in.
    const uint64_t at = pos >> 3;
    uint64_t bits = cmpr[at];
    if ((pos & 7) > 2) bits |= uint64_t(cmpr[at + 1]) << 8;
    const unsigned h = unsigned(bits >> (pos & 7)) & 63;
    const int64_t count = int64_t(1) << (h & 7);
    const int64_t k = count < left ? count : left;  // the last block is cut
    pos += 6 + uint64_t(k) * header_width(h);
    left -= k;
  }
  return int64_t((pos + 7) / 8);
}

}  // extern "C"
