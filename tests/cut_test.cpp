// Field cutter tests: every cutter this CPU runs against a plain bit-by-bit
// reader, on every block header at every start bit offset and on random
// block sequences cut a row at a time; each stream ends kCutReachBytes past
// the last block cut, flush against an unreadable page, and d is followed by
// canaries from kCutSlack elements past the count on.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "choice.h"
#include "dispatch.h"
#include "fields/cut.h"
#include "guarded.h"
#include "stream_writer.h"

namespace {

using qolvan_detail::CutFn;
using qolvan_detail::Fields;
using qolvan_detail::kCutReachBytes;
using qolvan_detail::kCutSlack;

// The plain reader: bit by bit, the first bit of an item its lowest.
struct PlainReader {
  const std::vector<uint8_t> &bytes;
  uint64_t pos;

  uint64_t take(unsigned w) {
    uint64_t v = 0;
    for (unsigned b = 0; b < w; ++b, ++pos) v |= uint64_t((bytes[pos / 8] >> (pos % 8)) & 1) << b;
    return v;
  }
  // Whole blocks until `want` fields or more, each field's difference
  // modulo 65536 in -32768..32767.
  std::vector<int32_t> cut(int64_t want) {
    std::vector<int32_t> d;
    while (int64_t(d.size()) < want) {
      const unsigned h = unsigned(take(6));
      const unsigned w = writer::kWidth[h >> 3];
      for (int64_t j = 0; j < (int64_t(1) << (h & 7)); ++j) {
        const uint64_t f = take(w);
        const int64_t v = w == 0 ? 0 : (f >> (w - 1)) & 1 ? int64_t(f) - (int64_t(1) << w) : int64_t(f);
        d.push_back(writer::wrap16(v));
      }
    }
    return d;
  }
};

// A field of width w: mostly uniform, often one of the extremes.
uint64_t field_value(unsigned w, std::mt19937_64 &rng) {
  if (w == 0) return 0;
  const uint64_t all = (uint64_t(1) << w) - 1;
  switch (rng() % 6) {
    case 0: return 0;
    case 1: return all;                           // -1
    case 2: return uint64_t(1) << (w - 1);        // the most negative
    case 3: return (uint64_t(1) << (w - 1)) - 1;  // the largest
    default: return rng() & all;
  }
}

void put_block(writer::BitWriter &out, unsigned h, std::mt19937_64 &rng) {
  out.put(h, 6);
  for (int64_t j = 0; j < (int64_t(1) << (h & 7)); ++j)
    out.put(field_value(writer::kWidth[h >> 3], rng), writer::kWidth[h >> 3]);
}

// The written bits, junk from bit `end` on, cut kCutReachBytes past the byte
// that holds bit `end`: the last byte a cutter may load is the last one.
std::vector<uint8_t> reach_stream(writer::BitWriter out, uint64_t end, std::mt19937_64 &rng) {
  std::vector<uint8_t> s = out.bytes;
  s.resize(end / 8 + kCutReachBytes, 0);
  for (uint64_t b = end; b < 8 * uint64_t(s.size()); ++b)
    s[b / 8] = uint8_t(s[b / 8] | ((rng() & 1) << (b % 8)));
  return s;
}

constexpr int32_t kCanary = 0x5A5A5A5A;

// Runs a cutter on the guarded stream and checks it against the plain
// reader: the count, the fields, the position after, and the canaries past
// count + kCutSlack. d sits `shift` elements into its buffer.
void expect_cut(CutFn cut, const Guarded &g, const std::vector<uint8_t> &bytes, uint64_t &pos,
                int64_t want, size_t shift) {
  PlainReader plain{bytes, pos};
  const std::vector<int32_t> expected = plain.cut(want);
  std::vector<int32_t> buf(shift + size_t(want) + 127 + kCutSlack, kCanary);
  int32_t *d = buf.data() + shift;
  const int64_t got = cut(g.data(), pos, d, want);
  ASSERT_EQ(got, int64_t(expected.size()));
  ASSERT_EQ(pos, plain.pos);
  for (int64_t j = 0; j < got; ++j) ASSERT_EQ(d[j], expected[size_t(j)]) << "field " << j;
  for (size_t j = 0; j < shift; ++j) ASSERT_EQ(buf[j], kCanary) << "written before d";
  for (size_t j = shift + size_t(got + kCutSlack); j < buf.size(); ++j)
    ASSERT_EQ(buf[j], kCanary) << "written " << j - shift - size_t(got) << " past the count";
}

struct NamedCut {
  const char *name;
  CutFn cut;
};

// Every cutter the CPU runs.
std::vector<NamedCut> cutters() {
  std::vector<NamedCut> list;
  for (const auto &c : qolvan_detail::runnable_cutters())
    list.push_back({c.name, qolvan_detail::cutter_for(c.fields).cut});
  return list;
}

TEST(Cut, EveryHeaderAtEveryOffsetReadsOnlyItsReach) {
  std::mt19937_64 rng(9);
  for (const auto &c : cutters()) {
    SCOPED_TRACE(c.name);
    for (unsigned h = 0; h < 64; ++h) {
      for (unsigned off = 0; off < 8; ++off) {
        for (int rep = 0; rep < 3; ++rep) {
          SCOPED_TRACE(testing::Message() << "header " << h << ", offset " << off);
          writer::BitWriter out;
          out.put(rng(), off);
          put_block(out, h, rng);
          const uint64_t end = out.nbits;
          const std::vector<uint8_t> s = reach_stream(out, end, rng);
          Guarded g(s);
          uint64_t pos = off;
          expect_cut(c.cut, g, s, pos, 1 + int64_t(rng() % (uint64_t(1) << (h & 7))), rep);
          ASSERT_EQ(pos, end);
        }
      }
    }
  }
}

// Block sequences of a few kinds, cut as an engine cuts them: a call per
// row of random length, the last call ending at the stream's last block.
TEST(Cut, RandomBlockSequencesRowByRow) {
  struct Kind {
    const char *what;
    unsigned widths;  // bit mask of the width codes drawn
    unsigned counts;  // bit mask of the count codes drawn
    unsigned rare = 0;  // one block in 16: the count codes drawn then
  };
  // Runs of blocks of one or two fields take their own form in some
  // cutters, with longer blocks among them, or a stretch of them.
  const Kind kinds[] = {
      {"any header", 0xFF, 0xFF},
      {"small blocks", 0xFF, 0x0F},
      {"narrow fields, mixed counts", 0x3F, 0xFF},
      {"wide fields", 0xC0, 0xFF},
      {"full blocks", 0xFF, 0x80},
      {"width 0", 0x01, 0xFF},
      {"one or two fields", 0xFF, 0x03},
      {"one or two wide fields", 0xC0, 0x03},
      {"one header, now and then another", 0x80, 0x01, 0x02},
      {"one field, longer blocks among them", 0xFF, 0x01, 0xFE},
  };
  std::mt19937_64 rng(99);
  for (const auto &c : cutters()) {
    SCOPED_TRACE(c.name);
    for (const Kind &kind : kinds) {
      SCOPED_TRACE(kind.what);
      for (int rep = 0; rep < 40; ++rep) {
        writer::BitWriter out;
        const unsigned off = unsigned(rep % 8);
        out.put(rng(), off);
        std::vector<int64_t> counts;
        const int blocks = 1 + int(rng() % 300);
        for (int b = 0; b < blocks; ++b) {
          unsigned wc, cc;
          const unsigned drawn = kind.rare && rng() % 16 == 0 ? kind.rare : kind.counts;
          do wc = unsigned(rng() % 8); while (!((kind.widths >> wc) & 1));
          do cc = unsigned(rng() % 8); while (!((drawn >> cc) & 1));
          put_block(out, cc | wc << 3, rng);
          counts.push_back(int64_t(1) << cc);
        }
        const uint64_t end = out.nbits;
        const std::vector<uint8_t> s = reach_stream(out, end, rng);
        Guarded g(s);
        int64_t left = 0;
        for (int64_t k : counts) left += k;
        uint64_t pos = off;
        size_t next = 0;  // the first block not yet cut
        while (left > 0) {
          const int64_t want = rng() % 4 ? 1 + int64_t(rng() % uint64_t(left)) : left;
          expect_cut(c.cut, g, s, pos, want, size_t(rng() % 16));
          if (HasFatalFailure()) return;
          for (int64_t got = 0; got < want; ++next) got += counts[next];
          left = 0;
          for (size_t b = next; b < counts.size(); ++b) left += counts[b];
        }
        ASSERT_EQ(pos, end);
      }
    }
  }
}

TEST(Cut, ChoicesPickTheCuttersTheCpuRuns) {
  namespace q = qolvan_detail;
  const auto runnable = q::runnable_cutters();
  ASSERT_FALSE(runnable.empty());
  EXPECT_EQ(runnable[0].fields, Fields::portable);
  EXPECT_TRUE(q::supported(Fields::automatic));
  // Each choice gives its own cutter where the CPU runs it, else the
  // automatic one; the automatic choice is a SIMD one wherever one runs.
  const q::Cutter &automatic = q::cutter_for(Fields::automatic);
  for (Fields f : {Fields::portable, Fields::avx2, Fields::vbmi}) {
    bool listed = false;
    for (const auto &c : runnable) listed |= c.fields == f;
    EXPECT_EQ(q::supported(f), listed) << int(f);
    if (listed) {
      EXPECT_EQ(q::cutter_for(f).fields, f);
    } else {
      EXPECT_EQ(&q::cutter_for(f), &automatic) << int(f);
    }
  }
  EXPECT_STREQ(q::automatic_cutter().name, automatic.name);
  EXPECT_EQ(automatic.fields == Fields::portable, runnable.size() == 1);
}

}  // namespace
