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
#include <vector>

#include "qolvan.h"
#include "reference_decoder.h"
#include "stream_writer.h"

namespace {

// Bytes placed so that the last one sits right before a PROT_NONE page (and
// the first right after another), so any read outside them faults.
class Guarded {
 public:
  explicit Guarded(const std::vector<uint8_t> &bytes, size_t tail = 0) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t used = bytes.size() + tail;
    const size_t body = (used + page - 1) / page * page;
    size_ = body + 2 * page;
    void *m = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t *>(m);
    if (mprotect(base_ + page, body, PROT_READ | PROT_WRITE) != 0) std::abort();
    data_ = base_ + page + body - used;
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    std::memset(data_ + bytes.size(), 0xA5, tail);
  }
  ~Guarded() { munmap(base_, size_); }
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;
  const uint8_t *data() const { return data_; }

 private:
  uint8_t *base_;
  uint8_t *data_;
  size_t size_;
};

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
        ASSERT_EQ(qolvan_stream_bytes(g.data(), n + extra, mx, my), n);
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

}  // namespace
