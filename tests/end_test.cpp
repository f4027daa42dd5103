// Decoder tests of the stream's end and of short blocks: every choice of
// engine and cutter against the reference decoder on streams of one- and
// two-field blocks and on the writer's random blocks, at shapes around the
// lanes' width and near the end of the stream (small frames, narrow ones),
// with the stream flush against an unreadable page right after its last
// needed byte (n exact, n larger than the stream) or cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "choice.h"
#include "choices.h"
#include "guarded.h"
#include "qolvan.h"
#include "reference_decoder.h"
#include "stream_writer.h"

namespace {

using qolvan_detail::Fields;
using qolvan_detail::Rows;
using qolvan_detail::Tuning;

// How a stream's blocks are laid out.
enum class Blocks {
  single,       // one field each, of the narrowest width that holds it
  single32,     // one 32-bit field each, its upper half at random
  one_or_two,   // one field each, two in about one in eight, of any width
                // that holds them
  stretches,    // stretches of one_or_two's blocks and of random's, each
                // of 1 to 200 blocks
  random,       // the test writer's: any count, mostly the narrowest width
};

// The differences of `values` (0..65535) of an image mx wide, as the
// reader's predictions give them (mx >= 2).
std::vector<int32_t> differences(const std::vector<int32_t> &values, int32_t mx) {
  std::vector<int32_t> r(values.size()), d(values.size());
  for (size_t i = 0; i < values.size(); ++i) r[i] = writer::wrap16(values[i]);
  for (size_t i = 0; i < values.size(); ++i) {
    int32_t pred = 0;
    if (i > 0 && i <= size_t(mx)) pred = r[i - 1];
    if (i > size_t(mx)) {
      const uint32_t s = uint32_t(r[i - 1]) + uint32_t(r[i - mx + 1]) + uint32_t(r[i - mx]) +
                         uint32_t(r[i - mx - 1]);
      pred = int32_t(s + 2) / 4;
    }
    d[i] = writer::wrap16(int64_t(r[i]) - pred);
  }
  return d;
}

std::vector<uint8_t> encode(const std::vector<int32_t> &values, int32_t mx, Blocks blocks,
                            std::mt19937_64 &rng) {
  if (blocks == Blocks::random) return writer::encode(values, mx, rng);
  const std::vector<int32_t> d = differences(values, mx);
  writer::BitWriter out;
  bool long_ones = false;  // in a stretch of longer blocks
  for (size_t i = 0, stretch = 0; i < d.size(); --stretch) {
    if (blocks == Blocks::stretches && stretch == 0) {
      stretch = 1 + rng() % 200;
      long_ones = rng() % 2;
    }
    size_t k = blocks != Blocks::single && blocks != Blocks::single32 && rng() % 8 == 0 ? 2 : 1;
    if (long_ones) k = size_t(1) << (rng() % 8);
    k = std::min(k, d.size() - i);
    unsigned need = 0;
    for (size_t j = 0; j < k; ++j) need = std::max(need, writer::width_code_for(d[i + j]));
    unsigned wc = need;
    if (blocks == Blocks::single32) wc = 7;
    if (blocks >= Blocks::one_or_two && rng() % 3 == 0) wc = need + unsigned(rng() % (8 - need));
    unsigned cc = 0;
    while ((size_t(1) << cc) < k) ++cc;
    // A last block may run past the last pixel.
    if (long_ones && i + k == d.size()) cc = unsigned(rng() % 8) | cc;
    out.put(cc | (wc << 3), 6);
    for (size_t j = 0; j < k; ++j) {
      uint64_t f = uint32_t(d[i + j]);
      if (writer::kWidth[wc] == 32) f = (f & 0xFFFF) | (uint64_t(rng()) << 16);
      out.put(f, writer::kWidth[wc]);
    }
    i += k;
  }
  return out.bytes;
}

enum class Kind { smooth, noise, flat };

// Flat: one level with a pixel in ten elsewhere, so that many differences
// are zero (fields of width 0) between others.
std::vector<int32_t> image(Kind kind, int32_t mx, int32_t my, std::mt19937_64 &rng) {
  std::vector<int32_t> v(size_t(mx) * size_t(my));
  int32_t level = int32_t(rng() % 65536);
  const int32_t flat = level;
  for (auto &x : v) {
    level = (level + int32_t(rng() % 9) - 4) & 0xFFFF;
    switch (kind) {
      case Kind::smooth: x = level; break;
      case Kind::noise: x = int32_t(rng() % 65536); break;
      case Kind::flat: x = rng() % 10 ? flat : int32_t(rng() % 65536); break;
    }
  }
  return v;
}

// The decode of `given` bytes of the stream (flush against an unreadable
// page) told that it holds n bytes, against the reference's on the same
// bytes; and where the walk finds the stream complete, the decode handed
// that walk's result (the automatic choice by the public entry).
void expect_as_reference(const Tuning &t, const std::vector<uint8_t> &stream, size_t given,
                         int32_t n, int32_t mx, int32_t my) {
  const std::vector<uint8_t> bytes(stream.begin(), stream.begin() + given);
  std::vector<int32_t> want(size_t(mx) * size_t(my)), got(want.size(), -1);
  reference::decode(int32_t(given), bytes.data(), mx, my, want.data());
  const Guarded g(bytes);
  qolvan_detail::decode_with(t, g.data(), n, mx, my, got.data());
  ASSERT_EQ(got, want) << "rows " << int(t.rows) << " fields " << int(t.fields) << " width "
                       << t.lane_width << ", " << given << " of " << stream.size()
                       << " bytes, n " << n;
  // The walk reads only the bytes there are: with the stream complete in
  // them it finds the same with any larger n.
  const int64_t readable = std::min<int64_t>(int64_t(given), n);
  const int64_t need = qolvan_stream_bytes(g.data(), readable, mx, my);
  if (need > readable) return;
  std::fill(got.begin(), got.end(), -1);
  const bool automatic = t.rows == Rows::automatic && t.fields == Fields::automatic &&
                         t.lane_width == 0;
  if (automatic)
    qolvan_unpack_walked(n, g.data(), mx, my, need, got.data());
  else
    qolvan_detail::decode_with(t, g.data(), n, mx, my, got.data(), nullptr, need);
  ASSERT_EQ(got, want) << "walked: rows " << int(t.rows) << " fields " << int(t.fields)
                       << " width " << t.lane_width << ", " << given << " of "
                       << stream.size() << " bytes, n " << n << ", need " << need;
  if (!automatic) return;
  // The entry handed the walk's result beforehand; and one handed a false
  // result for other arguments, or for the call before it, walking for
  // itself.
  const auto *s8 = reinterpret_cast<const int8_t *>(g.data());
  auto entry = [&](const char *what) {
    std::fill(got.begin(), got.end(), -1);
    qolvan3(&n, s8, &mx, &my, got.data());
    ASSERT_EQ(got, want) << what << ", " << given << " of " << stream.size() << " bytes, n "
                         << n << ", need " << need;
  };
  qolvan_expect_walked(g.data(), n, mx, my, need);
  entry("the walk expected");
  // The false result: where n is past the readable bytes, n (a decode that
  // took it would read up to byte n, which faults); else half the bytes.
  const int64_t lie = int64_t(n) > int64_t(given) ? n : need / 2;
  const struct {
    const void *cmpr;
    int32_t n, mx, my;
  } others[] = {{g.data() + 1, n, mx, my}, {g.data(), n + 1, mx, my},
                {g.data(), n, mx + 1, my}, {g.data(), n, mx, my + 1}};
  for (const auto &o : others) {
    qolvan_expect_walked(o.cmpr, o.n, o.mx, o.my, lie);
    entry("a walk of other arguments expected");
  }
  qolvan_expect_walked(g.data(), n, mx, my, lie);
  qolvan_unpack_walked(n, g.data(), mx, my, need, got.data());
  entry("a walk expected by the call before");
}

TEST(End, ShortBlocksAndEveryEndAgreeWithReference) {
  std::mt19937_64 rng(29);
  const struct {
    int32_t mx, my;
  } shapes[] = {{160, 145}, {159, 30}, {174, 12}, {64, 64}, {487, 11}, {300, 9}, {129, 40},
                {127, 30}, {65, 40}, {200, 3}, {32, 70}, {12, 60}, {2, 300}, {400, 100}};
  const std::vector<Tuning> all = every_choice_and_narrow_lanes();
  for (const auto &s : shapes)
    for (Blocks blocks :
         {Blocks::single, Blocks::single32, Blocks::one_or_two, Blocks::stretches, Blocks::random})
      for (Kind kind : {Kind::smooth, Kind::noise, Kind::flat}) {
        SCOPED_TRACE(testing::Message() << s.mx << "x" << s.my << " blocks " << int(blocks)
                                        << " image " << int(kind));
        const std::vector<int32_t> values = image(kind, s.mx, s.my, rng);
        const std::vector<uint8_t> stream = encode(values, s.mx, blocks, rng);
        const int32_t need = int32_t(stream.size());
        ASSERT_EQ(qolvan_stream_bytes(stream.data(), need, s.mx, s.my), need);
        for (const Tuning &t : all) {
          // n exact; n larger, with nothing readable past the last needed
          // byte; a stream cut short by a byte and by a tenth.
          expect_as_reference(t, stream, stream.size(), need, s.mx, s.my);
          expect_as_reference(t, stream, stream.size(), need + 4096, s.mx, s.my);
          expect_as_reference(t, stream, stream.size() - 1, need - 1, s.mx, s.my);
          expect_as_reference(t, stream, stream.size() * 9 / 10, need * 9 / 10, s.mx, s.my);
        }
      }
}

}  // namespace
