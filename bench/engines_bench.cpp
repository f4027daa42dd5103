// Benchmark of every row engine and field reader of this build that the CPU
// runs, as ratios to the floor (the serial chain alone on differences decoded
// beforehand) timed in the same repetition, beside the fused serial decoder
// and a memset of the image; interleaved, median of the per-repetition
// ratios. Each decode is checked against the frame's pixels.
//
// Frames: for each name, name.bin (the stream), name.d (the differences as
// int32) and name.img (the pixels as int32), square, from the bench's own
// image makers and writer, e.g.
//
//   python -c 'import numpy as np; from testkit import images, writer
//   im = images.realistic(2048)
//   open("build/r.bin", "wb").write(writer.pack(im))
//   open("build/r.d", "wb").write(writer.differences(im.ravel(order="F"), 2048).astype(np.int32).tobytes())
//   open("build/r.img", "wb").write(im.ravel(order="F").astype(np.int32).tobytes())'
//   meson setup build/bench -Dmodule=false -Dbench=enabled && meson compile -C build/bench engines_bench
//   build/bench/bench/engines_bench 15 build/r
//
// Arguments: repetitions, then frame names (paths without the suffix).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "choice.h"
#include "stream/chain.h"

namespace {

using namespace qolvan_detail;

std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> bytes;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    bytes.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
  }
  return bytes;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Variant {
  std::string name;
  Rows rows;
  Fields fields;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s reps frame...\n", argv[0]);
    return 2;
  }
  const int reps = std::atoi(argv[1]);
  // The automatic choice, then every engine with every cutter the CPU runs.
  std::vector<Variant> vs{{"automatic", Rows::automatic, Fields::automatic}};
  for (const auto &e : runnable_engines())
    for (const auto &c : runnable_cutters())
      vs.push_back({std::string(e.name) + "+" + c.name, e.rows, c.fields});
  std::printf("%-16s %8s", "frame", "memset");
  for (const Variant &v : vs) std::printf(" %18s", v.name.c_str());
  std::printf("   (time / floor, median of %d; floor ns/px)\n", reps);
  for (int a = 2; a < argc; ++a) {
    const std::string base = argv[a];
    std::vector<uint8_t> stream = read_file(base + ".bin");
    const std::vector<uint8_t> dbytes = read_file(base + ".d"), ibytes = read_file(base + ".img");
    const int64_t total = int64_t(dbytes.size() / 4);
    const int32_t extent = int32_t(std::lround(std::sqrt(double(total))));
    if (total == 0 || int64_t(extent) * extent != total || ibytes.size() != dbytes.size()) {
      std::fprintf(stderr, "%s: not a square frame\n", base.c_str());
      return 2;
    }
    const size_t count = size_t(total);
    std::vector<int32_t> diffs(count), want(count), img(count);
    std::memcpy(diffs.data(), dbytes.data(), dbytes.size());
    std::memcpy(want.data(), ibytes.data(), ibytes.size());
    const int32_t n = int32_t(stream.size());
    std::vector<std::vector<double>> ratio(vs.size() + 1);
    std::vector<double> floor_ns;
    Stats st{}, auto_st{};
    for (int r = 0; r < reps; ++r) {
      double t0 = now();
      int32_t left = 0;
      reconstruct(img.data(), 0, total, diffs.data(), extent, left);
      const double tf = now() - t0;
      floor_ns.push_back(tf * 1e9 / double(total));
      t0 = now();
      std::memset(img.data(), r, size_t(total) * 4);
      ratio[0].push_back((now() - t0) / tf);
      for (size_t k = 0; k < vs.size(); ++k) {
        Tuning tu;
        tu.rows = vs[k].rows;
        tu.fields = vs[k].fields;
        t0 = now();
        decode_with(tu, stream.data(), n, extent, extent, img.data(), &st);
        ratio[k + 1].push_back((now() - t0) / tf);
        if (k == 0) auto_st = st;
        if (img != want) {
          std::fprintf(stderr, "%s: %s decodes wrongly\n", base.c_str(), vs[k].name.c_str());
          return 1;
        }
      }
    }
    std::printf("%-16s", base.substr(base.find_last_of('/') + 1).c_str());
    for (size_t k = 0; k < ratio.size(); ++k) {
      std::sort(ratio[k].begin(), ratio[k].end());
      std::printf(k == 0 ? " %8.3f" : " %18.3f", ratio[k][ratio[k].size() / 2]);
    }
    std::sort(floor_ns.begin(), floor_ns.end());
    std::printf("   %.3f  lane rows %lld, serial rows %lld, lanes redone %lld, pixels %lld\n",
                floor_ns[floor_ns.size() / 2], (long long)auto_st.lane_rows, (long long)auto_st.serial_rows,
                (long long)auto_st.redone_lanes, (long long)auto_st.redone_pixels);
    std::fflush(stdout);
  }
  return 0;
}
