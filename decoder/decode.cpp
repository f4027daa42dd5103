// The packed-stream reader and the two unpacking entries.
//
// Stream layout: blocks, each a 6-bit header (count code in its low 3 bits,
// width code in the next 3) followed by 2^count fields of one width, two's
// complement, least significant bit first, no padding anywhere. Blocks go on
// until the last pixel; a count that runs past the last pixel is cut there.
#include "qolvan.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "choice.h"
#include "fields/cut.h"
#include "rows/lanes.h"
#include "stream/chain.h"
#include "stream/format.h"
#include "walk/walk.h"

namespace {

using namespace qolvan_detail;

constexpr int64_t kMaxPixels = 2147483647;

// The bit budget. A block header is kHeaderBits (6); a word load leaves at
// least 56 bits in hand; so a block entered with a word load has 50 bits for
// fields after its header.
constexpr unsigned kWordBits = 56;
constexpr unsigned kBitsAfterHeader = kWordBits - kHeaderBits;

// Word loads are allowed only while the stream provably goes on well past
// them, so that a generous n never lets the reader touch a byte the stream
// does not need. With `kFarPixels` pixels still to come when a block starts,
// at least (kFarPixels - 128) / 128 further block headers lie ahead of the
// current block. A word load reaches at most 63 + 64 bits past the bits
// consumed so far (up to 63 buffered, then the 8 bytes it loads).
constexpr int64_t kFarPixels = 24 * 128;
static_assert(kHeaderBits * ((kFarPixels - 128) / 128) >= 63 + 64,
              "word loads must stay inside the bytes the stream needs");

// A fused block starts with a word load and reaches at most this many bytes
// past the reader's next byte before it ends (128 fields of 32 bits, the
// header, the last word).
constexpr int64_t kFastBytes = 128 * 4 + 1 + 8;

// The field cutter of the lanes loads up to kCutReachBytes past the blocks it
// cuts; with kCutFarPixels pixels still to come after them, the headers of
// those pixels' blocks alone hold more bits than that.
constexpr int64_t kCutFarPixels =
    128 * ((8 * kCutReachBytes + 7 + kHeaderBits - 1) / kHeaderBits);
static_assert(kHeaderBits * (kCutFarPixels / 128) >= 8 * kCutReachBytes + 7,
              "the cutter's loads must stay inside the bytes the stream needs");
// The most bits a field takes with its share of a header: one-field blocks
// of 32 bits.
constexpr int64_t kMaxBitsPerPixel = 32 + kHeaderBits;
// The copy of the stream's last bytes that the cutter reads near the end:
// up to this many bytes less kCutReachBytes, and zeros after them.
constexpr int64_t kTailBytes = 1024 + kCutReachBytes;

// The cuts of the rows' jobs ask the cache for the stream kFetchBytes ahead
// of each block (see RowCut) on streams from kFetchFrom bytes on. Shorter
// ones fit in a core's own cache, where asking ahead gained nothing and
// cost 1 to 5 % (frames of 512 x 512 and 1024 x 1024, AMD EPYC, Zen 5).
// Where the last cut took a byte a field or more (dense), they ask for
// kFetchLines lines there, on streams of any length: against asking from
// kFetchFrom on, noise of 768 x 768 took 0.85 of the time, a frame at the
// wrap of 1024 x 1024 (2 MB) 0.89 to 0.90, both of 512 x 512 0.97 to 1.00,
// and with a new frame each call the wrap of 512 x 512 0.92 to 0.93 and
// noise 0.87 to 1.04 (AMD EPYC, Zen 5).
constexpr int64_t kFetchFrom = int64_t(2) << 20;
constexpr int64_t kFetchBytes = 4096;

// The one reader state. `buf` holds the next `nbits` unconsumed stream bits,
// the earliest in bit 0. Each bit of `buf` at or above `nbits` is either zero
// or the true stream bit at that place (a word load brings in more than it
// counts), so loading those bytes again and or-ing them in is harmless. Bytes
// at or past `end` (byte n) are never loaded: the bits there read as zero.
// `left` counts the pixels whose fields are still to come.
struct Reader {
  const uint8_t *src;   // the stream's first byte
  const uint8_t *end;   // one past the last byte the caller gave
  const uint8_t *next;  // the next byte not yet counted in nbits
  uint64_t buf;
  unsigned nbits;  // 0..63
  int64_t left;
  // Whether the length walk has found that the bytes the stream needs all
  // lie before byte n (then only the pixels to come bound the cutter).
  bool complete;
  bool walked;
  int64_t need;  // once walked: the bytes the stream needs, ceil(B/8)
  // Near the end, the cutter may read a copy of the stream's last needed
  // bytes, from byte tail_at on, followed by zeros (kTailBytes in all).
  uint8_t *tail;
  int64_t tail_at;
  // Whether the blocks of the last cut took a byte a field or more (blocks
  // of more than a line: see CutJob).
  bool dense;

