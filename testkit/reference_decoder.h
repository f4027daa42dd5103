// A plain, obviously correct decoder: the unpacking state machine written out
// step by step, with a 32-bit bit window and a one-byte spare, refilled a byte
// at a time. The fast decoder is checked against it; it is also the baseline
// the benchmark measures against. Kept deliberately literal, not fast.
#ifndef QOLVAN_REFERENCE_DECODER_H
#define QOLVAN_REFERENCE_DECODER_H

#include <cstdint>

namespace reference {

// Decodes like the unpacking entries. A stream that ends before the image is
// complete reads as if padded with zero bytes. Returns how many bytes the
// state machine loaded (counting those past the end).
inline int64_t decode(int32_t n, const uint8_t *cmpr, int32_t mx, int32_t my,
                      int32_t *img) {
  static const int32_t bitdecode[8] = {0, 4, 5, 6, 7, 8, 16, 32};
  static const int32_t setbits[17] = {0,    1,    3,     7,     15,   31,
                                      63,   127,  255,   511,   1023, 2047,
                                      4095, 8191, 16383, 32767, 65535};
  if (mx <= 0 || my <= 0 || int64_t(mx) * my > 2147483647) return 0;
  const int32_t ntotal = mx * my;

  uint32_t window = 0;
  int32_t nvalid = 0;
  uint32_t spare = 0;
  int32_t nspare = 0;
  int64_t ibyte = 0;
  int32_t ipix = 0;
  int32_t nleft = 0;
  int32_t width = 0;

  auto load_byte = [&] {
    spare = ibyte < n ? cmpr[ibyte] : 0;
    ibyte += 1;
    nspare = 8;
  };
  auto at = [&](int64_t x, int64_t y) -> int32_t & { return img[x + y * mx]; };

  while (ipix < ntotal) {
    if (nvalid >= 6) {
      const uint32_t countcode = window & 7;
      const uint32_t widthcode = (window >> 3) & 7;
      nleft = 1 << countcode;
      width = bitdecode[widthcode];
      window >>= 6;
      nvalid -= 6;
      while (nleft > 0 && ipix < ntotal) {
        if (nvalid >= width) {
          nleft -= 1;
          uint32_t diff = 0;
          if (width > 0) {
            const uint32_t mask = width == 32 ? 0xFFFFFFFFu : uint32_t(setbits[width]);
            diff = window & mask;
            nvalid -= width;
            window = width == 32 ? 0 : window >> width;
            if ((diff >> (width - 1)) & 1) diff |= ~mask;
          }
          // Pixel reconstruction of pixel i = ipix.
          const int32_t i = ipix;
          const int32_t x = i % mx, y = i / mx;
          uint32_t value;
          if (i == 0) {
            value = diff;
          } else if (i <= mx) {
            value = diff + (uint32_t(img[i - 1]) & 0xFFFF);
          } else {
            int32_t p[4];
            if (x == 0) {
              p[0] = at(mx - 1, y - 1);
              p[1] = at(1, y - 1);
              p[2] = at(0, y - 1);
              p[3] = at(mx - 1, y - 2);
            } else if (x == mx - 1) {
              p[0] = at(mx - 2, y);
              p[1] = at(0, y);
              p[2] = at(mx - 1, y - 1);
              p[3] = at(mx - 2, y - 1);
            } else {
              p[0] = at(x - 1, y);
              p[1] = at(x + 1, y - 1);
              p[2] = at(x, y - 1);
              p[3] = at(x - 1, y - 1);
            }
            const uint32_t s = uint32_t(p[0]) + uint32_t(p[1]) +
                               uint32_t(p[2]) + uint32_t(p[3]);
            const int32_t pred = int32_t(s + 2) / 4;  // toward zero
            value = diff + uint32_t(pred);
          }
          img[i] = int16_t(uint16_t(value & 0xFFFF));
          ipix += 1;
        } else if (nspare == 0) {
          load_byte();
        } else {
          window |= spare << nvalid;
          if (nspare >= 32 - nvalid) {
            spare >>= 32 - nvalid;
            nspare -= 32 - nvalid;
            nvalid = 32;
          } else {
            nvalid += nspare;
            nspare = 0;
          }
        }
      }
    } else if (nspare > 0) {
      window |= spare << nvalid;
      nvalid += nspare;
      nspare = 0;
    } else {
      load_byte();
    }
  }
  for (int64_t y = 0; y < my; ++y)
    for (int64_t x = 0; x < mx; ++x)
      if (at(x, y) < 0) at(x, y) += 65536;
  return ibyte;
}

}  // namespace reference

#endif
