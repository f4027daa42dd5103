// The length walks: from a block header on, one step per block, to the bytes
// a complete stream needs. Internal to the decoder.
#ifndef QOLVAN_WALK_H
#define QOLVAN_WALK_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>

#include "bounds.h"

namespace qolvan_detail {

// The walk from the header at stream bit pos with `left` pixels to come
// (n >= 0): ceil(B/8) when that is at most n, else a lower bound on it above
// n. Reads only header bytes, none at or past ceil(B/8), none at or past
// byte n: the unpacking entries' own bound. Where it goes on by a stretch
// of one header, the blocks of such stretches are checked side by side.
int64_t stream_bytes_from(const uint8_t *cmpr, int64_t n, uint64_t pos, int64_t left);

// The same result as stream_bytes_from(cmpr, n, 0, total), for the whole
// stream, in one chain that asks for the stream's cache lines ahead of it;
// where the stream opens with a stretch of one header, the blocks of such
// stretches are checked side by side. Reads what stream_bytes_from reads.
int64_t stream_bytes_single(const uint8_t *cmpr, int64_t n, int64_t total);

// The same result again, on long streams in a few chains at once (after
// the stretches of one header it opens with, as above), and where the CPU
// has AVX-512 with VBMI, over the runs of short blocks by rings of their
// lengths (of one or two fields, and on streams that the rings walk in one
// chain blocks of any count too). Reads nothing at or past
// byte n, nor past the most bytes a stream of `total` pixels can need (38
// bits a pixel); below that it may read any byte (a short stream without
// the rings reads what stream_bytes_single reads).
int64_t stream_bytes_ahead(const uint8_t *cmpr, int64_t n, int64_t total);
// How stream_bytes_ahead steps: the plain way (a table's factor and a
// multiply, on every CPU), by BMI2's shift by a variable amount where the
// CPU has BMI2, and over runs of short blocks by the rings of their lengths
// where it has AVX-512 with VBMI too (where it has not, as by the shift).
// stream_bytes_ahead takes the rings only where the CPU prefers 512-bit
// vectors, as the automatic choice takes the VBMI cutter; else the shift.
enum class WalkSteps { portable, shift, rings };
// stream_bytes_ahead by the steps given: for the tests and the benchmark.
int64_t stream_bytes_ahead_by(const uint8_t *cmpr, int64_t n, int64_t total, WalkSteps steps);

}  // namespace qolvan_detail

#endif