  // The stream bit of the next unconsumed bit; exact while no bit past the
  // end has been counted (past it, an underestimate within 63 bits).
  uint64_t bit_pos() const { return uint64_t(next - src) * 8 - nbits; }

  // Moves to stream bit pos; needs the byte it lies in to be before the end
  // when pos is not on a byte boundary.
  void seek(uint64_t pos) {
    next = src + (pos >> 3);
    buf = 0;
    nbits = 0;
    if (const unsigned skip = unsigned(pos & 7)) {
      buf = uint64_t(*next++) >> skip;
      nbits = 8 - skip;
    }
  }

  // One unaligned 8-byte load; afterwards nbits >= kWordBits (with that many
  // or more already buffered it changes nothing). Needs end - next >= 8.
  void refill_word() {
    buf |= load_le64(next) << nbits;
    next += (63 - nbits) >> 3;
    nbits |= kWordBits;
  }

  // Byte by byte, only while fewer than `need` (<= 32) bits are buffered, so
  // no byte is loaded that the next item does not need; past the end, zeros.
  void refill_bytes(unsigned need) {
    while (nbits < need) {
      if (next < end) buf |= uint64_t(*next++) << nbits;
      nbits += 8;
    }
  }

  void refill(bool far, unsigned need) {
    if (far && end - next >= 8)
      refill_word();
    else
      refill_bytes(need);
  }

  // The header of the next block; needs kHeaderBits bits buffered.
  unsigned take_header() {
    const unsigned h = unsigned(buf) & kHeaderMask;
    buf >>= kHeaderBits;
    nbits -= kHeaderBits;
    return h;
  }

  // The next block's fields at d, every refill checked (and, while far from
  // the end, still a word load where 8 bytes remain before byte n); a block
  // that runs past the last pixel is cut there. Returns how many (1..128).
  int64_t checked_block(int32_t *d) {
    const bool far = left >= kFarPixels;
    if (nbits < kHeaderBits) refill(far, kHeaderBits);
    const unsigned h = take_header();
    const int64_t count = int64_t(1) << (h & 7);
    const int64_t k = count < left ? count : left;
    const unsigned w = kWidth[h >> 3];
    if (w == 0) {
      for (int64_t j = 0; j < k; ++j) d[j] = 0;
    } else {
      const unsigned kept = w < 16 ? w : 16;
      for (int64_t j = 0; j < k; ++j) {
        if (nbits < w) refill(far, w);
        d[j] = int32_t(int64_t(buf << (64 - kept)) >> (64 - kept));
        buf >>= w;
        nbits -= w;
      }
    }
    left -= k;
    return k;
  }

  // Whether a field cutter may cut blocks for `want` more pixels here: its
  // loads then stay inside the bytes the stream needs (the pixels to come
  // after the cut show that) and before byte n (shown by the most bits the
  // cut can take, or, near byte n, by the length walk, once).
  bool may_cut(int64_t want) {
    if (left - (want + 127) < kCutFarPixels) return may_cut_near_end(want);
    if (complete) return true;
    if (cut_end(want) + kCutReachBytes + 1 <= end - src) return true;
    walk();
    return complete;
  }

  // A byte past the last that the blocks cut for `want` more pixels from
  // here can take: at most want + 127 pixels of kMaxBitsPerPixel bits each.
  int64_t cut_end(int64_t want) const {
    return int64_t(bit_pos() / 8) + ((want + 127) * kMaxBitsPerPixel + 7) / 8;
  }

