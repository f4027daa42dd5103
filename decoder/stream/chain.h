// Pixel reconstruction: turns decoded differences into pixels. Internal to the
// decoder (and shared with its benchmark's floor kernel); not part of the
// public interface in qolvan.h.
#ifndef QOLVAN_RECONSTRUCT_H
#define QOLVAN_RECONSTRUCT_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>

#include "stream/format.h"

namespace qolvan_detail {

// Each element receives its pixel's final unsigned value (0..65535) as soon as
// the pixel is decoded; the signed reading that later predictions average is
// that value's low 16 bits sign-extended. Storing the final value at once
// spares a second pass over the image that would map readings to 0..65535.
QOLVAN_ALWAYS_INLINE int32_t reading(int32_t stored) {
  return static_cast<int16_t>(static_cast<uint16_t>(stored));
}

QOLVAN_ALWAYS_INLINE int32_t wrap16(int32_t v) { return static_cast<int16_t>(v); }

// The four-neighbour step, r' = wrap16(trunc((r + u) / 4) + d), where u is
// the sum of the three upper neighbours plus 2, is the serial chain of the
// whole decoder. It is run on z = r * 2^14 + g, with 0 <= g < 2^14:
//  - trunc(t / 4) is floor(t / 4) for t >= 0 and floor((t + 3) / 4) for
//    t < 0, and adding d inside gives floor((t + 4d) / 4) and
//    floor((t + 3 + 4d) / 4): two sums from z with a constant known early,
//    c = (u + 4d) * 2^14;
//  - t = r + u < 0 exactly when z + u * 2^14 < 0 (g < 2^14 cannot cross
//    zero, and |t| < 2^17 keeps the sum within 32 bits);
//  - shifting the chosen sum right by 2 leaves floor(..) mod 2^16 in bits
//    14..29, sign-extended above; g (below 2^14) shifts a sum by less than a
//    quarter of a unit, which never changes a floor of a quarter, and the
//    low bits that remain form the next g. Wrapping modulo 2^32 only loses
//    bits above those kept.
// So a step on the chain is an add, an add of a constant, a select and a
// shift; the sign test runs beside them.
QOLVAN_ALWAYS_INLINE int32_t scaled(int32_t r) { return int32_t(uint32_t(r) << 14); }
QOLVAN_ALWAYS_INLINE int32_t unscaled(int32_t z) { return z >> 14; }
QOLVAN_ALWAYS_INLINE int32_t unscaled_value(int32_t z) { return int32_t((uint32_t(z) >> 14) & 0xFFFF); }

// One step from z, uq = u * 2^14 and c = (u + 4d) * 2^14 (modulo 2^32).
QOLVAN_ALWAYS_INLINE int32_t chain_step(int32_t z, uint32_t uq, uint32_t c) {
#if defined(__GNUC__)
  __asm__("" : "+r"(c));  // keep c off the chain: one add from z, not two
#endif
  uint32_t pick = uint32_t(z) + c;        // t >= 0
  const uint32_t up = pick + (3u << 14);  // t < 0
  // The sign of t follows the image (noise flips it at random), so this must
  // be a select, never a branch; compilers left to themselves may branch.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  uint32_t t = uint32_t(z);
  __asm__("addl %[uq], %[t]\n\tcmovsl %[up], %[pick]"
          : [t] "+r"(t), [pick] "+r"(pick)
          : [uq] "r"(uq), [up] "r"(up)
          : "cc");
#else
  if (int32_t(uint32_t(z) + uq) < 0) pick = up;
#endif
  return int32_t(pick) >> 2;
}

// The four-neighbour chain from pixel mx + 1 on (mx >= 2), carried from
// pixel to pixel: z as in chain_step, and the upper neighbours as a sliding
// window, one load a pixel. The upper three were stored at least mx - 1
// pixels earlier, so only the left neighbour is on the serial chain.
struct Chain {
  int32_t *out;       // the next pixel
  const int32_t *up;  // the same pixel one row up
  int32_t z, ul, uc;  // z; the readings of up[-1] and up[0]

  __attribute__((always_inline)) void step(int32_t diff) {
    const int32_t ur = reading(up[1]);
    const int32_t u = ul + uc + ur + 2;
    ul = uc;
    uc = ur;
    const uint32_t uq = uint32_t(u) << 14;
    z = chain_step(z, uq, uq + (uint32_t(diff) << 16));
    *out++ = unscaled_value(z);
    ++up;
  }
};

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
    Chain c{img + i, img + (i - w), scaled(r), reading(img[i - w - 1]), reading(img[i - w])};
    for (; i < stop; ++i) c.step(d[i - i0]);
    r = unscaled(c.z);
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
