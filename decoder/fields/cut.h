// Cutting the fields of whole blocks out of the stream, many blocks at a
// time, for the row engines: the contract every cutter keeps. Internal to
// the decoder.
#ifndef QOLVAN_FIELDS_H
#define QOLVAN_FIELDS_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>

#include "bounds.h"

namespace qolvan_detail {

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
// A cutter that finds its blocks run short (of one or two fields) says so
// in `short_blocks`.
struct CutJob {
  const uint8_t *src;
  uint64_t pos;
  int32_t *d;
  int64_t want;
  int64_t got;
  int64_t fetch;
  bool dense;
  bool short_blocks;
};

// The portable cutter (fields/cut_portable.cpp), whose reach is
// kPortableReachBytes.
int64_t cut_portable(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want);

// The lines asked for before each block of a dense stream, 64 bytes apart:
// as many as a block of 128 fields of 16 bits takes.
constexpr int64_t kFetchLines = 4;

}  // namespace qolvan_detail

#endif