  // The length walk from here, once.
  void walk() {
    if (walked) return;
    walked = true;
    need = stream_bytes_from(src, end - src, bit_pos(), left);
    complete = need <= end - src;
  }

  // Near the image's end the pixels to come no longer show that the
  // cutter's loads stay inside the stream. Then a cut is allowed only in a
  // complete stream, where the headers of the blocks it would take, walked
  // here, show that they end at least kCutReachBytes before the last byte
  // the stream needs, and that none of them is the image's last block (which
  // may be cut short).
  bool may_cut_near_end(int64_t want) {
    walk();
    if (!complete) return false;
    uint64_t pos = bit_pos();
    for (int64_t got = 0; got < want;) {
      // A header of a block before the image's last lies before bit B, so
      // the bytes it is read from are needed bytes.
      const unsigned h = header_at(src, pos);
      const int64_t count = int64_t(1) << (h & 7);
      got += count;
      if (got >= left) return false;
      pos += kHeaderBits + uint64_t(count) * header_width(h);
    }
    if (int64_t(pos >> 3) + kCutReachBytes <= need || tail_at >= 0) return true;
    // From here on the cutter reads a copy of the bytes to the stream's end,
    // padded with zeros, when they fit: its loads past the blocks it cuts
    // then stay inside the copy.
    const int64_t at = int64_t(bit_pos() >> 3);
    if (!tail || need - at > kTailBytes - kCutReachBytes) return false;
    std::memcpy(tail, src + at, size_t(need - at));
    std::memset(tail + (need - at), 0, size_t(kTailBytes - (need - at)));
    tail_at = at;
    return true;
  }

  // Whole blocks for at least `want` pixels into d (see may_cut), cut
  // elsewhere: the job to do, from the stream or from its tail's copy, and
  // the reader moved past what it cut (nothing else reads in between).
  CutJob start_cut(int32_t *d, int64_t want) const {
    if (tail_at >= 0) return {tail, bit_pos() - uint64_t(tail_at) * 8, d, want, 0, 0, false};
    const int64_t n = end - src;
    const bool fetch =
        (n >= kFetchFrom || dense) && cut_end(want) + kFetchBytes + 64 * kFetchLines < n;
    return {src, bit_pos(), d, want, 0, fetch ? kFetchBytes : 0, fetch && dense};
  }
  int64_t finish_cut(const CutJob &job) {
    const uint64_t from = bit_pos();
    seek(job.src == src ? job.pos : job.pos + uint64_t(tail_at) * 8);
    dense = bit_pos() - from >= 8 * uint64_t(job.got);
    left -= job.got;
    return job.got;
  }

