// The portable lane engine: plain C++ with the compilers' generic vectors of
// four 32-bit words, which every target maps to its own instructions (SSE2,
// the x86-64 baseline; NEON; or pairs of scalar words where there are none).
#include <cstring>

#include "rows/lane_row.h"

namespace qolvan_detail {

namespace {

typedef uint32_t Words4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));

struct Generic4 {
  using vec = Words4;
  static constexpr int width = 4;
  static constexpr int tile = 4;
  static constexpr int tile_lanes = 4;
  using Cut = NoCut;
  static vec load(const uint32_t *p) {
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(uint32_t *p, vec v) { std::memcpy(p, &v, sizeof v); }
  static vec add(vec a, vec b) { return a + b; }
  static void keep(vec &) {}
  // lane_chain_step on four lanes: the comparison gives all ones where true.
  static vec chain_step(vec z, vec s3, vec e) {
    const vec t = z + s3;
    const vec fix = vec(Ints4(t) < -int32_t(kRound)) & kTrunc;
    return vec((Ints4(t + e + fix)) >> 2);
  }
  static vec junkless(vec z) { return z & kReadingMask; }
  static vec with_first(vec z, uint32_t first) {
    z[0] = first;
    return z;
  }
  // Lane masks: all ones in a lane where true.
  using mask = Words4;
  static mask eq(vec a, vec b) { return mask(a == b); }
  static mask unless(mask no, mask m) { return m & ~no; }
  static vec pick(mask m, vec yes, vec no) { return (yes & m) | (no & ~m); }
  static uint32_t bits(mask m) {
    return (m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8);
  }
  static mask lanes(uint32_t b) {
    const vec bit = {1, 2, 4, 8};
    return mask((bit & b) == bit);
  }
  // to[j] = from[j - 1], j = 1 .. 14, to[15] = last[14] (to[0] = from[3]).
  // By copies of the run of lanes: shuffles of elements across vectors
  // cost more than unaligned loads and stores on the plainest vector sets.
  static void lanes_up(uint32_t *to, const uint32_t *from, const uint32_t *last) {
    const uint32_t first = from[3], end = last[14];
    std::memcpy(to + 1, from, 14 * sizeof(uint32_t));
    to[0] = first;
    to[15] = end;
  }
  // to[j] = from[j + 1], j = 0 .. 13, to[14] = last[15], to[15] = end.
  static void lanes_down(uint32_t *to, const uint32_t *from, const uint32_t *last, uint32_t end) {
    const uint32_t l = last[15];
    std::memcpy(to, from + 1, 14 * sizeof(uint32_t));
    to[14] = l;
    to[15] = end;
  }
  // A 4 x 4 transpose: out row i gathers element i of the four in rows.
  static void transpose(vec &a, vec &b, vec &c, vec &d) {
    const vec t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const vec t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const vec t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const vec t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  }
  // dst[i * ds + k] = chain_diff(src[k * ss + i]), i, k < 4 (src's row 3
  // `back` elements earlier).
  static void tile_in(uint32_t *dst, int64_t ds, const int32_t *src, int64_t ss, int64_t back) {
    vec r[4];
    for (int k = 0; k < 4; ++k) {
      std::memcpy(&r[k], src + k * ss - (k == 3 ? back : 0), sizeof r[k]);
      r[k] = (r[k] << 16) + kRound;
    }
    transpose(r[0], r[1], r[2], r[3]);
    for (int i = 0; i < 4; ++i) store(dst + i * ds, r[i]);
  }
  // dst[k * ds + i] = the output value of src[i * ss + k], i, k < 4 (dst's
  // row 3 `back` elements earlier).
  static void tile_out(int32_t *dst, int64_t ds, const uint32_t *src, int64_t ss, int64_t back) {
    vec r[4];
    for (int i = 0; i < 4; ++i) r[i] = (load(src + i * ss) >> 14) & 0xFFFF;
    transpose(r[0], r[1], r[2], r[3]);
    for (int k = 0; k < 4; ++k) std::memcpy(dst + k * ds - (k == 3 ? back : 0), &r[k], sizeof r[k]);
  }
};

}  // namespace

QOLVAN_ROW_ENTRY void rows_portable(LaneRows &lanes, int32_t *out, const int32_t *d, CutJob *next) {
  lane_row<Generic4, kLanes / 4>(lanes, out, d, next);
}

}  // namespace qolvan_detail
