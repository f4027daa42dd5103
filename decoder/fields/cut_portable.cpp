// The portable field cutter, plain C++.
//
// A switch over the 64 block headers picks a body whose schedule is fixed at
// compile time: an 8-byte load at the byte the next field starts in, as many
// fields as the loaded bits hold, each cut out by shifts by constants, and
// again. The only data-dependent branch is the switch itself.
#include <cstring>

#include "fields/cut.h"
#include "stream/format.h"

namespace qolvan_detail {

namespace {

// An 8-byte load at the byte that holds stream bit p, shifted so that bit p
// comes first: at least 57 stream bits from p on.
inline uint64_t bits_at(const uint8_t *src, uint64_t p) {
  return load_le64(src + (p >> 3)) >> (p & 7);
}

// Only the low 16 bits of a field reach a pixel (a difference counts modulo
// 65536), so only those are cut, and a wider field's upper bits need not be
// loaded at all.
template <unsigned W>
constexpr unsigned kKept = W < 16 ? W : 16;

// How many fields of W bits one load serves: field u needs the bits u * W ..
// u * W + kept - 1 of the 57.
template <unsigned W>
constexpr unsigned kPerLoad = (57 - kKept<W>) / W + 1;

// N fields of W bits from the bottom of `bits` on, each sign-extended from
// its kept bits: two shifts, the first bringing its top kept bit to bit 63.
template <unsigned W, unsigned N>
__attribute__((always_inline)) inline void fields_from(uint64_t bits, int32_t *d) {
  constexpr unsigned kept = kKept<W>;
  static_assert((N - 1) * W + kept <= 57, "one load holds the fields of a group");
#pragma GCC unroll 16
  for (unsigned u = 0; u < N; ++u)
    d[u] = int32_t(int64_t(bits << (64 - kept - u * W)) >> (64 - kept));
}

// The 2^CC fields of width code WC whose first field starts at stream bit p.
template <unsigned CC, unsigned WC>
__attribute__((always_inline)) inline void block_fields(const uint8_t *src, uint64_t p, int32_t *d) {
  constexpr unsigned k = 1u << CC, W = kWidth[WC];
  if constexpr (W == 0) {
    // Zeros eight at a time (a few elements past a short block), in stores
    // the compiler keeps as they are: a call or a string store costs more
    // than the block.
    uint64_t zero = 0;
#if defined(__GNUC__)
    __asm__("" : "+r"(zero));
#endif
    for (unsigned j = 0; j < k; j += 8)
      for (unsigned u = 0; u < 8; u += 2) std::memcpy(d + j + u, &zero, sizeof zero);
  } else {
    constexpr unsigned group = kPerLoad<W> < k ? kPerLoad<W> : k;
    constexpr unsigned groups = k / group, rest = k % group;
#pragma GCC unroll 16
    for (unsigned g = 0; g < groups; ++g, p += group * W, d += group)
      fields_from<W, group>(bits_at(src, p), d);
    if constexpr (rest > 0) fields_from<W, rest>(bits_at(src, p), d);
  }
}

}  // namespace

// Every load starts at a header or at a field of the block being cut, so it
// reaches at most 7 bytes past the byte that block ends in; d receives the
// fields of the blocks cut and, after a width-0 block of fewer than eight,
// a few zeros more.
static_assert(sizeof(uint64_t) <= kPortableReachBytes, "the portable cutter's reach");
int64_t cut_portable(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want) {
  uint64_t p = pos;
  int64_t got = 0;
  do {
    const uint64_t first = p + 6;
    int32_t *out = d + got;
    // Each body advances p and got by constants: where the switch is
    // predicted, the next header's load need not wait for this one's.
#define QOLVAN_CASE(H)                                          \
  case H:                                                       \
    block_fields<((H) & 7), ((H) >> 3)>(src, first, out);        \
    p = first + (uint64_t(kWidth[(H) >> 3]) << ((H) & 7));     \
    got += int64_t(1) << ((H) & 7);                              \
    break;
#define QOLVAN_CASES8(H)                                                    \
  QOLVAN_CASE(H) QOLVAN_CASE(H + 1) QOLVAN_CASE(H + 2) QOLVAN_CASE(H + 3) \
  QOLVAN_CASE(H + 4) QOLVAN_CASE(H + 5) QOLVAN_CASE(H + 6) QOLVAN_CASE(H + 7)
    switch (bits_at(src, p) & 63) {
      QOLVAN_CASES8(0) QOLVAN_CASES8(8) QOLVAN_CASES8(16) QOLVAN_CASES8(24)
      QOLVAN_CASES8(32) QOLVAN_CASES8(40) QOLVAN_CASES8(48) QOLVAN_CASES8(56)
    }
#undef QOLVAN_CASES8
#undef QOLVAN_CASE
  } while (got < want);
  pos = p;
  return got;
}

}  // namespace qolvan_detail