  // Cuts whole blocks for at least `want` pixels into d (see may_cut).
  int64_t cut(CutFn cutter, int32_t *d, int64_t want) {
    CutJob job = start_cut(d, want);
    job.got = cutter(job.src, job.pos, d, want);
    return finish_cut(job);
  }
};

// A field of W bits at the bottom of `bits`, sign-extended. Only a difference
// modulo 65536 reaches a pixel, so a 32-bit field (read whole) is cut to its
// low 16 bits, which keeps every difference within -32768..32767.
template <unsigned W>
inline int32_t field(uint64_t bits) {
  constexpr unsigned kept = W < 16 ? W : 16;
  return int32_t(int64_t(bits << (64 - kept)) >> (64 - kept));
}

template <unsigned W, unsigned N>
__attribute__((always_inline)) inline void fused_fields(Reader &b, Chain &c) {
  static_assert(N * W <= kWordBits, "one word load holds the fields of a group");
  const uint64_t bits = b.buf;
#pragma GCC unroll 16
  for (unsigned u = 0; u < N; ++u) c.step(field<W>(bits >> (u * W)));
  b.buf >>= N * W;
  b.nbits -= N * W;
}

// A whole block of 2^CC fields of width code WC, far from the end of the
// stream (word loads allowed throughout), each field going straight into the
// chain. Its schedule is fixed at compile time: a word load, as many fields
// as kWordBits hold, and again; so parsing and the serial reconstruction
// interleave instruction by instruction, with no branch inside that depends
// on the data. Entered with at least kBitsAfterHeader bits in hand (a word
// load, then the header).
template <unsigned CC, unsigned WC>
__attribute__((always_inline)) inline void fused_block(Reader &b, Chain &c) {
  constexpr unsigned k = 1u << CC, W = kWidth[WC];
  if constexpr (W == 0) {
    for (unsigned j = 0; j < k; ++j) c.step(0);
  } else {
    constexpr unsigned first = kBitsAfterHeader / W < k ? kBitsAfterHeader / W : k;
    constexpr unsigned group = kWordBits / W, groups = (k - first) / group,
                       rest = (k - first) % group;
    fused_fields<W, first>(b, c);
    for (unsigned g = 0; g < groups; ++g) {
      b.refill_word();
      fused_fields<W, group>(b, c);
    }
    if constexpr (rest > 0) {
      b.refill_word();
      fused_fields<W, rest>(b, c);
    }
  }
}

// Runs the fused block for header h and returns its count. A switch over all
// 64 headers, each body inlined, keeps the reader and the chain in registers
// from block to block.
__attribute__((always_inline)) inline int64_t fused_block_for(unsigned h, Reader &b, Chain &c) {
#define QOLVAN_CASE(H)                        \
  case H:                                     \
    fused_block<((H) & 7), ((H) >> 3)>(b, c); \
    return int64_t(1) << ((H) & 7);
#define QOLVAN_CASES8(H)                                                    \
  QOLVAN_CASE(H) QOLVAN_CASE(H + 1) QOLVAN_CASE(H + 2) QOLVAN_CASE(H + 3) \
  QOLVAN_CASE(H + 4) QOLVAN_CASE(H + 5) QOLVAN_CASE(H + 6) QOLVAN_CASE(H + 7)
  switch (h) {
    QOLVAN_CASES8(0) QOLVAN_CASES8(8) QOLVAN_CASES8(16) QOLVAN_CASES8(24)
    QOLVAN_CASES8(32) QOLVAN_CASES8(40) QOLVAN_CASES8(48) QOLVAN_CASES8(56)
  }
  __builtin_unreachable();
#undef QOLVAN_CASES8
#undef QOLVAN_CASE
}

// The chain at pixel i (> mx, mx >= 2), from the image before it.
Chain chain_at(int32_t *img, int64_t mx, int64_t i) {
  return Chain{img + i, img + (i - mx), scaled(reading(img[i - 1])), reading(img[i - mx - 1]),
               reading(img[i - mx])};
}

// k steps of the chain on fields cut beforehand; the chain runs as a local,
// which the pixel stores cannot reach, so that it stays in registers.
void chain_run(Chain &chain, const int32_t *d, int64_t k) {
  Chain c = chain;
  for (int64_t j = 0; j < k; ++j) c.step(d[j]);
  chain = c;
}

// Fused blocks into the chain while far from the end and until no more than
// `left_stop` pixels are still to come (the last block may pass that point).
// The reader and the chain run as locals, which nothing else can reach, so
// that they stay in registers (the pixel stores could alias them otherwise).
void fused_blocks(Reader &reader, Chain &chain, int64_t left_stop) {
  Reader rd = reader;
  Chain c = chain;
  while (rd.left > left_stop && rd.left >= kFarPixels && rd.end - rd.next >= kFastBytes) {
    rd.refill_word();
    rd.left -= fused_block_for(rd.take_header(), rd, c);  // far: the block ends before the image
  }
  reader = rd;
  chain = c;
}

// The serial chain to the end of the image: fused while far from the end,
// then checked.
void serial_to_end(Reader &reader, Chain &chain) {
  fused_blocks(reader, chain, 0);
  // The reader and the chain as locals, as in fused_blocks.
  Reader rd = reader;
  Chain c = chain;
  int32_t fields[128];
  while (rd.left > 0) {
    const int64_t k = rd.checked_block(fields);
    for (int64_t j = 0; j < k; ++j) c.step(fields[j]);
  }
  reader = rd;
  chain = c;
}

// The narrowest image lanes take by default, about the narrowest they can
// run at all (16 lanes of more than warm-up and a pixel; lane_cut): against
// 320, side by side, 160 x 160 took 0.85 of the time, 200 x 200 0.67,
// 256 x 256 0.52 (realistic), noise and wrap of 192 x 192 and 256 x 256
// 0.59 to 0.79, a flat image of 256 x 256 0.13 (AMD EPYC, Zen 5, the
// automatic and the AVX2 engine). And the default warm-up, after which a
// lane's guess still mattered for about one lane in 4,000 on the realistic
// frames measured, and for a third of noise's, redone for 2 pixels each:
// fewer pixels of warm-up cost less than the redos they bring (8 beat 10
// and 12 side by side on the realistic frames and tied on noise, Xeon
// Skylake-SP; 12 against 8 on AMD EPYC, Zen 5: noise 0.93 to 1.02 of the
// time with the AVX2 engine and 0.95 to 0.99 with the AVX-512 one, the
// realistic frames 0.97 to 1.08).
constexpr int64_t kLaneWidth = 160;
constexpr int64_t kWarm = 8;
constexpr int64_t kMaxWarm = 64;
// Rows sent to the serial path after a row with much redo work, at first and
// at most.
constexpr int64_t kBackoff = 32;
constexpr int64_t kMaxBackoff = 4096;
// The transposes move tiles of 8 pixels of 8 lanes: a lane holds at least 8.
constexpr int64_t kMinDelta = 8;

// The per-row buffers of the lanes: one heap block, sized by the image's
// width only.
struct LaneBlock {
  void *block = nullptr;
  ~LaneBlock() { std::free(block); }
};

// Rows from the second row's second pixel on, while the cutter may cut: the
// rest of that row serially, the others by lanes or (backing off) by the
// fused serial path; then serially to the end from the first pixel not done.
// `cut` is the lanes' cut of a row (lane_cut, delta > 0); head_d holds the
// fields left over from the first row's last block. Returns false (having
// done nothing) when the buffers cannot be had. The buffers: the fields of
// a row and of the next, which a row cuts while it runs (about 2 * (mx +
// 320 + warm) words), the lane-major differences and two rows of readings
// (about 3 * mx + 48 * warm words), the tails (36 words); about 20 * mx
// bytes in all.
bool lane_rows(Reader &rd, CutFn cutter, RowFn row, SerialRowFn serial_row, int64_t warm,
               const LaneCut &cut, int64_t backoff, int32_t *img, int64_t mx, int64_t my,
               const int32_t *head_d, int64_t head_have, Stats &st) {
  const int64_t K = kLanes, delta = cut.delta, S = warm + delta;
  const int64_t front = (warm + 15) / 16 * 16;  // keeps d on a 64-byte line
  // Every buffer after d starts on a 64-byte line (slot rows are 64 bytes).
  const int64_t row_words = (front + mx + 256 + kCutSlack + 15) / 16 * 16;
  const int64_t d_words = 2 * row_words;
  const int64_t words = d_words + S * K + 2 * (S + 2) * K + 2 * (K + 2);
  LaneBlock mem;
  mem.block = std::aligned_alloc(64, size_t(words * 4 + 63) / 64 * 64);
  if (!mem.block) return false;
  std::memset(mem.block, 0, size_t(words) * 4);
  auto *const words0 = static_cast<uint32_t *>(mem.block);
  // The fields of the row at hand at d, of the next at d_next.
  int32_t *d = reinterpret_cast<int32_t *>(words0) + front;
  int32_t *d_next = d + row_words;
  LaneRows lr{};
  lr.mx = mx;
  lr.delta = delta;
  lr.warm = warm;
  lr.slots = S;
  lr.back = cut.back;
  lr.tail = cut.tail;
  lr.diffs = words0 + d_words;
  lr.above = lr.diffs + S * K;
  lr.here = lr.above + (S + 2) * K;
  lr.tail_above = reinterpret_cast<int32_t *>(lr.here + (S + 2) * K);
  lr.tail_here = lr.tail_above + K + 2;
  lr.img_end = img + mx * my;

  // d[0 .. have) holds the fields of the pixels from i on.
  uint8_t tail[kTailBytes];  // see Reader::tail
  rd.tail = tail;
  std::memcpy(d, head_d, size_t(head_have) * 4);
  int64_t have = head_have;
  auto fill = [&](int64_t need) {
    while (have < need) {
      if (!rd.may_cut(need - have)) return false;
      have += rd.cut(cutter, d + have, need - have);
    }
    return true;
  };
  auto consume = [&](int64_t k) {
    have -= k;
    std::memmove(d, d + k, size_t(have) * 4);
  };
  // The row from pixel i on (its fields at d[0 .. mx)) by run(next). Where
  // `ahead` and the cutter may cut the next row's fields, run cuts them
  // while it reconstructs this row (the job `next`), into the other buffer,
  // after this row's fields left over, which are moved there first.
  const int64_t total = mx * my;
  int64_t i = mx + 1;  // the next pixel
  auto one_row = [&](bool ahead, auto &&run) {
    const int64_t rest = have - mx;
    CutJob next{};
    const bool cutting = ahead && i + mx < total && rest < mx && rd.may_cut(mx - rest);
    if (cutting) {
      std::memcpy(d_next, d + mx, size_t(rest) * 4);
      next = rd.start_cut(d_next + rest, mx - rest);
    }
    run(cutting ? &next : nullptr);
    if (cutting) {
      have = rest + rd.finish_cut(next);
      std::swap(d, d_next);
    } else {
      consume(mx);
    }
    i += mx;
  };
  const bool cuts_ahead = cutter != cut_portable;

  Chain c = chain_at(img, mx, i);
  if (fill(mx - 1)) {
    for (int64_t x = 1; x < mx; ++x) c.step(d[x - 1]);
    consume(mx - 1);
    i = 2 * mx;
    resume_lanes(lr, img, 1);
    int64_t pause = backoff;
    while (i < total && fill(mx)) {
      const int64_t before = lr.redone_pixels;
      one_row(cuts_ahead && row_cuts(row), [&](CutJob *next) { row(lr, img + i, d, next); });
      ++st.lane_rows;
      if (lr.redone_pixels - before <= mx / 4) {
        if (pause > backoff) pause /= 2;
        continue;
      }
      // Backing off: `pause` rows (or to the last row the cutter may cut)
      // serially, then lanes again; by the engine's serial row on cut fields
      // where it has one, the lane buffers serving as its scratch.
      const int64_t stop = total - i < pause * mx ? total : i + pause * mx;
      c = chain_at(img, mx, i);
      if (!serial_row || cutter == cut_portable) {
        // The fused reader and chain; cutting by the portable cutter costs
        // more.
        for (int64_t j = 0; j < have; ++j) c.step(d[j]);
        i += have;
        have = 0;
        fused_blocks(rd, c, total - stop);
        i = total - rd.left;
        if (i < stop) break;  // near the stream's end: serially to the end
        // Its last block may have run into a further row: the rest of that
        // row from cut fields.
        const int64_t row_end = (i + mx - 1) / mx * mx;
        if (!fill(row_end - i)) break;
        chain_run(c, d, row_end - i);
        consume(row_end - i);
        i = row_end;
      } else {
        uint32_t z = uint32_t(c.z);
        while (i < stop && fill(mx)) {
          // The lane buffers hold mx words each, and resume_lanes refills them.
          one_row(true, [&](CutJob *next) {
            serial_row(img + i, d, mx, lr.here, lr.diffs, lr.above, z, lr.img_end, next);
          });
        }
      }
      if (i < stop) break;  // near the stream's end: serially to the end
      pause = pause < kMaxBackoff ? 2 * pause : kMaxBackoff;
      if (i < total) resume_lanes(lr, img, i / mx - 1);
    }
  }
  rd.tail = nullptr;
  rd.tail_at = -1;
  st.redone_lanes = lr.redone_lanes;
  st.redone_pixels = lr.redone_pixels;
  st.serial_rows = my - 2 - st.lane_rows;  // every other row from the third on
  if (i < total) {
    c = chain_at(img, mx, i);
    for (int64_t j = 0; j < have; ++j) c.step(d[j]);
    serial_to_end(rd, c);
  }
  return true;
}

void decode(const Tuning &tuning, const uint8_t *src, int32_t n, int32_t mx, int32_t my,
            int32_t *img, Stats &st) {
  if (mx <= 0 || my <= 0) return;
  const int64_t total = int64_t(mx) * int64_t(my);
  if (total > kMaxPixels) return;
  const uint8_t *const end = src + (n > 0 ? n : 0);
  Reader rd{src, end, src, 0, 0, total, false, false, 0, nullptr, -1, false};

  // The first row and a pixel (or, with mx == 1, the whole image): simple
  // predictions, taken block by block.
  int32_t d[128];
  int64_t have = 0;  // fields taken but not yet reconstructed, at d[0 .. have)
  int32_t r = 0;     // the reading of the pixel before pixel i
  int64_t i = 0;
  const int64_t head = mx == 1 ? total : (total < int64_t(mx) + 1 ? total : int64_t(mx) + 1);
  while (i < head) {
    if (have == 0) have = rd.checked_block(d);
    const int64_t k = have < head - i ? have : head - i;
    reconstruct(img, i, k, d, mx, r);
    i += k;
    have -= k;
    for (int64_t j = 0; j < have; ++j) d[j] = d[k + j];
  }
  if (i == total) return;

  // From pixel mx + 1 on (mx >= 2): the four-neighbour chain, by lanes where
  // they pay, else serially.
  RowFn row = nullptr;
  if (tuning.rows != Rows::serial && my >= 3) {
    row = row_engine(tuning.rows);
    if (!row) row = row_engine(Rows::automatic);  // not supported here
  }
  const int64_t warm = tuning.warm > 0 ? (tuning.warm < kMaxWarm ? tuning.warm : kMaxWarm) : kWarm;
  const int64_t width = tuning.lane_width > 0 ? tuning.lane_width : kLaneWidth;
  // Lanes cut a row's fields only with kCutFarPixels pixels to follow them.
  const bool long_enough = total >= 3 * int64_t(mx) + 127 + kCutFarPixels;
  const CutFn cutter = cutter_for(supported(tuning.fields) ? tuning.fields : Fields::automatic);
  if (row) row = row_engine_for(row, cutter);  // the engine's build for that cutter's step
  const int64_t backoff = tuning.backoff > 0 ? tuning.backoff : kBackoff;
  const LaneCut cut = lane_cut(mx, warm, kMinDelta);
  if (row && mx >= width && cut.delta > 0 && long_enough &&
      lane_rows(rd, cutter, row, serial_row_for(row), warm, cut, backoff, img, mx, my, d, have, st))
    return;
  st.serial_rows = my > 2 ? my - 2 : 0;
  Chain c = chain_at(img, mx, i);
  for (int64_t j = 0; j < have; ++j) c.step(d[j]);
  serial_to_end(rd, c);
}

}  // namespace

