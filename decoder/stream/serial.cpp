// The fused serial path.
#include "stream/serial.h"

#include <cstring>

#include "bounds.h"
#include "stream/format.h"

namespace qolvan_detail {

namespace {

// A field of W bits at the bottom of `bits`, sign-extended. Only a difference
// modulo 65536 reaches a pixel, so a 32-bit field (read whole) is reduced to its
// low 16 bits, which keeps every difference within -32768..32767.
template <unsigned W>
inline int32_t field(uint64_t bits) {
  constexpr unsigned kept = W < 16 ? W : 16;
  return int32_t(int64_t(bits << (64 - kept)) >> (64 - kept));
}

template <unsigned W, unsigned N>
__attribute__((always_inline)) inline void fused_fields(Reader &b, Chain &c) {
  static_assert(N * W <= kWordBits, "one word load holds the fields of a group");
  const uint64_t bits = b.buf;
#pragma GCC unroll 16
  for (unsigned u = 0; u < N; ++u) c.step(field<W>(bits >> (u * W)));
  b.buf >>= N * W;
  b.nbits -= N * W;
}

// A whole block of 2^CC fields of width code WC, far from the end of the
// stream (word loads allowed throughout), each field going straight into the
// chain. Its schedule is fixed at compile time: a word load, as many fields
// as kWordBits hold, and again; so parsing and the serial reconstruction
// interleave instruction by instruction, with no branch inside that depends
// on the data. Entered with at least kBitsAfterHeader bits in hand (a word
// load, then the header).
template <unsigned CC, unsigned WC>
__attribute__((always_inline)) inline void fused_block(Reader &b, Chain &c) {
  constexpr unsigned k = 1u << CC, W = kWidth[WC];
  if constexpr (W == 0) {
    for (unsigned j = 0; j < k; ++j) c.step(0);
  } else {
    constexpr unsigned first = kBitsAfterHeader / W < k ? kBitsAfterHeader / W : k;
    constexpr unsigned group = kWordBits / W, groups = (k - first) / group,
                       rest = (k - first) % group;
    fused_fields<W, first>(b, c);
    for (unsigned g = 0; g < groups; ++g) {
      b.refill_word();
      fused_fields<W, group>(b, c);
    }
    if constexpr (rest > 0) {
      b.refill_word();
      fused_fields<W, rest>(b, c);
    }
  }
}

// Runs the fused block for header h and returns its count. A switch over all
// 64 headers, each body inlined, keeps the reader and the chain in registers
// from block to block.
__attribute__((always_inline)) inline int64_t fused_block_for(unsigned h, Reader &b, Chain &c) {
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

// Fused blocks into the chain while each lies before the image's last pixel
// and its loads before byte `stop` of the reader's bytes (a block's loads
// reach kFastBytes past the reader's next byte); the last block, which may
// end early, is left to the checked reader.
void fused_blocks_before(Reader &reader, Chain &chain, int64_t stop) {
  Reader rd = reader;
  Chain c = chain;
  while (rd.left > 0 && (rd.next - rd.src) + kFastBytes <= stop) {
    rd.refill_word();
    const unsigned h = unsigned(rd.buf) & kHeaderMask;
    if ((int64_t(1) << (h & 7)) > rd.left) break;
    rd.take_header();
    rd.left -= fused_block_for(h, rd, c);
  }
  reader = rd;
  chain = c;
}

}  // namespace

void chain_run(Chain &chain, const int32_t *d, int64_t k) {
  Chain c = chain;
  for (int64_t j = 0; j < k; ++j) c.step(d[j]);
  chain = c;
}

// The reader and the chain run as locals, which nothing else can reach, so
// that they stay in registers (the pixel stores could alias them otherwise).
// On a cache line of its own, so that its loop's placement does not change
// with the code around it.
__attribute__((aligned(64))) void fused_blocks(Reader &reader, Chain &chain, int64_t left_stop) {
  Reader rd = reader;
  Chain c = chain;
  while (rd.left > left_stop && rd.left >= kFarPixels && rd.end - rd.next >= kFastBytes) {
    rd.refill_word();
    rd.left -= fused_block_for(rd.take_header(), rd, c);  // far: the block ends before the image
  }
  reader = rd;
  chain = c;
}

void serial_to_end(Reader &reader, Chain &chain, StreamEnd &end) {
  fused_blocks(reader, chain, 0);
  // The reader and the chain as locals, as in fused_blocks.
  Reader rd = reader;
  Chain c = chain;
  uint8_t copy[2 * kFastBytes + 8];
  if (rd.left > 0) {
    end.walk(rd);
    if (end.complete) {
      fused_blocks_before(rd, c, end.need);
      const int64_t at = rd.next - rd.src, k = end.need - at;
      if (rd.left > 0 && k >= 0 && k <= kFastBytes) {
        // Every byte from rd.next on that the blocks to come read is in the
        // copy; the bits already buffered are the stream's own.
        std::memcpy(copy, rd.next, size_t(k));
        std::memset(copy + k, 0, sizeof copy - size_t(k));
        rd.src = copy;
        rd.next = copy;
        rd.end = copy + sizeof copy;
        fused_blocks_before(rd, c, int64_t(sizeof copy));
      }
    }
  }
  int32_t fields[128];
  while (rd.left > 0) {
    const int64_t k = rd.checked_block(fields);
    for (int64_t j = 0; j < k; ++j) c.step(fields[j]);
  }
  // Nothing reads the stream after this (rd may read a copy that is gone):
  // the reader is left as it was but for the pixels done.
  reader.left = 0;
  chain = c;
}

}  // namespace qolvan_detail
