// Cutting the fields of whole blocks out of the stream, many blocks at a
// time, for the row engines. Internal to the decoder.
#ifndef QOLVAN_FIELDS_H
#define QOLVAN_FIELDS_H

#include <cstdint>

#include "choice.h"

namespace qolvan_detail {

// Bytes past the end of the last block cut that a cutter may load (and then
// ignore): with e the stream bit where that block ends (pos on return), a
// cutter loads no byte at or beyond byte e / 8 + kCutReachBytes (rounded
// down). The caller keeps that many bytes of stream ahead of every call:
// with `far` pixels of the image still to follow the blocks cut, at least
// 6 * (far / 128) header bits of stream follow them. The SIMD cutters cut
// the first fields of a block, of width up to 32 bits, whatever its count:
// the AVX2 one 16, and needs 60 of these bytes (the lane rows' cut by its
// step, 32, and 124), the wide one 32, and needs 124; the portable one
// needs 8.
constexpr int64_t kCutReachBytes = 128;

// Elements past the returned count that a cutter may write in d (and that
// then hold nothing of use). The AVX2 cutter writes up to 15 (the lane
// rows' cut by its step 31), the wide one up to 31, the portable one up to
// 7 (each fills width-0 blocks a vector of zeros at a time).
constexpr int64_t kCutSlack = 64;

// Cuts whole blocks, from the block header at stream bit `pos` of src on,
// into d: each field as its difference reduced modulo 65536 to
// -32768..32767 (a width-0 block gives zeros), in stream order. Stops after
// the first block that brings the count to `want` or more (want >= 1);
// returns the count (want .. want + 127) and leaves pos at the next header.
// The caller has made sure that every byte up to kCutReachBytes past the
// last block cut lies inside the stream it may read, and that d has room for
// want + 127 + kCutSlack elements.
using CutFn = int64_t (*)(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want);

// Blocks cut a few at a time, in between other work (the x86 row engines
// cut the next row's blocks between the steps of their chains): from the
// header at stream bit `pos` of src on, into d, whole blocks until `got` is
// `want` or more, the blocks a CutFn call for `want` cuts, with the same
// conditions on the stream and on d. Before each block the cut asks the
// cache for the line of the byte `fetch` bytes past the block's first (0 or
// more), and where `dense`, for the kFetchLines - 1 lines after it too: the
// job's maker keeps every such byte inside the stream.
struct CutJob {
  const uint8_t *src;
  uint64_t pos;
  int32_t *d;
  int64_t want;
  int64_t got;
  int64_t fetch;
  bool dense;
};

// The lines asked for before each block of a dense stream, 64 bytes apart:
// as many as a block of 128 fields of 16 bits takes.
constexpr int64_t kFetchLines = 4;

// Word loads and shifts by constants, a body per block header; plain C++.
int64_t cut_portable(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QOLVAN_CUT_AVX2 1
// Byte shuffles and per-lane shifts, eight fields a step; needs AVX2 and
// BMI2.
int64_t cut_avx2(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want);
#define QOLVAN_CUT_WIDE 1
// Byte permutes across 64 bytes and per-lane shifts, sixteen fields a step;
// needs AVX-512 (F, BW) and VBMI, with AVX2 and BMI2.
int64_t cut_wide(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want);
#endif

#if defined(__x86_64__) || defined(__i386__)
// Whether the CPU is AMD's, family 1Ah (Zen 5) or later, whose 512-bit
// vector units are full width: there the AVX-512 engine and the wide cutter
// are the automatic choice.
bool full_width_avx512();
#endif

// Whether this build and CPU can run a choice of field reader (automatic and
// portable always can).
bool cutter_supported(Fields fields);

// The cutter for a choice of field reader (automatic: the best the CPU runs;
// a SIMD choice the CPU cannot run: the portable cutter).
CutFn cutter_for(Fields fields);

// Every cutter of this build that the CPU runs, the portable one first, for
// the tests and the benchmark; the list ends with an entry whose cut is null.
struct NamedCutter {
  const char *name;
  CutFn cut;
};
const NamedCutter *runnable_cutters();

}  // namespace qolvan_detail

#endif
