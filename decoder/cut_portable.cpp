// The portable field cutter: plain C++, one field at a time.
#include <cstring>

#include "fields.h"

namespace qolvan_detail {

namespace {

constexpr unsigned kWidthOf[8] = {0, 4, 5, 6, 7, 8, 16, 32};

inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The w-bit field (w <= 32) at stream bit pos, reduced to -32768..32767.
inline int32_t field_at(const uint8_t *src, uint64_t pos, unsigned w) {
  const uint64_t bits = load_le64(src + (pos >> 3)) >> (pos & 7);
  const unsigned kept = w < 16 ? w : 16;
  return int32_t(int64_t(bits << (64 - kept)) >> (64 - kept));
}

}  // namespace

int64_t cut_portable(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want) {
  int64_t got = 0;
  while (got < want) {
    const unsigned h = unsigned(load_le64(src + (pos >> 3)) >> (pos & 7)) & 63;
    pos += 6;
    const unsigned w = kWidthOf[h >> 3];
    const int64_t k = int64_t(1) << (h & 7);
    if (w == 0) {
      for (int64_t j = 0; j < k; ++j) d[got + j] = 0;
    } else {
      for (int64_t j = 0; j < k; ++j, pos += w) d[got + j] = field_at(src, pos, w);
    }
    got += k;
  }
  return got;
}

CutFn cutter_for(Fields) { return cut_portable; }

}  // namespace qolvan_detail
