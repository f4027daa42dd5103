// Decoder tests: worked examples, round trips through the test writer,
// agreement with the plain reference decoder on random streams, the read and
// write bounds (streams flush against an unreadable page), and the length
// operation.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "choice.h"
#include "choices.h"
#include "dispatch.h"
#include "rows/lanes.h"
#include "qolvan.h"
#include "guarded.h"
#include "stream/chain.h"
#include "reference_decoder.h"
#include "stream_writer.h"

namespace {

// A page no one may touch, for calls that must read and write nothing.
const void *forbidden_page() {
  static void *p = mmap(nullptr, size_t(sysconf(_SC_PAGESIZE)), PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p;
}

enum class Entry { kChar, kInt8 };

// Runs an entry on `img` (mx*my elements) surrounded by canaries, and checks
// that the canaries survive.
void run(Entry e, const uint8_t *cmpr, int32_t n, int32_t mx, int32_t my,
         std::vector<int32_t> &img) {
  constexpr int32_t kCanary = 0x5A5A5A5A;
  std::vector<int32_t> framed(img.size() + 64, kCanary);
  std::copy(img.begin(), img.end(), framed.begin() + 32);
  if (e == Entry::kChar)
    qolvan(&n, reinterpret_cast<const char *>(cmpr), &mx, &my, framed.data() + 32);
  else
    qolvan3(&n, reinterpret_cast<const int8_t *>(cmpr), &mx, &my, framed.data() + 32);
  for (size_t i = 0; i < 32; ++i) {
    ASSERT_EQ(framed[i], kCanary) << "written before the image";
    ASSERT_EQ(framed[framed.size() - 1 - i], kCanary) << "written after the image";
  }
  std::copy(framed.begin() + 32, framed.end() - 32, img.begin());
}

struct Example {
  const char *what;
  int32_t mx, my;
  std::vector<uint8_t> stream;
  std::vector<int32_t> prior;  // image contents at the call
  std::vector<int32_t> expected;
};

const std::vector<Example> &examples() {
  static const std::vector<Example> kExamples = {
      {"3x3 worked example", 3, 3, {0x51, 0xC9, 0x82, 0x32, 0x78}, {},
       {5, 65534, 65534, 65534, 0, 65535, 3, 65528, 6}},
      {"16-bit wrap, signed average", 2, 2,
       {0xF2, 0xFF, 0x5F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {},
       {32767, 32768, 32768, 49153}},
      {"32-bit field read whole", 1, 1, {0x78, 0xD1, 0x48, 0x00, 0x00}, {}, {9029}},
      {"32-bit field of all ones", 1, 1, {0xF8, 0xFF, 0xFF, 0xFF, 0x3F}, {}, {65535}},
      {"2x2 mixed signs", 2, 2, {0x52, 0xF8, 0x0F, 0x02}, {}, {1, 0, 15, 65528}},
      {"3x2, block cut at the last pixel", 3, 2, {0xCB, 0xFF, 0xFF, 0x3F}, {},
       {65535, 65534, 65533, 65532, 65533, 65533}},
      {"2x3 from the same bytes", 2, 3, {0xCB, 0xFF, 0xFF, 0x3F}, {},
       {65535, 65534, 65533, 65534, 65534, 65534}},
      {"mx = 1 over zeros", 1, 3, {0x0A, 0x09, 0x00}, {0, 0, 0}, {4, 6, 4}},
      {"mx = 1 reads the caller's value", 1, 3, {0x0A, 0x09, 0x00}, {0, 0, 100},
       {4, 6, 29}},
      // countcode 7, widthcode 1: 128 fields announced, nine read (42 bits).
      {"count past the last pixel", 3, 3, {0x0F, 0x00, 0x00, 0x00, 0x00, 0x00}, {},
       {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  return kExamples;
}

TEST(Decoder, WorkedExamplesThroughBothEntriesReadOnlyWhatTheyNeed) {
  for (const Example &ex : examples()) {
    SCOPED_TRACE(ex.what);
    const int32_t need = int32_t(ex.stream.size());
    EXPECT_EQ(qolvan_stream_bytes(ex.stream.data(), need, ex.mx, ex.my), need);
    for (Entry e : {Entry::kChar, Entry::kInt8}) {
      // n exact, and n far beyond the bytes the stream needs: the bytes are
      // flush against the unreadable page either way.
      for (int32_t n : {need, need + 4096}) {
        Guarded g(ex.stream);
        std::vector<int32_t> img =
            ex.prior.empty() ? std::vector<int32_t>(ex.expected.size(), -7) : ex.prior;
        run(e, g.data(), n, ex.mx, ex.my, img);
        EXPECT_EQ(img, ex.expected);
      }
    }
  }
}

TEST(Decoder, WorkedExampleNeedsItsLastByte) {
  // Nine 4-bit fields and the header are 42 bits: the sixth byte's low two
  // bits hold the last field's top, so one byte fewer is a short stream.
  const std::vector<uint8_t> s = {0x0F, 0x00, 0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(qolvan_stream_bytes(s.data(), 6, 3, 3), 6);
  EXPECT_GT(qolvan_stream_bytes(s.data(), 5, 3, 3), 5);
  std::vector<int32_t> img(9, 0);
  run(Entry::kChar, s.data(), 6, 3, 3, img);
  EXPECT_EQ(img.back(), 65528);  // the last field is 1000b = -8
}

TEST(Decoder, EmptyAndRefusedImagesTouchNothing) {
  const struct {
    int32_t mx, my;
  } cases[] = {{3, 0}, {0, 3}, {0, 0}, {-2, 3}, {3, -2}, {-2, -3},
               {-65536, -65536}, {65536, 65536}, {46341, 46341}, {2147483647, 2}};
  const auto *nothing = static_cast<const uint8_t *>(forbidden_page());
  auto *img = static_cast<int32_t *>(const_cast<void *>(forbidden_page()));
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.mx << " x " << c.my);
    int32_t n = 100, mx = c.mx, my = c.my;
    qolvan(&n, reinterpret_cast<const char *>(nothing), &mx, &my, img);
    qolvan3(&n, reinterpret_cast<const int8_t *>(nothing), &mx, &my, img);
    EXPECT_EQ(qolvan_stream_bytes(nothing, n, mx, my), 0);
  }
}

// Images whose values exercise the 16-bit wrap and the signed average.
std::vector<int32_t> random_image(int64_t total, std::mt19937_64 &rng) {
  std::vector<int32_t> v(static_cast<size_t>(total));
  const unsigned style = unsigned(rng() % 4);
  int32_t level = int32_t(rng() % 65536);
  for (auto &x : v) {
    switch (style) {
      case 0: x = int32_t(rng() % 65536); break;                      // noise
      case 1: level = (level + int32_t(rng() % 9) - 4) & 0xFFFF; x = level; break;  // smooth
      case 2: { static const int32_t e[] = {0, 1, 32767, 32768, 65534, 65535};
                x = e[rng() % 6]; break; }                            // extremes
      default: x = rng() % 5 ? 0 : int32_t(rng() % 65536); break;     // sparse
    }
  }
  return v;
}

const int32_t kShapes[][2] = {{1, 1},  {1, 2},  {2, 1},    {1, 37},  {37, 1},  {2, 2},
                              {3, 2},  {2, 3},  {7, 5},    {5, 7},   {1, 300}, {300, 1},
                              {64, 64}, {129, 3}, {97, 61}, {4100, 2}, {1, 5000}, {64, 200}};

TEST(Decoder, RandomImagesRoundTrip) {
  std::mt19937_64 rng(1);
  for (const auto &shape : kShapes) {
    const int32_t mx = shape[0], my = shape[1];
    for (int rep = 0; rep < 8; ++rep) {
      SCOPED_TRACE(testing::Message() << mx << " x " << my << " rep " << rep);
      const auto values = random_image(int64_t(mx) * my, rng);
      std::vector<int32_t> prior(values.size());
      for (auto &p : prior) p = int32_t(uint32_t(rng()));
      const auto stream = writer::encode(values, mx, rng, prior, uint8_t(rng()));
      const int32_t n = int32_t(stream.size());
      EXPECT_EQ(qolvan_stream_bytes(stream.data(), n, mx, my), n);
      for (Entry e : {Entry::kChar, Entry::kInt8}) {
        Guarded g(stream, rep % 2 ? 1000 : 0);  // with trailing garbage, or none
        std::vector<int32_t> img = prior;
        run(e, g.data(), n + (rep % 2 ? 1000 : 0), mx, my, img);
        ASSERT_EQ(img, values);
      }
    }
  }
}

// Random bytes are a stream too. The fast decoder must agree with the
// reference on any bytes, any extents, short streams, and any prior image.
TEST(Decoder, AgreesWithReferenceOnRandomStreams) {
  std::mt19937_64 rng(2);
  for (int iter = 0; iter < 6000; ++iter) {
    int32_t mx, my;
    if (iter % 10 == 0) {
      mx = 1;
      my = int32_t(rng() % 200) + 1;
    } else if (iter % 10 == 1) {
      mx = int32_t(rng() % 5000) + 1;
      my = int32_t(rng() % 3) + 1;
    } else {
      mx = int32_t(rng() % 40) + 1;
      my = int32_t(rng() % 40) + 1;
    }
    const int64_t total = int64_t(mx) * my;
    // A stream biased toward the kind of headers in play: random bytes with
    // a chance of being generated by the writer, then cut or extended.
    std::vector<uint8_t> stream;
    if (rng() % 2) {
      stream = writer::encode(random_image(total, rng), mx, rng);
    } else {
      stream.resize(size_t(rng() % (total * 5 + 8)));
      for (auto &b : stream) b = uint8_t(rng());
    }
    const unsigned cut = unsigned(rng() % 4);
    if (cut == 0 && !stream.empty()) stream.resize(size_t(rng() % stream.size()));
    if (cut == 1) for (int j = 0; j < 20; ++j) stream.push_back(uint8_t(rng()));
    const int32_t n = int32_t(stream.size());
    SCOPED_TRACE(testing::Message() << "iter " << iter << ": " << mx << " x " << my
                                    << ", n = " << n);

    std::vector<int32_t> prior(static_cast<size_t>(total));
    for (auto &p : prior) p = int32_t(uint32_t(rng()));
    std::vector<int32_t> want = prior;
    const int64_t loaded = reference::decode(n, stream.data(), mx, my, want.data());

    const int64_t bytes = qolvan_stream_bytes(stream.data(), n, mx, my);
    if (loaded <= n) {
      ASSERT_EQ(bytes, loaded);
    } else {
      ASSERT_GT(bytes, n);
      ASSERT_LE(bytes, loaded);  // a lower bound: zeros are one continuation
    }
    const Entry e = iter % 2 ? Entry::kChar : Entry::kInt8;
    Guarded g(stream);  // flush against the unreadable page, short or not
    std::vector<int32_t> img = prior;
    run(e, g.data(), n, mx, my, img);
    ASSERT_EQ(img, want);
  }
}

// Where the stream's last bytes carry many pixels each (runs of width-0
// blocks), a reader that loads whole words too close to the end would touch
// bytes past the stream; the unreadable page right after it catches that.
TEST(Decoder, WordLoadsStayInsideStreamsEndingInZeroRuns) {
  std::mt19937_64 rng(5);
  for (const auto &shape : kShapes) {
    const int32_t mx = shape[0], my = shape[1];
    const int64_t total = int64_t(mx) * my;
    for (int64_t noisy : {int64_t(0), total / 3, total - 1}) {
      auto values = random_image(total, rng);
      std::fill(values.begin() + noisy, values.end(), values[size_t(noisy)]);
      const auto stream = writer::encode(values, mx, rng, {}, 0, true);
      const int32_t n = int32_t(stream.size());
      for (int32_t extra : {0, 4096}) {
        Guarded g(stream);
        std::vector<int32_t> img(size_t(total), 0);
        run(extra ? Entry::kChar : Entry::kInt8, g.data(), n + extra, mx, my, img);
        ASSERT_EQ(img, values) << mx << " x " << my;
        // The walk may read any byte it is told of (below the most the
        // image can need), past the stream's end too: they are there.
        Guarded told(stream, size_t(extra));
        ASSERT_EQ(qolvan_stream_bytes(told.data(), n + extra, mx, my), n);
      }
    }
  }
}

TEST(Decoder, ShortStreamReadsAsZeroPadded) {
  std::mt19937_64 rng(3);
  for (const auto &shape : kShapes) {
    const int32_t mx = shape[0], my = shape[1];
    auto stream = writer::encode(random_image(int64_t(mx) * my, rng), mx, rng);
    const int32_t n = int32_t(stream.size()) / 2;
    std::vector<uint8_t> padded(stream.begin(), stream.begin() + n);
    // Zeros decode as one-pixel blocks of 6 bits: a byte a pixel is plenty.
    padded.resize(size_t(n) + size_t(mx) * my + 8, 0);
    std::vector<int32_t> want(size_t(mx) * my, 0), img(size_t(mx) * my, 0);
    int32_t np = int32_t(padded.size());
    qolvan(&np, reinterpret_cast<const char *>(padded.data()), &mx, &my, want.data());
    Guarded g(std::vector<uint8_t>(stream.begin(), stream.begin() + n));
    run(Entry::kInt8, g.data(), n, mx, my, img);
    EXPECT_EQ(img, want) << mx << " x " << my;
    for (int32_t v : img) ASSERT_TRUE(v >= 0 && v <= 65535);
  }
}

TEST(Decoder, LengthIsALowerBoundForAnyContinuation) {
  std::mt19937_64 rng(4);
  for (int iter = 0; iter < 2000; ++iter) {
    const int32_t mx = int32_t(rng() % 100) + 1, my = int32_t(rng() % 100) + 1;
    auto stream = writer::encode(random_image(int64_t(mx) * my, rng), mx, rng);
    const int64_t full = qolvan_stream_bytes(stream.data(), int64_t(stream.size()), mx, my);
    ASSERT_EQ(full, int64_t(stream.size()));
    const int64_t n = int64_t(rng() % stream.size());
    Guarded g(std::vector<uint8_t>(stream.begin(), stream.begin() + n));
    const int64_t bound = qolvan_stream_bytes(g.data(), n, mx, my);
    ASSERT_GT(bound, n);
    ASSERT_LE(bound, full);
  }
}

TEST(Decoder, NegativeNReadsNothing) {
  const auto *nothing = static_cast<const uint8_t *>(forbidden_page());
  std::vector<int32_t> img(6, 99), want(6, 0);
  int32_t n = -5, mx = 3, my = 2;
  qolvan3(&n, reinterpret_cast<const int8_t *>(nothing), &mx, &my, img.data());
  EXPECT_EQ(img, want);  // all-zero stream: every pixel 0
  EXPECT_EQ(qolvan_stream_bytes(nothing, -5, 3, 2), 1);
}

// ---------------------------------------------------------------------------
// The row engines and field readers behind the entries, each driven directly.

namespace engines_test {

using qolvan_detail::Fields;
using qolvan_detail::Rows;
using qolvan_detail::Stats;
using qolvan_detail::Tuning;

// Whether a choice runs lanes at all (the automatic one is the serial path
// on a CPU without a faster engine).
bool has_lanes(const Tuning &t) { return qolvan_detail::engine_for(t.rows).row != nullptr; }

std::string name(const Tuning &t) {
  return std::string(qolvan_detail::engine_for(t.rows).name) + "/" +
         qolvan_detail::cutter_for(t.fields).name +
         " warm " + testing::PrintToString(t.warm) + " width " +
         testing::PrintToString(t.lane_width) + " backoff " + testing::PrintToString(t.backoff);
}

// An image whose last element sits right before an unreadable page, with
// canaries before it (in the same page run).
class GuardedImage {
 public:
  explicit GuardedImage(const std::vector<int32_t> &prior) : count_(prior.size()) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t used = (count_ + kCanaries) * sizeof(int32_t);
    const size_t body = (used + page - 1) / page * page;
    size_ = body + page;
    void *m = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t *>(m);
    if (mprotect(base_, body, PROT_READ | PROT_WRITE) != 0) std::abort();
    data_ = reinterpret_cast<int32_t *>(base_ + body) - count_;
    for (size_t i = 1; i <= kCanaries; ++i) data_[-ptrdiff_t(i)] = kCanary;
    std::copy(prior.begin(), prior.end(), data_);
  }
  ~GuardedImage() { munmap(base_, size_); }
  GuardedImage(const GuardedImage &) = delete;
  GuardedImage &operator=(const GuardedImage &) = delete;
  int32_t *data() { return data_; }
  std::vector<int32_t> contents() const { return {data_, data_ + count_}; }
  bool canaries_intact() const {
    for (size_t i = 1; i <= kCanaries; ++i)
      if (data_[-ptrdiff_t(i)] != kCanary) return false;
    return true;
  }

 private:
  static constexpr size_t kCanaries = 16;
  static constexpr int32_t kCanary = 0x5A5A5A5A;
  size_t count_;
  uint8_t *base_;
  int32_t *data_;
  size_t size_;
};

enum class Kind { noise, smooth, sparse_saturated, around_wrap, at_wrap, ramp_through_wrap, flat };

std::vector<int32_t> image_of(Kind kind, int32_t mx, int32_t my, std::mt19937_64 &rng) {
  std::vector<int32_t> v(size_t(mx) * size_t(my));
  int32_t level = int32_t(rng() % 65536);
  for (size_t i = 0; i < v.size(); ++i) {
    const int64_t x = int64_t(i % size_t(mx)), y = int64_t(i / size_t(mx));
    switch (kind) {
      case Kind::noise: v[i] = int32_t(rng() % 65536); break;
      case Kind::smooth:
        level = (level + int32_t(rng() % 7) - 3) & 0xFFFF;
        v[i] = level;
        break;
      case Kind::sparse_saturated:
        v[i] = rng() % 50 ? int32_t(rng() % 16) : (rng() % 2 ? 65535 : int32_t(rng() % 65536));
        break;
      case Kind::around_wrap: v[i] = 32768 + int32_t(rng() % 81) - 40; break;
      case Kind::at_wrap: v[i] = rng() % 2 ? 32767 : 32768; break;
      case Kind::ramp_through_wrap: v[i] = int32_t((32000 + 3 * x + 7 * y) & 0xFFFF); break;
      case Kind::flat: v[i] = level; break;
    }
  }
  return v;
}

// Decodes with `t` on a stream flush against an unreadable page into an
// image flush against another, from `prior`; checks the canaries and returns
// the image. With n beyond the stream, the bytes up to n are garbage, or
// (`flush`) the page after the stream's last byte is unreadable all the same.
std::vector<int32_t> decode_guarded(const Tuning &t, const std::vector<uint8_t> &stream,
                                    int32_t n, int32_t mx, int32_t my,
                                    const std::vector<int32_t> &prior, Stats *stats = nullptr,
                                    bool flush = false) {
  const size_t given = size_t(std::max(n, 0));
  std::vector<uint8_t> bytes(stream.begin(), stream.begin() + std::min(given, stream.size()));
  const size_t garbage = given > stream.size() && !flush ? given - stream.size() : 0;
  Guarded g(bytes, garbage);
  GuardedImage img(prior);
  qolvan_detail::decode_with(t, g.data(), n, mx, my, img.data(), stats);
  EXPECT_TRUE(img.canaries_intact()) << "written before the image";
  return img.contents();
}

// The engines the table says the CPU runs, against the CPU asked directly;
// the automatic choice is one of them, and a choice it cannot run falls
// back to it.
TEST(Engines, SupportedTellsTheTruth) {
  namespace q = qolvan_detail;
  EXPECT_TRUE(q::supported(Rows::automatic));
  EXPECT_TRUE(q::supported(Rows::serial));
  EXPECT_TRUE(q::supported(Rows::portable));
  EXPECT_TRUE(q::supported(Fields::portable));
#if defined(__x86_64__)
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  EXPECT_EQ(q::supported(Rows::avx2), avx2);
  EXPECT_EQ(q::supported(Rows::avx512),
            avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512vbmi"));
#else
  EXPECT_FALSE(q::supported(Rows::avx2));
  EXPECT_FALSE(q::supported(Rows::avx512));
#endif
  const auto runnable = q::runnable_engines();
  ASSERT_GE(runnable.size(), 2u);
  EXPECT_STREQ(runnable[0].name, "serial");
  EXPECT_STREQ(runnable[1].name, "portable");
  bool listed = false;
  for (const auto &e : runnable) {
    EXPECT_EQ(q::engine_for(e.rows).rows, e.rows) << e.name;
    listed |= e.rows == q::automatic_engine().rows;
  }
  EXPECT_TRUE(listed) << q::automatic_engine().name;
  EXPECT_EQ(&q::engine_for(Rows::automatic), &q::engine_for(q::automatic_engine().rows));
  for (Rows r : {Rows::avx2, Rows::avx512}) {
    if (!q::supported(r)) {
      EXPECT_EQ(&q::engine_for(r), &q::engine_for(Rows::automatic));
    }
  }
}

// Every engine and reader against the reference, over the kinds of image,
// shapes around the lane threshold (lanes need 16 lanes of more than `warm`
// pixels and at least 8, plus a tail: 16 * 9 + 1 = 145 pixels at the
// default warm-up), rows whose last lane overlaps the one before by 1
// (512, 1024), 2 (511), 5 (700) and 13 (2100) pixels, a row too narrow for
// that overlap (158: a tail of 14), the narrowest lanes take by default
// (160), and streams given exactly, with garbage after them, and cut short.
TEST(Engines, AgreeWithReferenceOnPackedImages) {
  std::mt19937_64 rng(11);
  const struct {
    int32_t mx, my;
  } shapes[] = {{40, 400}, {144, 150}, {145, 150}, {158, 150}, {160, 150}, {511, 40},
                {512, 40}, {700, 1},   {700, 2},   {700, 3},   {2100, 12}, {1024, 48}};
  const Kind kinds[] = {Kind::noise,    Kind::smooth,           Kind::sparse_saturated,
                        Kind::around_wrap, Kind::at_wrap, Kind::ramp_through_wrap, Kind::flat};
  const std::vector<Tuning> choices = every_choice_and_narrow_lanes();
  int case_no = 0;
  for (const auto &shape : shapes)
    for (Kind kind : kinds) {
      const int32_t mx = shape.mx, my = shape.my;
      const auto values = image_of(kind, mx, my, rng);
      const auto stream = writer::encode(values, mx, rng, {}, uint8_t(rng()),
                                         kind == Kind::flat || kind == Kind::sparse_saturated);
      const int32_t need = int32_t(stream.size());
      const int32_t ns[] = {need, need + 4096, need / 2};
      const int32_t n = ns[case_no++ % 3];
      std::vector<int32_t> prior(values.size());
      for (auto &p : prior) p = int32_t(uint32_t(rng()));
      std::vector<int32_t> want = prior;
      reference::decode(n, stream.data(), mx, my, want.data());
      if (n >= need) {
        ASSERT_EQ(want, values);
      }
      for (const Tuning &t : choices) {
        SCOPED_TRACE(testing::Message() << mx << " x " << my << " kind " << int(kind)
                                        << " n " << n << " of " << need << ": " << name(t));
        ASSERT_EQ(decode_guarded(t, stream, n, mx, my, prior), want);
        if (n > need) {
          ASSERT_EQ(decode_guarded(t, stream, n, mx, my, prior, nullptr, true), want)
              << "read past the bytes the stream needs";
        }
      }
    }
}

// Random bytes and random block sequences (every count and width) on images
// wide and long enough for lanes.
TEST(Engines, AgreeWithReferenceOnRandomStreams) {
  std::mt19937_64 rng(12);
  std::vector<Tuning> choices;
  for (Tuning t : every_choice()) {
    t.lane_width = 1;
    t.warm = 1 + int(rng() % 3);
    choices.push_back(t);
  }
  for (int iter = 0; iter < 24; ++iter) {
    const int32_t mx = 33 + int32_t(rng() % 600), my = 3 + int32_t(20000 / mx + rng() % 40);
    std::vector<uint8_t> stream;
    if (iter % 3 == 0) {
      stream.resize(size_t(mx) * size_t(my) * (1 + rng() % 3));
      for (auto &b : stream) b = uint8_t(rng());
    } else {
      stream = writer::encode(image_of(Kind(rng() % 7), mx, my, rng), mx, rng);
    }
    const int32_t n = int32_t(iter % 4 == 1 ? stream.size() * 3 / 4 : stream.size());
    std::vector<int32_t> prior(size_t(mx) * size_t(my), 7), want = prior;
    reference::decode(n, stream.data(), mx, my, want.data());
    for (const Tuning &t : choices) {
      SCOPED_TRACE(testing::Message() << "iter " << iter << ": " << mx << " x " << my << ", n "
                                      << n << ": " << name(t));
      ASSERT_EQ(decode_guarded(t, stream, n, mx, my, prior), want);
    }
  }
}

// With a warm-up of one to three pixels most guesses matter: lanes are
// redone all the time, and the result is still exact. Lanes also run on
// images far narrower than they take by default.
TEST(Engines, SmallWarmUpsRedoLanesExactly) {
  std::mt19937_64 rng(13);
  for (Kind kind : {Kind::noise, Kind::smooth, Kind::sparse_saturated}) {
    const int32_t mx = 200, my = 150;
    const auto values = image_of(kind, mx, my, rng);
    const auto stream = writer::encode(values, mx, rng);
    for (Tuning t : every_choice()) {
      if (!has_lanes(t)) continue;
      for (int warm = 1; warm <= 3; ++warm) {
        t.warm = warm;
        t.lane_width = 1;
        SCOPED_TRACE(testing::Message() << "kind " << int(kind) << ": " << name(t));
        Stats st;
        ASSERT_EQ(decode_guarded(t, stream, int32_t(stream.size()), mx, my,
                                 std::vector<int32_t>(values.size()), &st),
                  values);
        EXPECT_GT(st.lane_rows, 0);
        EXPECT_EQ(st.lane_rows + st.serial_rows, my - 2);
        if (kind != Kind::sparse_saturated) {
          EXPECT_GT(st.redone_lanes, 0);
          EXPECT_GE(st.redone_pixels, st.redone_lanes);
        }
      }
    }
  }
}

// Readings at the 16-bit wrap keep guessed chains from meeting the true
// ones, so lanes back off to the serial path, and come back to lanes.
// Widths with and without pixels beyond whole groups of eight before a
// row's last pixel.
TEST(Engines, WrapImagesBackOffToSerialRows) {
  std::mt19937_64 rng(14);
  for (const int32_t mx : {600, 601}) {
    const int32_t my = 120;
    const auto values = image_of(Kind::at_wrap, mx, my, rng);
    const auto stream = writer::encode(values, mx, rng);
    for (Tuning t : every_choice()) {
      if (!has_lanes(t)) continue;
      for (int backoff : {0, 1, 5}) {
        t.backoff = backoff;
        SCOPED_TRACE(name(t) + " mx " + testing::PrintToString(mx));
        Stats st;
        ASSERT_EQ(decode_guarded(t, stream, int32_t(stream.size()), mx, my,
                                 std::vector<int32_t>(values.size()), &st),
                  values);
        EXPECT_GT(st.serial_rows, 0);
        EXPECT_GT(st.lane_rows, 1);  // lanes were tried again after backing off
        EXPECT_GT(st.redone_lanes, 0);
      }
    }
  }
}

// Rows::serial and images below the lane width never use lanes; the first
// two rows never do.
TEST(Engines, SerialPathWhereLanesDoNotPay) {
  std::mt19937_64 rng(15);
  for (const auto &shape : {std::pair<int32_t, int32_t>{100, 400}, {1024, 40}}) {
    const auto values = image_of(Kind::smooth, shape.first, shape.second, rng);
    const auto stream = writer::encode(values, shape.first, rng);
    for (Tuning t : every_choice()) {
      Stats st;
      ASSERT_EQ(decode_guarded(t, stream, int32_t(stream.size()), shape.first, shape.second,
                               std::vector<int32_t>(values.size()), &st),
                values);
      EXPECT_EQ(st.lane_rows + st.serial_rows, shape.second - 2);
      if (!has_lanes(t) || shape.first < 273) {
        EXPECT_EQ(st.lane_rows, 0) << name(t);
      }
    }
  }
}

// The chain step against the literal formula r' = wrap16(trunc((r + ul + uc
// + ur + 2) / 4) + d), with any junk bits below the reading: every sign of
// the sum, sums at zero, the wrap, and d = -32768 (also what +32768 reduces
// to).
TEST(Engines, ChainStepMatchesTheFormula) {
  auto literal = [](int32_t r, int32_t a, int32_t b, int32_t c, int32_t d) {
    return int32_t(int16_t(uint16_t(uint32_t((r + a + b + c + 2) / 4 + d) & 0xFFFF)));
  };
  auto lanes = [](int32_t r, int32_t a, int32_t b, int32_t c, int32_t d, uint32_t junk) {
    const uint32_t s3 = (uint32_t(a) << 14) + (uint32_t(b) << 14) + (uint32_t(c) << 14);
    const uint32_t z = (uint32_t(r) << 14) + junk;
    return int32_t(qolvan_detail::lane_chain_step(z, s3, qolvan_detail::chain_diff(d))) >> 14;
  };
  auto chain = [](int32_t r, int32_t a, int32_t b, int32_t c, int32_t d, uint32_t junk) {
    // up = {a, b, c}: the chain's window holds a and b, loads c.
    int32_t up[3] = {a, b, c}, out = 0;
    qolvan_detail::Chain ch{&out, up + 1, int32_t((uint32_t(r) << 14) + junk), a, b};
    ch.step(d);
    return int32_t(int16_t(uint16_t(out)));
  };
  const struct {
    int32_t r, a, b, c, d;
  } table[] = {
      {0, 0, 0, 0, 0},           {5, 1, 2, 3, 1},          {-5, -1, -2, -3, -1},
      {-2, 0, 0, 0, 0},          {-3, 0, 0, 0, 0},         {-1, -1, 0, 0, 0},
      {1, -1, -1, -1, 0},        {-6, 1, 1, 1, 3},         {-7, 1, 1, 1, 3},
      {32767, 32767, 32767, 32767, 1},                     {-32768, -32768, -32768, -32768, -1},
      {32767, -32768, 32767, -32768, 0},                   {32767, 32767, 32767, 32767, -32768},
      {-32768, -32768, -32768, -32768, -32768},            {0, 0, 0, 0, -32768},
      {100, -50, 20, -71, 32767}, {-100, 50, -20, 71, -32768}, {-32768, 32767, 32767, 32767, 2},
  };
  for (const auto &c : table)
    for (uint32_t junk : {0u, 1u, 0x2000u, 0x3FFFu}) {
      SCOPED_TRACE(testing::Message() << c.r << " " << c.a << " " << c.b << " " << c.c << " "
                                      << c.d << " junk " << junk);
      const int32_t want = literal(c.r, c.a, c.b, c.c, c.d);
      EXPECT_EQ(lanes(c.r, c.a, c.b, c.c, c.d, junk), want);
      EXPECT_EQ(chain(c.r, c.a, c.b, c.c, c.d, junk), want);
    }
  std::mt19937_64 rng(16);
  for (int k = 0; k < 200000; ++k) {
    auto rd = [&] { return int32_t(int16_t(uint16_t(rng()))); };
    const int32_t r = rd(), a = rd(), b = rd(), c = rd(), d = rd();
    const uint32_t junk = uint32_t(rng()) & 0x3FFF;
    const int32_t want = literal(r, a, b, c, d);
    ASSERT_EQ(lanes(r, a, b, c, d, junk), want) << r << " " << a << " " << b << " " << c << " " << d;
    ASSERT_EQ(chain(r, a, b, c, d, junk), want) << r << " " << a << " " << b << " " << c << " " << d;
  }
}

}  // namespace engines_test

}  // namespace
