// What the CPU has, probed once: the features the engines and cutters need,
// and whether the 512-bit ones are preferred. Compiled on every target (off
// x86 the CPU has none of them).
#ifndef QOLVAN_X86_CPU_H
#define QOLVAN_X86_CPU_H

namespace qolvan_detail {

// A bit for each feature asked about.
enum Feature : unsigned {
  kAvx2 = 1u << 0,
  kBmi2 = 1u << 1,
  kAvx512f = 1u << 2,
  kAvx512bw = 1u << 3,
  kAvx512vbmi = 1u << 4,
};
constexpr unsigned kNeedsAvx2 = kAvx2 | kBmi2;
constexpr unsigned kNeedsAvx512 = kNeedsAvx2 | kAvx512f | kAvx512bw | kAvx512vbmi;

struct FeatureName {
  Feature feature;
  const char *name;
};
constexpr FeatureName kFeatureNames[] = {
    {kAvx2, "avx2"}, {kBmi2, "bmi2"}, {kAvx512f, "avx512f"}, {kAvx512bw, "avx512bw"},
    {kAvx512vbmi, "avx512vbmi"},
};

struct Cpu {
  unsigned features;  // the Feature bits this CPU has
  // Whether the 512-bit engine and cutter are the automatic choice where
  // the CPU runs them: on cores whose 512-bit vector units are full width,
  // known by maker and family (AMD's from family 1Ah on). Elsewhere 512-bit
  // instructions may lower the clock or split in two, and the 256-bit
  // engine is the safer choice.
  bool prefers_512_bit_vectors;

  bool has(unsigned needs) const { return (features & needs) == needs; }
};

// The CPU as probed at the first call (cpuid traps to a hypervisor, so it
// is asked once).
const Cpu &cpu();

}  // namespace qolvan_detail

#endif
