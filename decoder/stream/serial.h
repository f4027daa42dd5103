// The fused serial path: blocks read by word loads with each field going
// straight into the chain, far from the end and, in a complete stream, near
// it too, from a zero-padded copy of its last bytes; the last block, and the
// end of a stream too short, with every refill checked. Internal to the
// decoder.
#ifndef QOLVAN_STREAM_SERIAL_H
#define QOLVAN_STREAM_SERIAL_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>

#include "stream/chain.h"
#include "stream/reader.h"
#include "walk/walk.h"

namespace qolvan_detail {

// The chain at pixel i (> mx, mx >= 2), from the image before it.
inline Chain chain_at(int32_t *img, int64_t mx, int64_t i) {
  return Chain{img + i, img + (i - mx), scaled(reading(img[i - 1])), reading(img[i - mx - 1]),
               reading(img[i - mx])};
}

// k steps of the chain on fields cut beforehand; the chain runs as a local,
// which the pixel stores cannot reach, so that it stays in registers.
void chain_run(Chain &chain, const int32_t *d, int64_t k);

// Fused blocks into the chain while far from the end and until no more than
// `left_stop` pixels are still to come (the last block may pass that point).
void fused_blocks(Reader &reader, Chain &chain, int64_t left_stop);

// What the length walk found, once a decode has run it: the bytes the
// stream needs from the reader's bit on, ceil(B/8), and whether they lie
// before byte n. A decode walks the headers from where it first needs to
// know on, once: the lanes' cuts and the serial path's end share the walk.
// Where the caller walked the whole stream before the decode (`known`: what
// that walk found, ceil(B/8), at most byte n), that walk's result stands in
// for the decode's own: the headers are walked once per decode.
struct StreamEnd {
  bool walked = false;
  bool complete = false;
  int64_t need = 0;
  int64_t known = -1;

  // With every byte up to byte n loaded, the bits counted may pass the end
  // and bit_pos is no longer exact: the stream is then taken as too short,
  // for the checked reader.
  void walk(const Reader &rd) {
    if (walked) return;
    walked = true;
    if (rd.next == rd.end) return;
    need = known >= 0 ? known : stream_bytes_from(rd.src, rd.end - rd.src, rd.bit_pos(), rd.left);
    complete = need <= rd.end - rd.src;
  }
};

// The serial chain to the end of the image: fused while far from the end;
// near it, in a complete stream, fused while a block's loads stay before the
// bytes the stream needs end (the length walk, once, shows where), then from
// a copy of the last of them padded with zeros, up to the last block; that
// block, and the end of a stream too short, checked.
void serial_to_end(Reader &reader, Chain &chain, StreamEnd &end);

}  // namespace qolvan_detail

#endif
