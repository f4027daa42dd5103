// The fused serial path: blocks read by word loads with each field going
// straight into the chain, far from the end, then every refill checked to
// the image's end. Internal to the decoder.
#ifndef QOLVAN_STREAM_SERIAL_H
#define QOLVAN_STREAM_SERIAL_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>

#include "stream/chain.h"
#include "stream/reader.h"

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

// The serial chain to the end of the image: fused while far from the end,
// then checked.
void serial_to_end(Reader &reader, Chain &chain);

}  // namespace qolvan_detail

#endif
