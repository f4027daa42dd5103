// Every bound on what the decoder reads and writes, with its argument, in
// one place. The readers, cutters and walks test against these constants
// only; each cutter states its own reach and slack and asserts them here.
//
// The entries' guarantee (qolvan.h): no byte at or past ceil(B/8) is read
// (B: the bits up to and including the last pixel's field), none at or past
// byte n, and only the image's elements are written. Word loads and SIMD
// loads reach past the bits they use, so each is allowed only where the
// stream provably goes on past its reach: by the pixels still to come (each
// block of at most 128 of them has a 6-bit header), by byte n, or by the
// length walk.
#ifndef QOLVAN_BOUNDS_H
#define QOLVAN_BOUNDS_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>

#include "stream/format.h"

namespace qolvan_detail {

// The largest image, in pixels.
constexpr int64_t kMaxPixels = 2147483647;

// The most bits a pixel takes with its share of a header (one-field blocks
// of 32 bits), and a block at most (a header and 128 fields of 32 bits).
constexpr int64_t kMaxBitsPerPixel = 32 + kHeaderBits;
constexpr uint64_t kMaxBlockBits = kHeaderBits + 128 * 32;

// The most bytes a stream of `total` pixels can need.
constexpr int64_t most_bytes(int64_t total) { return (total * kMaxBitsPerPixel + 7) / 8; }

// Far from the end. With kFarPixels pixels still to come when a block
// starts, at least (kFarPixels - 128) / 128 further block headers lie past
// that block, all inside the bytes the stream needs. The reader's word
// load reaches at most 63 + 64 bits past the bits consumed (up to 63
// buffered, then the 8 bytes it loads); a walk's word load at a header, 64
// bits past it, and with kWalkFarPixels to come, the headers from it on hold
// that many: the least margin that shows it, so that the walk's exact tail
// (a load of one or two bytes a header) is as short as it can be.
constexpr int64_t kFarPixels = 24 * 128;
static_assert(kHeaderBits * ((kFarPixels - 128) / 128) >= 63 + 64,
              "the reader's word loads stay inside the bytes the stream needs");
constexpr int64_t kWalkFarPixels = 11 * 128;
static_assert(kHeaderBits * (kWalkFarPixels / 128) >= 64,
              "a walk's word load at a header stays inside the stream");

// A fused block starts with a word load and reaches at most this many bytes
// past the reader's next byte before it ends (128 fields of 32 bits, the
// header, the last word): fused blocks run only while that many lie before
// byte n.
constexpr int64_t kFastBytes = 128 * 4 + 1 + 8;

// Bytes past the end of the last block cut that a cutter may load (and then
// ignore): with e the stream bit where that block ends (pos on return), a
// cutter loads no byte at or beyond byte e / 8 + kCutReachBytes (rounded
// down). Each cutter's own reach is asserted against it.
constexpr int64_t kCutReachBytes = 128;

// Elements past the returned count that a cutter may write in d (and that
// then hold nothing of use); each cutter's own slack is asserted against it.
constexpr int64_t kCutSlack = 64;

// With kCutFarPixels pixels still to come after the blocks a cut takes,
// their headers alone hold more than the cutter's reach: the cut may go
// ahead without a look at byte n or the length walk.
constexpr int64_t kCutFarPixels =
    128 * ((8 * kCutReachBytes + 7 + kHeaderBits - 1) / kHeaderBits);
static_assert(kHeaderBits * (kCutFarPixels / 128) >= 8 * kCutReachBytes + 7,
              "the cutter's loads stay inside the bytes the stream needs");

// The portable cutter loads nothing at or past byte e / 8 + kPortableReachBytes
// (its word loads start in the blocks it cuts): with kPortableFarPixels
// pixels still to come after the blocks a cut takes, their headers hold
// that reach, so that near the stream's end, where blocks run short, the
// portable cutter may go on without the length walk well after the others
// may not.
constexpr int64_t kPortableReachBytes = 8;
constexpr int64_t kPortableFarPixels =
    128 * ((8 * kPortableReachBytes + 7 + kHeaderBits - 1) / kHeaderBits);
static_assert(kHeaderBits * (kPortableFarPixels / 128) >= 8 * kPortableReachBytes + 7,
              "the portable cutter's loads stay inside the bytes the stream needs");

// The most bytes the blocks cut for `want` pixels can take from the byte
// their first header starts in: want + 127 pixels of kMaxBitsPerPixel bits
// each, and a byte for the header's bit offset.
constexpr int64_t most_cut_bytes(int64_t want) {
  return ((want + 127) * kMaxBitsPerPixel + 7) / 8 + 1;
}

// Near the stream's end the cutter reads a copy of the stream's last needed
// bytes followed by zeros: for the cuts of rows of mx pixels, tail_span(mx)
// bytes of stream (or all of it, where it is shorter) and as many of zeros.
// A cut whose blocks and reach do not end before the last needed byte starts
// within the copy's stream bytes, and its blocks and reach then end within
// its zeros.
constexpr int64_t tail_span(int64_t mx) { return most_cut_bytes(mx) + kCutReachBytes; }

// A lane row's field buffers hold the row's mx fields, the up to 127 that
// the last block cut runs past them, and the cutter's slack; kRowSpareFields
// covers the 127 with room to spare.
constexpr int64_t kRowSpareFields = 256;
static_assert(kRowSpareFields >= 127, "a row's buffer holds the last block's overrun");

// The walks. The single walk asks for cache lines up to kWalkReachBytes
// past the header it is at (a hint, which reads nothing), and those stay
// before byte n. The walks in pieces stop kChainTailBytes before the bytes
// they may read end, so that a walk's last block and a word load past it
// stay inside them. The walk by rings of short-block lengths
// (x86/walk_vbmi.cpp) reads those bytes too, short streams' as well: its
// runs stop where the loads of their windows, a fixed reach past the block
// at hand, would pass them, and the exact tail goes on from there.
constexpr int64_t kWalkReachBytes = 2048;
constexpr int64_t kChainTailBytes = 1024;
static_assert(kChainTailBytes >= int64_t(kMaxBlockBits / 8 + 1 + 8), "a walk's loads stay inside");

}  // namespace qolvan_detail

#endif
