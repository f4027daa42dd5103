// Microbenchmark of the length walk: ns per pixel of the plain serial walk
// (the one the unpacking entries use inside) and of the walk that asks for
// cache lines ahead (what qolvan_stream_bytes runs), with the speed-up,
// side by side in one interleaved run, each walk on a cold stream (the
// bench's own 64 MiB sweep between calls) and on one left in cache by the
// call before.
//
// Streams come from the bench's own image makers and writer:
//
//   python -c 'import sys; sys.path.insert(0, "bench"); import images, writer
//   for name, size in (("realistic", 1024), ("realistic", 2048), ("noise", 2048),
//                      ("zeros", 2048), ("wrap", 2048)):
//       open(f"build/{name}{size}.bin", "wb").write(writer.pack(getattr(images, name)(size)))'
//   g++ -O3 -std=c++20 -Idecoder bench/walk_bench.cpp decoder/*.cpp -o build/walk_bench
//   build/walk_bench 1024 build/realistic1024.bin
//   build/walk_bench 2048 build/realistic2048.bin build/noise2048.bin build/zeros2048.bin build/wrap2048.bin
//
// Arguments: the image's extent (square images), then stream files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "walk.h"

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
  const int32_t extent = std::atoi(argv[1]);
  const int64_t total = int64_t(extent) * extent;
  const int reps = 31;
  std::printf("%-22s %8s | %28s | %28s\n", "", "", "cold stream", "stream in cache");
  std::printf("%-22s %8s | %9s %9s %8s | %9s %9s %8s   (ns/px, median of %d; speed-up:\n",
              "stream", "bytes/px", "plain", "ahead", "speed-up", "plain", "ahead", "speed-up", reps);
  std::printf("%-22s %8s | %28s | %28s    median of the ratios of one round)\n", "", "", "", "");
  for (int a = 2; a < argc; ++a) {
    const std::vector<uint8_t> stream = read_file(argv[a]);
    const uint8_t *src = stream.data();
    const int64_t n = int64_t(stream.size());
    const int64_t want = qolvan_detail::stream_bytes_from(src, n, 0, total);
    if (want != n) {
      std::fprintf(stderr, "%s: not a %d x %d stream (needs %lld bytes, has %lld)\n", argv[a],
                   extent, extent, (long long)want, (long long)n);
      return 1;
    }
    // Columns: plain and ahead, cold then warm; ratios per round.
    std::vector<double> t[4], ratio[2];
    int64_t got[4] = {0, 0, 0, 0};
    for (int r = 0; r < reps; ++r) {
      for (int warm = 0; warm < 2; ++warm) {
        double round[2];
        for (int w = 0; w < 2; ++w) {
          const int col = 2 * warm + w;
          if (!warm) flush_caches();
          else got[col] = qolvan_detail::stream_bytes_ahead(src, n, total);  // leaves it cached
          round[w] = seconds([&] {
            got[col] = w == 0 ? qolvan_detail::stream_bytes_from(src, n, 0, total)
                              : qolvan_detail::stream_bytes_ahead(src, n, total);
          });
          t[col].push_back(round[w]);
        }
        ratio[warm].push_back(round[0] / round[1]);
      }
    }
    for (int64_t g : got) {
      if (g != want) {
        std::fprintf(stderr, "%s: the walks disagree (%lld, not %lld)\n", argv[a], (long long)g,
                     (long long)want);
        return 1;
      }
    }
    const char *name = std::strrchr(argv[a], '/');
    const double px = double(total) / 1e9;
    std::printf("%-22s %8.3f | %9.3f %9.3f %7.2fx | %9.3f %9.3f %7.2fx\n", name ? name + 1 : argv[a],
                double(n) / double(total), median(t[0]) / px, median(t[1]) / px, median(ratio[0]),
                median(t[2]) / px, median(t[3]) / px, median(ratio[1]));
  }
  return 0;
}
