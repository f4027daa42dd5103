// Pixel reconstruction: turns decoded differences into pixels. Internal to the
// decoder (and shared with its benchmark's floor kernel); not part of the
// public interface in qolvan.h.
#ifndef QOLVAN_RECONSTRUCT_H
#define QOLVAN_RECONSTRUCT_H

#include <cstdint>

namespace qolvan_detail {

// Each element receives its pixel's final unsigned value (0..65535) as soon as
// the pixel is decoded; the signed reading that later predictions average is
// that value's low 16 bits sign-extended. Storing the final value at once
// spares a second pass over the image that would map readings to 0..65535.
inline int32_t reading(int32_t stored) {
  return static_cast<int16_t>(static_cast<uint16_t>(stored));
}

inline int32_t wrap16(int32_t v) { return static_cast<int16_t>(v); }

// Reconstructs pixels i0 .. i0+k-1 (k >= 1) of an image of width mx (mx >= 1,
// i0 + k <= the pixel count) from their differences d[0..k-1], each already
// reduced to -32768..32767 (only a difference modulo 65536 reaches a pixel).
// r carries the reading of the pixel before: in, that of pixel i0-1 (unused
// when i0 == 0); out, that of pixel i0+k-1.
inline void reconstruct(int32_t *img, int64_t i0, int64_t k, const int32_t *d,
                        int32_t mx, int32_t &r) {
  int64_t i = i0;
  const int64_t stop = i0 + k;
  if (i == 0) {  // the first pixel is predicted as 0
    r = d[0];
    img[i++] = static_cast<uint16_t>(r);
  }
  // The rest of the first row, and the first pixel of the second row, are
  // predicted from the pixel just before them in linear order.
  const int64_t left_end = stop < int64_t(mx) + 1 ? stop : int64_t(mx) + 1;
  for (; i < left_end; ++i) {
    r = wrap16(r + d[i - i0]);
    img[i] = static_cast<uint16_t>(r);
  }
  if (i == stop) return;
  const int64_t w = mx;
  if (mx >= 2) {
    // From then on: the truncated average of the left, upper-right, upper and
    // upper-left neighbours by linear index. At the ends of a row these run on
    // into the adjacent rows, which is what linear indexing gives for free.
    // Readings lie in -32768..32767, so the sum cannot overflow. Only the
    // left neighbour is on the serial chain; the other three come from
    // elements stored at least mx - 1 pixels earlier.
    for (; i < stop; ++i) {
      const int32_t s = r + reading(img[i - w + 1]) + reading(img[i - w]) +
                        reading(img[i - w - 1]) + 2;
      r = wrap16(s / 4 + d[i - i0]);  // C++ division truncates toward zero
      img[i] = static_cast<uint16_t>(r);
    }
    return;
  }
  // mx == 1: the upper-right neighbour of pixel i is pixel i itself, not yet
  // decoded, so what the caller left in that element enters the sum, and the
  // 32-bit sum wraps in two's complement (done in unsigned arithmetic).
  int32_t r2 = reading(img[i - 2]);  // the pixel two before
  for (; i < stop; ++i) {
    const uint32_t s = uint32_t(r) + uint32_t(img[i]) + uint32_t(r) +
                       uint32_t(r2) + 2u;
    r2 = r;
    r = wrap16(int32_t(static_cast<int32_t>(s) / 4 + d[i - i0]));
    img[i] = static_cast<uint16_t>(r);
  }
}

}  // namespace qolvan_detail

#endif
