// Length walk tests: the whole-stream walks (in one chain, and in pieces at
// once or by rings of short-block lengths behind qolvan_stream_bytes, each
// by every kind of step) and the plain walk the unpacking entries use,
// against a bit-by-bit walk of their own, on long streams of every kind
// of block and of kinds that change along the stream (so that walks started
// inside it meet the true one soon, late or never), complete, with garbage
// after them, short, and from every start alignment; every stream flush
// against an unreadable page, so that a read at or past byte n faults, or
// past the bytes the walks may read where n says more.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "guarded.h"
#include "qolvan.h"
#include "stream_writer.h"
#include "walk/walk.h"

namespace {

using qolvan_detail::stream_bytes_ahead;
using qolvan_detail::stream_bytes_ahead_by;
using qolvan_detail::WalkSteps;
using qolvan_detail::stream_bytes_from;
using qolvan_detail::stream_bytes_single;

constexpr unsigned kWidths[8] = {0, 4, 5, 6, 7, 8, 16, 32};

// The plain walk, bit by bit; bytes at or past n read as zero (one-pixel
// blocks of 6 bits), so it always ends: the bytes of that continuation.
// Where `half` is given, the first header with at most half the pixels to
// come, and how many: a walk may start there.
int64_t reference_bytes(const std::vector<uint8_t> &s, int64_t n, int64_t total,
                        std::pair<uint64_t, int64_t> *half = nullptr) {
  uint64_t pos = 0;
  auto bit = [&](uint64_t k) { return int64_t(k / 8) < n ? (s[k / 8] >> (k % 8)) & 1 : 0; };
  if (half) *half = {0, total};
  for (int64_t left = total; left > 0;) {
    if (half && half->second > total / 2) *half = {pos, left};
    unsigned h = 0;
    for (unsigned b = 0; b < 6; ++b) h |= unsigned(bit(pos++)) << b;
    const int64_t count = std::min<int64_t>(int64_t(1) << (h & 7), left);
    pos += uint64_t(count) * kWidths[h >> 3];
    left -= count;
  }
  return int64_t((pos + 7) / 8);
}

// The kinds of block sequence: each draws the next header.
enum class Kind {
  kDetector, kNoise, kShort, kLong, kZeroWidth, kEmpty, kMixed, kPeriodic,
  kNarrowShort, kShortAny, kShortZero, kShortAmongLong, kManyNarrow, kEmptyAmongNarrow,
};

unsigned draw_header(Kind kind, std::mt19937_64 &rng) {
  switch (kind) {
    case Kind::kDetector: {  // small widths, middling counts, runs of empty blocks
      if (rng() % 10 == 0) return 7;  // 128 fields of width 0
      const unsigned wc = rng() % 20 == 0 ? 6 + unsigned(rng() % 2) : 1 + unsigned(rng() % 5);
      return (2 + unsigned(rng() % 4)) | (wc << 3);
    }
    case Kind::kNoise: return 7 | (6 << 3);                           // 128 fields of 16 bits
    case Kind::kShort: return unsigned(rng() % 8) << 3;               // one field each
    case Kind::kLong: return 7 | (7 << 3);                            // 128 fields of 32 bits
    case Kind::kZeroWidth: return unsigned(rng() % 8);                // no field bits at all
    case Kind::kEmpty: return 7;                                      // 128 pixels in 6 bits
    case Kind::kMixed: return unsigned(rng() % 64);
    case Kind::kPeriodic: return 3 | (2 << 3);                        // 8 fields of 5 bits
    // One or two fields of at most 5 bits: the runs of short blocks, four
    // blocks in about 40 bits.
    case Kind::kNarrowShort: return unsigned(rng() % 2) | unsigned(rng() % 3) << 3;
    case Kind::kShortAny: return unsigned(rng() % 2) | unsigned(rng() % 8) << 3;
    case Kind::kShortZero: return unsigned(rng() % 2);  // a 6-bit block of 1 or 2 pixels
    case Kind::kShortAmongLong:  // one or two fields of any width, one block in 8 longer
      return rng() % 8 ? unsigned(rng() % 2) | unsigned(rng() % 8) << 3
                       : (2 + unsigned(rng() % 6)) | unsigned(1 + rng() % 4) << 3;
    // As in smooth images: 4 to 16 fields of 4 to 7 bits (up to 118 bits a
    // block), some of 32 (past 127), one block in 6 of width 0 and any
    // count, one in 8 of one or two fields.
    case Kind::kManyNarrow: {
      const unsigned r = unsigned(rng() % 48);
      if (r < 8) return unsigned(rng() % 8);
      if (r < 14) return unsigned(rng() % 2) | unsigned(rng() % 5) << 3;
      if (r < 16) return 3 | 7u << 3;
      return (2 + unsigned(rng() % 3)) | unsigned(1 + rng() % 4) << 3;
    }
    // Blocks of width 0 and 64 or 128 pixels (two of which hold more
    // pixels than a byte) among narrow blocks of 4 to 16 fields.
    case Kind::kEmptyAmongNarrow:
      return rng() % 2 ? 6 + unsigned(rng() % 2) : (2 + unsigned(rng() % 3)) | 1u << 3;
  }
  return 0;
}

// A stream of blocks of one kind for `total` pixels, of the `last` kind for
// its last tenth, or, with `stripes`, of the two kinds in turn in that many
// stripes of pixels (the last block's count cut at the image's end); fields
// of random bits (all fields alike for the periodic kind).
std::vector<uint8_t> make_stream(Kind first, Kind last, int64_t total, std::mt19937_64 &rng,
                                 int stripes = 0) {
  writer::BitWriter out;
  const uint64_t fixed = rng();
  for (int64_t left = total; left > 0;) {
    const Kind kind = stripes ? ((total - left) * stripes / total % 2 ? last : first)
                              : left > total / 10 ? first : last;
    const unsigned h = draw_header(kind, rng);
    out.put(h, 6);
    const int64_t k = std::min<int64_t>(int64_t(1) << (h & 7), left);
    for (int64_t j = 0; j < k; ++j) out.put(kind == Kind::kPeriodic ? fixed : rng(), kWidths[h >> 3]);
    left -= k;
  }
  return out.bytes;
}

constexpr WalkSteps kSteps[] = {WalkSteps::portable, WalkSteps::shift, WalkSteps::rings};

struct Case {
  const char *what;
  Kind first, last;
  int32_t mx, my;
  int stripes;
};

// Every stream of 34 KiB and more is walked in pieces, the short ones with
// fewer marks a piece. A walk started inside a run of empty blocks
// (6 bits each) is on a header at once where it starts at a multiple of 6
// bits, and else never meets one; inside long blocks of random bits it
// meets one late, if at all; among detector-like blocks soon. The stripes
// move those runs across the pieces' bounds, so that each way of meeting (at
// the first mark, at a later one, not at all, or where the image is about to
// end) happens. A stream that opens with many blocks of one header is
// walked by stretches of it first.
const Case kCases[] = {
    {"detector-like", Kind::kDetector, Kind::kDetector, 1024, 1100, 0},
    {"noise-like", Kind::kNoise, Kind::kNoise, 1024, 1024, 0},
    {"one-field blocks", Kind::kShort, Kind::kShort, 1024, 1024, 0},
    {"128 fields of 32 bits", Kind::kLong, Kind::kLong, 1024, 1024, 0},
    {"width 0 only", Kind::kZeroWidth, Kind::kZeroWidth, 1000, 1000, 0},
    {"128 fields of width 0 only", Kind::kEmpty, Kind::kEmpty, 1024, 1000, 0},
    {"empty blocks, 25 million pixels", Kind::kEmpty, Kind::kEmpty, 5000, 5000, 0},
    {"noise, then empty blocks", Kind::kNoise, Kind::kEmpty, 1024, 1024, 0},
    {"any header", Kind::kMixed, Kind::kMixed, 1024, 1030, 0},
    {"detector-like, then one-field blocks", Kind::kDetector, Kind::kShort, 1024, 1024, 0},
    {"one block over and over", Kind::kPeriodic, Kind::kPeriodic, 1000, 1100, 0},
    {"long blocks and detector-like in 7 stripes", Kind::kLong, Kind::kDetector, 1024, 1024, 7},
    {"noise and empty blocks in 9 stripes", Kind::kNoise, Kind::kEmpty, 1024, 1024, 9},
    {"detector-like and one block over and over in 5 stripes", Kind::kDetector, Kind::kPeriodic,
     1024, 1024, 5},
    {"one-field blocks and one block over and over in 2 stripes", Kind::kShort, Kind::kPeriodic,
     400, 300, 2},
    {"a few blocks", Kind::kMixed, Kind::kMixed, 37, 5, 0},
    // Pieces short enough to hold fewer marks than long ones.
    {"detector-like, 256 x 256", Kind::kDetector, Kind::kDetector, 256, 256, 0},
    {"noise-like and detector-like in 3 stripes, 300 x 200", Kind::kNoise, Kind::kDetector, 300,
     200, 3},
    // A stretch of one header first, walked by stretches, then pieces from
    // where it ends (not on a byte boundary after 6-bit blocks).
    {"empty blocks, then detector-like", Kind::kEmpty, Kind::kDetector, 1500, 1500, 2},
    {"noise, then detector-like", Kind::kNoise, Kind::kDetector, 1500, 1500, 2},
    // Runs of one- and two-field blocks, walked by the rings of their
    // lengths where the CPU has them: in one chain (streams below 34 KiB)
    // and before the pieces; the runs stopped by longer blocks, and taken
    // up again after them (one chain), or left to the pieces from there.
    {"narrow one- and two-field blocks", Kind::kNarrowShort, Kind::kNarrowShort, 1024, 1024, 0},
    {"narrow one- and two-field blocks, 160 x 145", Kind::kNarrowShort, Kind::kNarrowShort, 160,
     145, 0},
    {"short blocks among longer ones, 200 x 150", Kind::kShortAmongLong, Kind::kShortAmongLong,
     200, 150, 0},
    {"one-field blocks, 150 x 100", Kind::kShort, Kind::kShort, 150, 100, 0},
    {"one- and two-field blocks, 120 x 100", Kind::kShortAny, Kind::kShortAny, 120, 100, 0},
    {"narrow short blocks, then noise", Kind::kNarrowShort, Kind::kNoise, 700, 700, 0},
    {"narrow short blocks and detector-like in 5 stripes", Kind::kNarrowShort, Kind::kDetector,
     1024, 1024, 5},
    {"detector-like and narrow short blocks in 6 stripes, 180 x 150", Kind::kDetector,
     Kind::kNarrowShort, 180, 150, 6},
    // Runs of blocks of any count, up to 127 bits each, by the rings of
    // pairs of them: in one chain (streams below 64 KiB), after runs of
    // one- and two-field blocks that such blocks stopped, and among longer
    // blocks; longer streams of them in pieces.
    {"blocks of 4 to 16 narrow fields, 64 x 64", Kind::kManyNarrow, Kind::kManyNarrow, 64, 64,
     0},
    {"blocks of 4 to 16 narrow fields, 300 x 200", Kind::kManyNarrow, Kind::kManyNarrow, 300,
     200, 0},
    {"empty blocks among narrow ones, 200 x 150", Kind::kEmptyAmongNarrow,
     Kind::kEmptyAmongNarrow, 200, 150, 0},
    {"one-field blocks and blocks of 4 to 16 fields in 5 stripes, 200 x 150", Kind::kShort,
     Kind::kManyNarrow, 200, 150, 5},
    {"blocks of 4 to 16 fields and noise in 4 stripes, 250 x 120", Kind::kManyNarrow,
     Kind::kNoise, 250, 120, 4},
};

// The walks on the first n bytes of `stream` (n may exceed it: then the
// bytes after it are `fill`), laid flush against the unreadable page at
// pointer offset `offset`; both walks and the door must agree, and with the
// plain walk's own rules.
void check_walks(const std::vector<uint8_t> &stream, int64_t n, int32_t mx, int32_t my,
                 size_t offset, std::mt19937_64 &rng) {
  std::vector<uint8_t> bytes(offset);
  bytes.insert(bytes.end(), stream.begin(), stream.begin() + std::min<int64_t>(n, stream.size()));
  while (int64_t(bytes.size()) < int64_t(offset) + n) bytes.push_back(uint8_t(rng()));
  Guarded g(bytes);
  const uint8_t *src = g.data() + offset;
  const int64_t total = int64_t(mx) * my;
  std::vector<uint8_t> seen(bytes.begin() + int64_t(offset), bytes.end());
  std::pair<uint64_t, int64_t> half;
  const int64_t want = reference_bytes(seen, n, total, &half);
  const int64_t plain = stream_bytes_from(src, n, 0, total);
  if (want <= n) {
    EXPECT_EQ(plain, want);
  } else {
    EXPECT_GT(plain, n);
    EXPECT_LE(plain, want);  // a lower bound: zeros are one continuation
  }
  // From a header inside the stream, as the decoder walks from where it
  // first needs to know (where that header lies before byte n).
  if (half.first + 6 <= uint64_t(n) * 8) {
    EXPECT_EQ(stream_bytes_from(src, n, half.first, half.second), plain);
  }
  EXPECT_EQ(stream_bytes_single(src, n, total), plain);
  EXPECT_EQ(stream_bytes_ahead(src, n, total), plain);
  for (WalkSteps steps : kSteps) EXPECT_EQ(stream_bytes_ahead_by(src, n, total, steps), plain);
  EXPECT_EQ(qolvan_stream_bytes(src, n, mx, my), plain);
}

TEST(Walk, AgreesWithThePlainWalkOnEveryKindOfStream) {
  std::mt19937_64 rng(9);
  for (const Case &c : kCases) {
    const int64_t total = int64_t(c.mx) * c.my;
    const auto stream = make_stream(c.first, c.last, total, rng, c.stripes);
    const int64_t need = int64_t(stream.size());
    ASSERT_EQ(reference_bytes(stream, need, total), need) << c.what;
    const int64_t lengths[] = {need, need + 1000, need - 1, need / 2, 9, 0};
    for (int64_t n : lengths) {
      for (size_t offset : {size_t(0), size_t(3), size_t(7)}) {
        SCOPED_TRACE(testing::Message() << c.what << ", n = " << n << " of " << need
                                        << ", offset " << offset);
        check_walks(stream, n, c.mx, c.my, offset, rng);
      }
    }
  }
}

// The runs of short blocks load ahead of their steps, and stop where those
// loads would reach byte n, or where the image's end comes near: every n
// around the bytes a stream needs, each with a stream of its own, so that
// the last window of a run lands on each of the last bytes below n in
// turn, and a run meets the image's end after steps of every count of
// pixels. Streams of narrow short blocks, of 6-bit blocks of 1 or 2 pixels
// (whose headers start at every offset in a byte), of blocks of 4 to 16
// narrow fields and of empty blocks among them in turn; in one chain, and
// before the pieces.
TEST(Walk, RunsOfShortBlocksStopBeforeByteN) {
  std::mt19937_64 rng(12);
  for (const auto &[mx, my] : {std::pair{160, 145}, std::pair{300, 200}}) {
    const int64_t total = int64_t(mx) * my;
    for (int64_t past = -160; past <= 160; ++past) {
      constexpr Kind kKinds[] = {Kind::kShortZero, Kind::kNarrowShort, Kind::kManyNarrow,
                                 Kind::kEmptyAmongNarrow};
      const Kind kind = kKinds[(past + 160) % 4];
      const auto stream = make_stream(kind, kind, total, rng);
      const int64_t n = int64_t(stream.size()) + past;
      SCOPED_TRACE(testing::Message() << mx << " x " << my << ", n = need + " << past);
      check_walks(stream, n, mx, my, size_t(n % 8), rng);
    }
  }
}

// Random bytes are a stream too: any header, cut anywhere; every tenth
// image has a million pixels or more, for long pieces.
TEST(Walk, AgreesWithThePlainWalkOnRandomBytes) {
  std::mt19937_64 rng(10);
  for (int iter = 0; iter < 300; ++iter) {
    const int32_t mx = int32_t(rng() % 2000) + 1;
    const int32_t my = iter % 10 ? int32_t(rng() % 200) + 1 : (1 << 20) / mx + int32_t(rng() % 200);
    std::vector<uint8_t> stream(size_t(rng() % (int64_t(mx) * my * 3 + 16)));
    for (auto &b : stream) b = uint8_t(rng() % 4 ? rng() : 0);
    SCOPED_TRACE(testing::Message() << "iter " << iter << ": " << mx << " x " << my << ", n = "
                                    << stream.size());
    check_walks(stream, int64_t(stream.size()), mx, my, size_t(iter % 8), rng);
  }
}

// Where n says more than the stream needs, the plain walk and the one chain
// read no byte past what it needs, however large n is: the page right after
// it is unreadable. The walk in pieces may read ahead of the true walk, but
// never past the most bytes a stream of the image could need (38 bits a
// pixel), so a small image in a huge buffer reads little.
TEST(Walk, ReadsNothingPastTheBytesTheStreamNeeds) {
  std::mt19937_64 rng(11);
  for (const Case &c : kCases) {
    const int64_t total = int64_t(c.mx) * c.my;
    const auto stream = make_stream(c.first, c.last, total, rng, c.stripes);
    const int64_t need = int64_t(stream.size());
    Guarded g(stream);
    std::vector<uint8_t> most = stream;
    while (int64_t(most.size()) < (total * 38 + 7) / 8) most.push_back(uint8_t(rng()));
    Guarded h(most);
    for (int64_t n : {need + 1, need + 65536, int64_t(1) << 40}) {
      SCOPED_TRACE(testing::Message() << c.what << ", n = " << n);
      EXPECT_EQ(stream_bytes_from(g.data(), n, 0, total), need);
      EXPECT_EQ(stream_bytes_single(g.data(), n, total), need);
      if (n <= int64_t(most.size())) {
        Guarded flush(std::vector<uint8_t>(most.begin(), most.begin() + n));
        EXPECT_EQ(stream_bytes_ahead(flush.data(), n, total), need);
        for (WalkSteps steps : kSteps)
          EXPECT_EQ(stream_bytes_ahead_by(flush.data(), n, total, steps), need);
      }
      EXPECT_EQ(stream_bytes_ahead(h.data(), n, total), need);
      for (WalkSteps steps : kSteps) EXPECT_EQ(stream_bytes_ahead_by(h.data(), n, total, steps), need);
      EXPECT_EQ(qolvan_stream_bytes(h.data(), n, c.mx, c.my), need);
    }
  }
}

}  // namespace
