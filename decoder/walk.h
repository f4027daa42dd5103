// The length walks: from a block header on, one step per block, to the bytes
// a complete stream needs. Internal to the decoder.
#ifndef QOLVAN_WALK_H
#define QOLVAN_WALK_H

#include <cstdint>

namespace qolvan_detail {

// The walk from the header at stream bit pos with `left` pixels to come
// (n >= 0): ceil(B/8) when that is at most n, else a lower bound on it above
// n. Reads only header bytes, none at or past ceil(B/8), none at or past
// byte n: the unpacking entries' own bound.
int64_t stream_bytes_from(const uint8_t *cmpr, int64_t n, uint64_t pos, int64_t left);

// How far past ceil(B/8) the walk below may reach (and then only to ask for
// a cache line ahead, never to read it).
constexpr int64_t kWalkReachBytes = 2048;

// The same result as stream_bytes_from(cmpr, n, 0, total), for the whole
// stream, asking for the stream's cache lines ahead of the walk. Reads
// nothing at or past byte n.
int64_t stream_bytes_ahead(const uint8_t *cmpr, int64_t n, int64_t total);

}  // namespace qolvan_detail

#endif
