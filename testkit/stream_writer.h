// A test-only writer of packed streams: forms the same predictions as the
// reader from the readings of the pixels before each pixel and packs the
// differences in blocks whose counts and widths are drawn at random (any
// width that holds the block's differences, 32-bit fields with random upper
// halves), so that every header, width and straddle shows up.
#ifndef QOLVAN_STREAM_WRITER_H
#define QOLVAN_STREAM_WRITER_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace writer {

struct BitWriter {
  std::vector<uint8_t> bytes;
  uint64_t nbits = 0;
  // Appends the low w bits of v, least significant first.
  void put(uint64_t v, unsigned w) {
    for (unsigned b = 0; b < w; ++b, ++nbits) {
      if (nbits % 8 == 0) bytes.push_back(0);
      if ((v >> b) & 1) bytes.back() |= uint8_t(1u << (nbits % 8));
    }
  }
};

inline int32_t wrap16(int64_t v) { return int16_t(uint16_t(uint64_t(v) & 0xFFFF)); }

constexpr unsigned kWidth[8] = {0, 4, 5, 6, 7, 8, 16, 32};

// The smallest width code whose fields hold the difference d (-32768..32767).
inline unsigned width_code_for(int32_t d) {
  for (unsigned c = 0; c < 6; ++c) {
    const int32_t half = kWidth[c] ? 1 << (kWidth[c] - 1) : 0;
    if (c == 0 ? d == 0 : (d >= -half && d < half)) return c;
  }
  return 6;
}

// Packs `values` (0..65535, pixel i at index i) of an image mx pixels wide.
// `prior` is what the reader's image holds before decoding (it matters only
// for mx == 1); empty means zeros. `last_bits` are or-ed into the unused high
// bits of the last byte, which a reader must ignore. With `zero_runs`, a run
// of 128 zero differences (or one reaching the last pixel) always becomes one
// width-0 block of 6 bits, as a writer minimising bits would make it.
inline std::vector<uint8_t> encode(const std::vector<int32_t> &values, int32_t mx,
                                   std::mt19937_64 &rng,
                                   const std::vector<int32_t> &prior = {},
                                   uint8_t last_bits = 0, bool zero_runs = false) {
  const int64_t total = int64_t(values.size());
  std::vector<int32_t> R(values.size());
  for (int64_t i = 0; i < total; ++i) R[i] = wrap16(values[i]);
  auto pred = [&](int64_t i) -> int32_t {
    if (i == 0) return 0;
    if (i <= mx) return R[i - 1];
    const int32_t upright = mx == 1 ? (prior.empty() ? 0 : prior[i]) : R[i - mx + 1];
    const uint32_t s = uint32_t(R[i - 1]) + uint32_t(upright) + uint32_t(R[i - mx]) +
                       uint32_t(R[i - mx - 1]);
    return int32_t(s + 2) / 4;
  };
  std::vector<int32_t> diff(values.size());
  for (int64_t i = 0; i < total; ++i) diff[i] = wrap16(int64_t(R[i]) - pred(i));

  BitWriter out;
  for (int64_t i = 0; i < total;) {
    unsigned cc = unsigned(rng() % 8);
    if (zero_runs) {
      const int64_t run = std::min<int64_t>(128, total - i);
      if (std::all_of(diff.begin() + i, diff.begin() + i + run, [](int32_t d) { return d == 0; })) {
        out.put(7, 6);  // 128 fields of width 0
        i += run;
        continue;
      }
    }
    const int64_t k = std::min<int64_t>(int64_t(1) << cc, total - i);
    unsigned need = 0;
    for (int64_t j = 0; j < k; ++j) need = std::max(need, width_code_for(diff[i + j]));
    // Mostly the tightest width, sometimes any wider one.
    const unsigned wc = rng() % 3 ? need : need + unsigned(rng() % (8 - need));
    out.put(cc | (wc << 3), 6);
    for (int64_t j = 0; j < k; ++j) {
      uint64_t f = uint32_t(diff[i + j]);
      if (kWidth[wc] == 32) f = (f & 0xFFFF) | (uint64_t(rng()) << 16);
      out.put(f, kWidth[wc]);
    }
    i += k;
  }
  if (out.nbits % 8) out.bytes.back() |= uint8_t(last_bits & ~((1u << (out.nbits % 8)) - 1));
  return out.bytes;
}

}  // namespace writer

#endif