namespace qolvan_detail {

bool supported(Rows rows) {
  return rows == Rows::automatic || rows == Rows::serial || row_engine(rows) != nullptr;
}

bool supported(Fields fields) { return cutter_supported(fields); }

void decode_with(const Tuning &tuning, const uint8_t *src, int32_t n, int32_t mx,
                 int32_t my, int32_t *img, Stats *stats) {
  Stats st;
  decode(tuning, src, n, mx, my, img, st);
  if (stats) *stats = st;
}

}  // namespace qolvan_detail

extern "C" {

void qolvan(const int32_t *n, const char *cmpr, const int32_t *mx,
            const int32_t *my, int32_t *img) {
  qolvan_detail::Stats ignored;
  decode(qolvan_detail::Tuning{}, reinterpret_cast<const uint8_t *>(cmpr), *n, *mx, *my, img,
         ignored);
}

void qolvan3(const int32_t *n, const int8_t *cmpr, const int32_t *mx,
             const int32_t *my, int32_t *img) {
  qolvan_detail::Stats ignored;
  decode(qolvan_detail::Tuning{}, reinterpret_cast<const uint8_t *>(cmpr), *n, *mx, *my, img,
         ignored);
}

int64_t qolvan_stream_bytes(const unsigned char *cmpr, int64_t n, int32_t mx,
                            int32_t my) {
  if (mx <= 0 || my <= 0) return 0;
  const int64_t total = int64_t(mx) * int64_t(my);
  if (total > kMaxPixels) return 0;
  return stream_bytes_ahead(cmpr, n, total);
}

}  // extern "C"
