// The decoder's internal choices: which row engine reconstructs the rows and
// which field cutter cuts the differences out of the stream, and what this
// CPU runs. Internal to the decoder, its tests, its fuzz target, its
// benchmarks and any C++ code that links the decoder library and reports on
// it; not part of the public interface in qolvan.h. The unpacking entries
// always decode with the automatic choice; nothing here is read from the
// environment, and every choice gives the same image.
#ifndef QOLVAN_CHOICE_H
#define QOLVAN_CHOICE_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include <cstdint>
#include <span>

namespace qolvan_detail {

// How rows from the third on are reconstructed.
enum class Rows : int {
  automatic = 0,  // the best the CPU runs, lanes where they pay
  serial = 1,     // the fused serial chain only
  portable = 2,   // speculative lanes, plain C++
  avx2 = 3,       // speculative lanes, AVX2
  avx512 = 4,     // speculative lanes, AVX-512 (with VBMI)
};

// How the fields of whole blocks are cut out of the stream.
enum class Fields : int {
  automatic = 0,  // the best the CPU runs
  portable = 1,   // word loads and shifts, plain C++
  avx2 = 2,       // byte shuffles and per-lane shifts, AVX2
  vbmi = 3,       // byte permutes and per-lane shifts, AVX-512 VBMI
};

struct Tuning {
  Rows rows = Rows::automatic;
  Fields fields = Fields::automatic;
  int warm = 0;     // pixels a lane starts early from its guess; 0: the default
  int backoff = 0;  // rows sent to the serial path after a row with much redo
                    // work; 0: the default
  int lane_width = 0;  // the narrowest image lanes take (raised to what the
                       // engine can run at all); 0: the default
  int narrow_width = 0;  // the narrowest image whose rows, too narrow for
                         // the engine's lanes and serial row, go to narrow
                         // lanes (as far as they fit); 0: the default
};

// What a decode did, for tests and the benchmark.
struct Stats {
  int64_t lane_rows = 0;    // rows reconstructed by lanes
  int64_t serial_rows = 0;  // rows from the third on reconstructed serially
  int64_t redone_lanes = 0;  // lanes whose guess mattered and were recomputed
  int64_t redone_pixels = 0; // pixels recomputed by those redos
};

// An engine or a cutter by name: "serial", "portable", "avx2", "avx512";
// "portable", "avx2", "vbmi".
struct EngineName {
  Rows rows;
  const char *name;
};
struct CutterName {
  Fields fields;
  const char *name;
};

// Every engine and cutter of this build that the CPU runs, the portable
// ones first (serial, then portable, for the engines).
std::span<const EngineName> runnable_engines();
std::span<const CutterName> runnable_cutters();

// What the automatic choice takes on this CPU.
EngineName automatic_engine();
CutterName automatic_cutter();

// The CPU features the choice asks about, and whether this CPU has each
// (none off x86), and last whether it prefers 512-bit vectors (x86/cpu.h).
struct CpuFeature {
  const char *name;
  bool present;
};
std::span<const CpuFeature> cpu_features();

// Whether this build and CPU can run a choice (automatic, serial and
// portable always can).
bool supported(Rows rows);
bool supported(Fields fields);

// Decodes like the unpacking entries, with the given choices (an unsupported
// one falls back to the automatic choice). stats, when given, is filled in.
// need >= 0: like qolvan_unpack_walked, with need the walk's result.
void decode_with(const Tuning &tuning, const uint8_t *src, int32_t n,
                 int32_t mx, int32_t my, int32_t *img, Stats *stats = nullptr,
                 int64_t need = -1);

}  // namespace qolvan_detail

#endif
