// Fuzz target for the decoder: the unpacking entries, every row engine and
// field reader this build and CPU run, and the length walk, checked against
// the plain reference decoder on any bytes and extents.
//
// Input, an 11-byte head and the stream:
//   0, 1  mx and my (small, zero and negative included);
//   2     how many bytes to cut from the stream's end (low 3 bits); with
//         the top bit set, blocks made short: one field each, or with bit
//         6 set too, one or two, and every sixteenth block left as it is;
//   3..6  the seed of the image's prior contents; its low bit picks the
//         entry (qolvan or qolvan3), its second whether the decodes are
//         handed the length walk's result;
//   7     the row engine (low 3 bits: 0 the automatic choice, k the k-th
//         engine the CPU runs, counted round) and the field cutter (the rest:
//         the cutters the CPU runs, counted round);
//   8     the lanes' warm-up, mostly 1 to 3 pixels so that guesses often
//         matter and lanes are redone;
//   9     the back-off (low 3 bits) and the narrowest image lanes take
//         (4 times the rest; low, so that lanes run on small images);
//   10    with the top bit set, a large image: a positive mx gains 48 times
//         the low 4 bits, a positive my 48 times the next 3: rows wide enough
//         for lanes at their default threshold, and enough of them for lanes
//         to run while the stream's end is far.
// Images above kMaxFuzzPixels lose rows, and large images are only decoded
// from streams at most kMaxPadBytes short, which keeps every run quick. The
// stream lies in a heap buffer of exactly n bytes and the image in one of
// exactly mx*my elements, so the sanitizer sees any access outside them.
//
// Built with -fsanitize=fuzzer it is a libFuzzer target; built without, the
// main() below replays the files (or directories of files) it is given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "choice.h"
#include "qolvan.h"
#include "reference_decoder.h"

namespace {

using qolvan_detail::Rows;

constexpr size_t kHeader = 11;
constexpr int64_t kMaxFuzzPixels = 1 << 15;
constexpr int64_t kMaxPadBytes = 64;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "decoder_fuzz: %s\n", what);
    std::abort();
  }
}

// The row engine and field cutter named by byte b, among those this build
// and CPU run (the serial and portable ones first, everywhere).
qolvan_detail::Tuning choice(uint8_t b) {
  const auto engines = qolvan_detail::runnable_engines();
  const auto cutters = qolvan_detail::runnable_cutters();
  qolvan_detail::Tuning t;
  if (const unsigned e = b & 7) t.rows = engines[(e - 1) % engines.size()].rows;
  t.fields = cutters[(b >> 3) % cutters.size()].fields;
  return t;
}

