// Microbenchmark of the field cutters: ns per field for each cutter this CPU
// runs, beside the whole serial decode of the same stream and the
// reconstruction alone on differences cut beforehand (ns per pixel; their
// difference is about what the serial decoder spends reading), in one
// interleaved run. Each cutter is called a row at a time, as the lane engine
// calls it.
//
// Streams come from the bench's own image makers and writer:
//
//   python -c 'from testkit import images, writer
//   for name in ("realistic", "noise", "zeros"):
//       open(f"build/{name}.bin", "wb").write(writer.pack(getattr(images, name)(2300)))'
//   meson setup build/bench -Dmodule=false -Dbench=enabled && meson compile -C build/bench cut_bench
//   build/bench/bench/cut_bench 2300 build/realistic.bin build/noise.bin build/zeros.bin
//
// Arguments: the image's extent (square images), then stream files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "choice.h"
#include "dispatch.h"
#include "fields/cut.h"
#include "stream/chain.h"

namespace {

using qolvan_detail::CutFn;

std::vector<uint8_t> read_file(const char *path) {
  std::vector<uint8_t> bytes;
  if (FILE *f = std::fopen(path, "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
    std::fclose(f);
  }
  return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Cuts the stream row by row, all but its last rows (so no cut needs the
// end of the stream); returns the fields cut.
int64_t cut_rows(CutFn cut, const uint8_t *src, int64_t total, int64_t row, int32_t *d) {
  uint64_t pos = 0;
  int64_t got = 0;
  while (got < total - 4 * row - 256) got += cut(src, pos, d, row);
  return got;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s extent stream...\n", argv[0]);
    return 2;
  }
  const int32_t extent = std::atoi(argv[1]);
  const int64_t total = int64_t(extent) * extent;
  const int reps = 15;
  std::vector<int32_t> row(size_t(extent) + 128 + qolvan_detail::kCutSlack + 16);
  int32_t *d = row.data() + (16 - (reinterpret_cast<uintptr_t>(row.data()) & 63) / 4) % 16;  // 64-byte aligned
  std::vector<int32_t> img(static_cast<size_t>(total));
  const auto cutters = qolvan_detail::runnable_cutters();
  const int ncut = int(cutters.size());
  std::printf("%-24s %15s %15s", "stream", "serial ns/px", "chain ns/px");
  for (int c = 0; c < ncut; ++c) std::printf(" %10s ns/field", cutters[size_t(c)].name);
  std::printf("   (median of %d, min in brackets)\n", reps);
  for (int a = 2; a < argc; ++a) {
    std::vector<uint8_t> stream = read_file(argv[a]);
    const int32_t n = int32_t(stream.size());
    stream.resize(stream.size() + 4096, 0);
    std::vector<std::vector<double>> t(size_t(ncut) + 2);
    std::vector<int32_t> diffs(static_cast<size_t>(total) + 128 + qolvan_detail::kCutSlack);
    uint64_t pos = 0;
    qolvan_detail::cutter_for(qolvan_detail::Fields::portable).cut(stream.data(), pos, diffs.data(), total);
    for (int r = 0; r < reps; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      qolvan_detail::Tuning serial;
      serial.rows = qolvan_detail::Rows::serial;
      qolvan_detail::decode_with(serial, stream.data(), n, extent, extent, img.data());
      t[0].push_back(seconds_since(t0) * 1e9 / double(total));
      t0 = std::chrono::steady_clock::now();
      int32_t left = 0;
      qolvan_detail::reconstruct(img.data(), 0, total, diffs.data(), extent, left);
      t[1].push_back(seconds_since(t0) * 1e9 / double(total));
      for (int c = 0; c < ncut; ++c) {
        t0 = std::chrono::steady_clock::now();
        const int64_t fields = cut_rows(qolvan_detail::cutter_for(cutters[size_t(c)].fields).cut, stream.data(), total, extent, d);
        t[size_t(c) + 2].push_back(seconds_since(t0) * 1e9 / double(fields));
      }
    }
    std::printf("%-24s", argv[a]);
    for (auto &v : t) {
      std::sort(v.begin(), v.end());
      std::printf(" %6.3f (%5.3f)", v[reps / 2], v[0]);
    }
    std::printf("\n");
  }
  return 0;
}
