// Fuzz target for the decoder: both unpacking entries and the length walk,
// checked against the plain reference decoder on any bytes and extents.
//
// Input: byte 0 and 1 give mx and my (small, zero and negative included),
// byte 2 how many bytes to cut from the stream's end, bytes 3..6 seed the
// image's prior contents; the rest is the stream. The stream lies in a heap
// buffer of exactly n bytes and the image in one of exactly mx*my elements,
// so the sanitizer sees any access outside them.
//
// Built with -fsanitize=fuzzer it is a libFuzzer target; built without, the
// main() below replays the files (or directories of files) it is given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "qolvan.h"
#include "reference_decoder.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "decoder_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 7) return 0;
  const int32_t mx = int8_t(data[0]) % 48, my = int8_t(data[1]) % 48;
  size_t len = size - 7;
  const size_t cut = data[2] % 8;
  len = len > cut ? len - cut : 0;
  uint32_t seed;
  std::memcpy(&seed, data + 3, 4);

  const int32_t n = int32_t(len);
  std::unique_ptr<uint8_t[]> stream(new uint8_t[len]);
  if (len) std::memcpy(stream.get(), data + 7, len);

  const int64_t total = mx > 0 && my > 0 ? int64_t(mx) * my : 0;
  std::vector<int32_t> prior(static_cast<size_t>(total));
  std::mt19937 rng(seed);
  for (auto &v : prior) v = int32_t(rng());

  std::vector<int32_t> want = prior;
  const int64_t loaded = reference::decode(n, stream.get(), mx, my, want.data());

  for (int entry = 0; entry < 2; ++entry) {
    std::unique_ptr<int32_t[]> img(new int32_t[size_t(total)]);
    if (total) std::memcpy(img.get(), prior.data(), size_t(total) * 4);
    if (entry == 0)
      qolvan(&n, reinterpret_cast<const char *>(stream.get()), &mx, &my, img.get());
    else
      qolvan3(&n, reinterpret_cast<const int8_t *>(stream.get()), &mx, &my, img.get());
    check(total == 0 || std::memcmp(img.get(), want.data(), size_t(total) * 4) == 0,
          "an entry disagrees with the reference decoder");
  }

  const int64_t bytes = qolvan_stream_bytes(stream.get(), n, mx, my);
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
