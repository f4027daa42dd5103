// The SIMD field cutter's block step: AVX2, eight fields a step. Internal to
// the decoder: the cutter (cut_avx2.cpp) cuts blocks by it, and so does the
// AVX2 serial row, between the steps of its chain (lanes_avx2.cpp).
//
// Eight fields of w bits take exactly w bytes, so every group of eight in a
// block starts at the same bit offset within its first byte, and one table
// entry per (width code, offset 0..7) serves the whole block:
//  - the group's bytes go into the two 16-byte halves of a register (fields
//    0-3 from the group's first byte on, fields 4-7 from `high` bytes
//    further: 0 for widths up to 8, else 8 or 16);
//  - a byte shuffle puts into 32-bit lane k the 4 bytes from the one that
//    holds field k's first bit on;
//  - a shift left by 32 - kept - s (s: the field's first bit within that
//    byte, kept: its width, at most 16) brings the field's kept top bit to
//    bit 31, and an arithmetic shift right by 32 - kept sign-extends it.
//    Only the low 16 bits of a wider field reach a pixel, so those are all
//    that is kept (they always lie within the 4 bytes).
// Width 0 shuffles in zeros. The header walk is the only chain from block to
// block: a load, a few shifts and an add.
#ifndef QOLVAN_CUT_AVX2_H
#define QOLVAN_CUT_AVX2_H

#include <cstdint>

#include "fields/cut.h"

#ifdef QOLVAN_CUT_AVX2

#include <immintrin.h>

#include "stream/format.h"

namespace qolvan_detail {

namespace cut_simd {

struct alignas(32) Step {
  uint8_t shuffle[32];
  uint32_t up[8];
  uint32_t down[8];
  uint32_t unused[8];  // keeps an entry 128 bytes, so an index is a shift
};

struct Steps {
  Step at[64];  // [width code * 8 + offset of the first field]
};

constexpr Steps make_steps() {
  Steps t{};
  for (unsigned wc = 0; wc < 8; ++wc) {
    const unsigned w = kWidth[wc], kept = w < 16 ? w : 16;
    const unsigned high = w <= 8 ? 0 : w / 2;
    for (unsigned off = 0; off < 8; ++off) {
      Step &s = t.at[wc * 8 + off];
      for (unsigned k = 0; k < 8; ++k) {
        const unsigned bit = off + k * w, from = (bit >> 3) - (k < 4 ? 0 : high);
        for (unsigned b = 0; b < 4; ++b) s.shuffle[4 * k + b] = uint8_t(w == 0 ? 0x80 : from + b);
        s.up[k] = w == 0 ? 0 : 32 - kept - (bit & 7);
        s.down[k] = w == 0 ? 0 : 32 - kept;
      }
    }
  }
  return t;
}

inline constexpr Steps kSteps = make_steps();

// Every shuffle index stays inside its 16-byte half.
constexpr bool shuffles_in_halves() {
  for (const Step &s : kSteps.at)
    for (uint8_t b : s.shuffle)
      if (b != 0x80 && b > 15) return false;
  return true;
}
static_assert(shuffles_in_halves(), "a group's bytes fit the two halves");

// The offset of the second half's bytes of the block whose header is in the
// low 6 bits of h: from a constant, a byte per width code (as header_width).
inline uint64_t header_high(uint64_t h) {
  return (0x1008000000000000ull >> (h & 0x38)) & 0xFF;
}

// Eight fields from q on into d[0..8).
__attribute__((target("avx2,bmi2"), always_inline)) inline void group(
    const uint8_t *q, uint64_t high, __m256i shuffle, __m256i up, __m256i down, int32_t *d) {
  __m256i v = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)));
  v = _mm256_inserti128_si256(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + high)), 1);
  v = _mm256_shuffle_epi8(v, shuffle);
  v = _mm256_srav_epi32(_mm256_sllv_epi32(v, up), down);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), v);
}

}  // namespace cut_simd

