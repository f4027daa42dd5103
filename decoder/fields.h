// Cutting the fields of whole blocks out of the stream, many blocks at a
// time, for the row engines. Internal to the decoder.
#ifndef QOLVAN_FIELDS_H
#define QOLVAN_FIELDS_H

#include <cstdint>

#include "engines.h"

namespace qolvan_detail {

// Bytes past the end of the last block cut that a cutter may load (and then
// ignore). The caller keeps that many bytes of stream ahead of every call:
// with `far` pixels of the image still to follow the blocks cut, at least
// 6 * (far / 128) header bits of stream follow them.
constexpr int64_t kCutReachBytes = 64;

// Elements past the returned count that a cutter may write in d (and that
// then hold nothing of use).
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

int64_t cut_portable(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want);

// The cutter for a choice of field reader (automatic: the best the CPU runs).
CutFn cutter_for(Fields fields);

}  // namespace qolvan_detail

#endif
