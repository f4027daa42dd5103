// Microbenchmark of the length walk: ns per pixel of the plain serial walk
// (the one the unpacking entries use inside), of the one chain that asks for
// cache lines ahead, of the walk in pieces at once by BMI2's shift, and of
// the walk by the rings of short-block lengths (what qolvan_stream_bytes
// runs where the CPU has AVX-512 with VBMI and prefers 512-bit vectors;
// elsewhere the same as the pieces), with the speed-ups of the pieces over
// the one chain and of the rings over the pieces, side by side in one
// interleaved run, each walk on a cold stream (the bench's own 64 MiB sweep
// between calls) and on one left in cache by the call before.
//
// Streams come from the bench's own image makers and writer:
//
//   python -c 'from testkit import images, writer
//   for name, size in (("realistic", 1024), ("realistic", 2048), ("noise", 2048),
//                      ("zeros", 2048), ("wrap", 2048)):
//       open(f"build/{name}{size}.bin", "wb").write(writer.pack(getattr(images, name)(size)))'
//   meson setup build/bench -Dmodule=false -Dbench=enabled && meson compile -C build/bench walk_bench
//   build/bench/bench/walk_bench 1024 build/realistic1024.bin
//   build/bench/bench/walk_bench 2048 build/realistic2048.bin build/noise2048.bin build/zeros2048.bin build/wrap2048.bin
//
// and the streams of one-field blocks of bench/shapes.py (pack_single of
// smooth(160, 145), say), of images that need not be square:
//
//   build/bench/bench/walk_bench 160x145 build/single160x145.bin
//
// Arguments: the image's extents (mx, or mx x my as "160x145"), then stream
// files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "walk/walk.h"

namespace {

std::vector<uint8_t> read_file(const char *path) {
  std::vector<uint8_t> bytes;
  if (FILE *f = std::fopen(path, "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
    std::fclose(f);
  }
  return bytes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Pushes the stream out of the caches: writes a buffer larger than them.
void flush_caches() {
  static std::vector<uint8_t> sweep(size_t(64) << 20);
  static uint8_t value = 0;
  std::memset(sweep.data(), ++value, sweep.size());
}

template <class F>
double seconds(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s extent stream...\n", argv[0]);
    return 2;
  }
  const int32_t mx = std::atoi(argv[1]);
  const char *by = std::strchr(argv[1], 'x');
  const int32_t my = by ? std::atoi(by + 1) : mx;
  const int64_t total = int64_t(mx) * my;
  const int reps = 31;
  constexpr int kWalks = 4;
  const char *names[kWalks] = {"plain", "chain", "pieces", "rings"};
  using qolvan_detail::WalkSteps;
  auto walk = [&](int w, const uint8_t *src, int64_t n) {
    return w == 0   ? qolvan_detail::stream_bytes_from(src, n, 0, total)
           : w == 1 ? qolvan_detail::stream_bytes_single(src, n, total)
           : w == 2 ? qolvan_detail::stream_bytes_ahead_by(src, n, total, WalkSteps::shift)
                    : qolvan_detail::stream_bytes_ahead_by(src, n, total, WalkSteps::rings);
  };
  std::printf("ns/px, median of %d; speed-ups: of the pieces over the one chain, of the rings\n"
              "over the pieces, the medians of the ratios of one round\n",
              reps);
  std::printf("%-18s %8s | %48s | %48s\n", "", "", "cold stream", "stream in cache");
  std::printf("%-18s %8s |", "stream", "bytes/px");
  for (int warm = 0; warm < 2; ++warm) {
    for (const char *name : names) std::printf(" %7s", name);
    std::printf(" %7s %7s |", "pieces", "rings");
  }
  std::printf("\n");
  for (int a = 2; a < argc; ++a) {
    const std::vector<uint8_t> stream = read_file(argv[a]);
    const uint8_t *src = stream.data();
    const int64_t n = int64_t(stream.size());
    const int64_t want = qolvan_detail::stream_bytes_from(src, n, 0, total);
    if (want != n) {
      std::fprintf(stderr, "%s: not a %d x %d stream (needs %lld bytes, has %lld)\n", argv[a],
                   mx, my, (long long)want, (long long)n);
      return 1;
    }
    // Columns: the walks cold, then warm; ratios per round.
    std::vector<double> t[2][kWalks], ratio[2], rings[2];
    bool agree = true;
    for (int r = 0; r < reps; ++r) {
      for (int warm = 0; warm < 2; ++warm) {
        double round[kWalks];
        for (int w0 = 0; w0 < kWalks; ++w0) {
          const int w = (w0 + r) % kWalks;  // each walk first in turn
          if (!warm) flush_caches();
          else agree &= walk(w, src, n) == want;  // leaves it cached
          int64_t got = 0;
          round[w] = seconds([&] { got = walk(w, src, n); });
          agree &= got == want;
          t[warm][w].push_back(round[w]);
        }
        ratio[warm].push_back(round[1] / round[2]);
        rings[warm].push_back(round[2] / round[3]);
      }
    }
    if (!agree) {
      std::fprintf(stderr, "%s: the walks disagree\n", argv[a]);
      return 1;
    }
    const char *name = std::strrchr(argv[a], '/');
    const double px = double(total) / 1e9;
    std::printf("%-18s %8.3f |", name ? name + 1 : argv[a], double(n) / double(total));
    for (int warm = 0; warm < 2; ++warm) {
      for (int w = 0; w < kWalks; ++w) std::printf(" %7.3f", median(t[warm][w]) / px);
      std::printf(" %6.2fx %6.2fx |", median(ratio[warm]), median(rings[warm]));
    }
    std::printf("\n");
  }
  return 0;
}