// The block whose header is at stream bit p into d: its count of fields,
// with p moved to the next header. A block is cut kFirst fields (16 or 32)
// first, whatever its count, then two groups (16 fields) at a time, so the
// branches on the data are whether the block has more fields to come and
// whether it is a full block of width 0. Two groups a step, not four, cost
// the same where blocks are mostly of 4 to 32 fields (the realistic frames)
// and took a tenth off the decode where many hold one or two (readings at
// the wrap), measured side by side on Xeon Skylake-SP; one group a step was
// slower on the realistic frames. So the cuts for the serial rows, which
// take the frames at the wrap, cut 16 first; those for the lane rows cut 32
// (see RowCutLanes). Of 32, d receives up to 31 elements past a block, and
// the loads of a 1-field block of width 32 reach 124 bytes past the byte it
// ends in (the fourth group's second half ends 128 bytes after the block's
// first field byte); of 16, 15 elements and 60 bytes: inside the reach and
// slack of fields.h.
//
// The step has one form for every width. Tried beside it, with a branch on
// the block's width (AMD EPYC, Zen 5, the AVX2 engine): width 16 by 16-bit
// shifts of two 32-byte loads and a sign extension, which took noise to
// 0.95 to 0.98 of the time, but frames at the wrap, whose widths 16 and 4
// alternate at random, to 1.05 to 1.07, and kept to the lane rows,
// realistic 1024 x 1024 to up to 1.06; 16 fields of width 4 to 7 out of
// one 16-byte load, which took realistic frames to 1.00 to 1.11, and noise
// and zeros, which never take it, to 1.05 to 1.08. Without a branch: the
// table's entry chosen by the header's own bit offset, so that the loads
// start at the header's byte, and the second half's offset kept in the
// entry, four instructions a block fewer (2 % of the AVX2 row's, counted on
// realistic 1024 x 1024): realistic frames 0.99 to 1.03 of the time, zeros
// 0.95, the others 0.99 to 1.01 (copies of one build 0.98 to 1.02).
template <int kFirst = 16>
__attribute__((target("avx2,bmi2"), always_inline)) inline int64_t cut_block_avx2(
    const uint8_t *src, uint64_t &p, int32_t *d) {
  static_assert(kFirst == 16 || kFirst == 32, "whole steps of two groups");
  using namespace cut_simd;
  const uint64_t h = header_word(src, p);
  const uint64_t first = p + 6, w = header_width(h);
  const int64_t count = int64_t(1) << (h & 7);
  p = first + (w << (h & 7));
  if (h == 7) {
    // 128 fields of width 0, common where an image is flat: zeros, with
    // neither loads nor shuffles.
    const __m256i zero = _mm256_setzero_si256();
    for (int k = 0; k < 128; k += 8) _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + k), zero);
    return 128;
  }
  const Step &s = kSteps.at[(h & 0x38) | (first & 7)];
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.shuffle));
  const __m256i up = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.up));
  const __m256i down = _mm256_load_si256(reinterpret_cast<const __m256i *>(s.down));
  const uint64_t high = header_high(h);
  const uint8_t *q = src + (first >> 3);
  // Eight fields of w bits take w bytes.
  for (int k = 0; k < kFirst; k += 8) group(q + (k >> 3) * w, high, shuffle, up, down, d + k);
  for (int64_t k = kFirst; k < count; k += 16) {
    group(q + (k >> 3) * w, high, shuffle, up, down, d + k);
    group(q + (k >> 3) * w + w, high, shuffle, up, down, d + k + 8);
  }
  return count;
}

}  // namespace qolvan_detail

#endif

#if defined(__x86_64__) || defined(__i386__)

namespace qolvan_detail {

// The cut of the next row's blocks that an x86 row engine makes while its
// chains run (see CutJob): the job's state held in locals for the length of
// the row, a block at a time between the chains' steps, the rest after them.
// RowCut and RowCutLanes (below) cut by the AVX2 block step, RowCutWide
// (cut_wide.h) by the 512-bit one. Where the build has no block step, no
// engine takes a job (row_cuts).
struct RowCutState {
  CutJob *job;
  const uint8_t *src;
  uint64_t pos;
  int32_t *d;
  int64_t got, want;
  int64_t fetch;
  bool dense;