// The blocks of the stream's len bytes made short, from the first header
// on, as the blocks then lie: with `mixed` false, every header's count code
// cleared (one field each); with it, the code's upper two bits cleared (one
// or two fields) but in every sixteenth block, left as it is. Random bytes
// give mostly long blocks; this gives the short ones, in runs.
void short_blocks(uint8_t *s, size_t len, bool mixed) {
  static const unsigned kWidth[8] = {0, 4, 5, 6, 7, 8, 16, 32};
  for (uint64_t pos = 0, block = 0; pos + 6 <= uint64_t(len) * 8; ++block) {
    const bool keep = mixed && block % 16 == 15;
    unsigned h = 0;
    for (unsigned b = 0; b < 6; ++b) {
      const uint64_t k = pos + b;
      if (b < 3 && !keep && (b > 0 || !mixed)) s[k >> 3] &= uint8_t(~(1u << (k & 7)));
      h |= unsigned((s[k >> 3] >> (k & 7)) & 1) << b;
    }
    pos += 6 + (uint64_t(kWidth[h >> 3]) << (h & 7));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeader) return 0;
  const bool large = data[10] & 0x80;
  int32_t mx = int8_t(data[0]) % 48, my = int8_t(data[1]) % 48;
  if (large && mx > 0) mx += 48 * (data[10] & 15);
  if (large && my > 0) my += 48 * ((data[10] >> 4) & 7);
  if (mx > 0 && my > 0 && int64_t(mx) * my > kMaxFuzzPixels) my = int32_t(kMaxFuzzPixels / mx);
  size_t len = size - kHeader;
  const size_t cut = data[2] % 8;
  len = len > cut ? len - cut : 0;
  uint32_t seed;
  std::memcpy(&seed, data + 3, 4);

  qolvan_detail::Tuning tuning = choice(data[7]);
  tuning.warm = data[8] & 3 ? data[8] & 3 : data[8] >> 2;  // 0: the default
  tuning.backoff = data[9] & 7;
  tuning.lane_width = 4 * (data[9] >> 3);

  const int32_t n = int32_t(len);
  std::unique_ptr<uint8_t[]> stream(new uint8_t[len]);
  if (len) std::memcpy(stream.get(), data + kHeader, len);
  if (data[2] & 0x80) short_blocks(stream.get(), len, data[2] & 0x40);

  const int64_t total = mx > 0 && my > 0 ? int64_t(mx) * my : 0;
  std::vector<int32_t> prior(static_cast<size_t>(total));
  uint64_t state = seed;
  for (auto &v : prior) {  // any 32-bit values, cheaply
    state = state * 6364136223846793005u + 1442695040888963407u;
    v = int32_t(state >> 32);
  }

  std::vector<int32_t> want = prior;
  const int64_t loaded = reference::decode(n, stream.get(), mx, my, want.data());
  // A large image from a short stream is mostly zero padding, decoded pixel
  // by pixel near the end: slow, and no different from a small one.
  if (large && loaded > n + kMaxPadBytes) return 0;

  // Where the stream is complete, the walk's result is handed to the
  // decodes (by the seed's second bit), as the module and the frame reader
  // hand it: the entry's through qolvan_expect_walked, the engine's by value.
  const int64_t bytes = qolvan_stream_bytes(stream.get(), n, mx, my);
  const int64_t walked = bytes <= n && (seed & 2) ? bytes : -1;

  // The two entries differ only in the element type of cmpr: one of them,
  // by the seed's low bit, then the chosen engine.
  for (int entry : {int(seed & 1), 2}) {
    std::unique_ptr<int32_t[]> img(new int32_t[size_t(total)]);
    if (total) std::memcpy(img.get(), prior.data(), size_t(total) * 4);
    if (entry < 2 && walked >= 0) qolvan_expect_walked(stream.get(), n, mx, my, walked);
    if (entry == 0) {
      qolvan(&n, reinterpret_cast<const char *>(stream.get()), &mx, &my, img.get());
    } else if (entry == 1) {
      qolvan3(&n, reinterpret_cast<const int8_t *>(stream.get()), &mx, &my, img.get());
    } else {
      qolvan_detail::Stats stats;
      qolvan_detail::decode_with(tuning, stream.get(), n, mx, my, img.get(), &stats, walked);
      check(stats.lane_rows + stats.serial_rows <= (total && my > 2 ? my - 2 : 0),
            "more rows reported than the image has from its third on");
      check(tuning.rows != Rows::serial || stats.lane_rows == 0, "the serial engine ran lanes");
    }
    const bool same = total == 0 || std::memcmp(img.get(), want.data(), size_t(total) * 4) == 0;
    if (!same && entry == 2)
      std::fprintf(stderr, "decoder_fuzz: rows %d, fields %d, warm %d, backoff %d, lane_width %d\n",
                   int(tuning.rows), int(tuning.fields), tuning.warm, tuning.backoff, tuning.lane_width);
    check(same, entry < 2 ? "an entry disagrees with the reference decoder"
                          : "an engine disagrees with the reference decoder");
  }

  if (loaded <= n)
    check(bytes == loaded, "the length walk disagrees with the bytes the decoder reads");
  else
    check(bytes > n && bytes <= loaded, "the length walk misses a short stream");
  return 0;
}

#ifndef QOLVAN_LIBFUZZER
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

static int replay(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "decoder_fuzz: cannot read %s\n", path.c_str());
    return 1;
  }
  if (S_ISDIR(st.st_mode)) {
    int runs = 0;
    if (DIR *dir = opendir(path.c_str())) {
      while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.') runs += replay(path + "/" + e->d_name);
      closedir(dir);
    }
    return runs;
  }
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 1;
}

int main(int argc, char **argv) {
  int runs = 0;
  for (int a = 1; a < argc; ++a) runs += replay(argv[a]);
  std::printf("decoder_fuzz: replayed %d inputs\n", runs);
  return runs > 0 ? 0 : 1;
}
#endif