  // Inlined, so that the state stays in registers through the row; built
  // for the least that every engine's region has, so that each can inline
  // it (and ask_ahead and leave).
  __attribute__((target("avx2,bmi2"), always_inline)) explicit RowCutState(CutJob *next)
      : job(next), src(next ? next->src : nullptr), pos(next ? next->pos : 0),
        d(next ? next->d : nullptr), got(next ? next->got : 0), want(next ? next->want : 0),
        fetch(next ? next->fetch : 0), dense(next && next->dense) {}

  // The block step's request for the stream's line `fetch` bytes ahead of
  // the block at hand: the rows read the stream too slowly for the
  // hardware's own prefetch to run far enough ahead. Side by side, 4 KiB
  // ahead on streams of 2 MiB and more took realistic frames of 2048 x 2048
  // to 0.95 to 0.97 of the time, of 3456 x 3456 to 0.92 to 0.93, a frame at
  // the wrap of 2048 x 2048 to 0.94 to 0.95, noise and zeros as before; the
  // frames of 512 x 512 and 1024 x 1024, which ask for nothing ahead (fetch
  // 0), 0.98 to 1.03 (AMD EPYC, Zen 5). Any distance from 4 to 16 KiB did
  // as well. With fetch 0 the request is for the block's own line; skipped
  // there by a branch, the realistic frames of 512 x 512 to 1024 x 1024
  // took 0.98 to 1.00 of the time, as copies of one build did.
  // A block of noise (128 fields of 16 bits) spans four lines, and with one
  // asked for a block three in four still missed: the next three too, on a
  // dense stream, took noise of 2048 x 2048 to 0.78 to 0.80 of the time
  // (the AVX2 engine) and 0.70 (AVX-512), of 3456 x 3456 to 0.71 (AVX2),
  // the wrap to 0.99 to 1.01, noise of 1024 x 1024 to 0.98 to 1.06. Asked
  // for before every block of every stream, they took the realistic frames
  // to 0.99 to 1.03; one more line alone, 128 bytes on, noise to 0.93 to
  // 1.00; each line once as the cut came to it, by a loop, the realistic
  // frames to 1.11 (AMD EPYC, Zen 5).
  __attribute__((target("avx2,bmi2"), always_inline)) void ask_ahead() const {
    const uint8_t *const at = src + (pos >> 3) + fetch;
    __builtin_prefetch(at);
    if (dense)
      for (int64_t k = 1; k < kFetchLines; ++k) __builtin_prefetch(at + 64 * k);
  }
  // The job left where the cut ends.
  __attribute__((target("avx2,bmi2"), always_inline)) void leave() const {
    if (job) {
      job->pos = pos;
      job->got = got;
    }
  }
};

template <int kFirst>
struct RowCutOf : RowCutState {
#ifdef QOLVAN_CUT_AVX2
  static constexpr bool cuts = true;
#else
  static constexpr bool cuts = false;
#endif
  // Not the inherited constructor, which would be built for the baseline
  // and so could not take the one above inline.
  __attribute__((always_inline)) explicit RowCutOf(CutJob *next) : RowCutState(next) {}

  // One block, where more are wanted.
  __attribute__((target("avx2,bmi2"), always_inline)) void block() {
#ifdef QOLVAN_CUT_AVX2
    if (got < want) {
      ask_ahead();
      got += cut_block_avx2<kFirst>(src, pos, d + got);
    }
#endif
  }
  // The rest, and the job left where the cut ends.
  __attribute__((target("avx2,bmi2"), always_inline)) void finish() {
#ifdef QOLVAN_CUT_AVX2
    while (got < want) got += cut_block_avx2<kFirst>(src, pos, d + got);
#endif
    leave();
  }
};

// The serial rows' cut, 16 fields of each block first, and the lane rows',
// 32. With 32, blocks of 17 to 32 fields take no branch on their count:
// the realistic frames' blocks hold 4 to 32 fields, and the branch on
// whether one has more than 16 went either way at random. The lane rows of
// the AVX2 engine took 0.89 to 0.93 of the time on realistic frames of
// 1024 x 1024 to 3456 x 3456 with it, noise the same, frames of 512 x 512
// decoded again and again 1.05 (AMD EPYC, Zen 5; not measured on Xeon
// Skylake-SP, where four groups a step cost the same, above).
using RowCut = RowCutOf<16>;
using RowCutLanes = RowCutOf<32>;

}  // namespace qolvan_detail

#endif

#endif
