/*
 * Gathers the compiler's CPU feature checks and cpuid's vendor and family into one Cpu value, held
 * in a function-local static that later calls share.
 */
#include "x86/cpu.h"

#include "x86/target.h"

#ifdef QOLVAN_X86
#include <cpuid.h>
#endif

namespace qolvan_detail {

namespace {

#ifdef QOLVAN_X86
Cpu probe() {
  __builtin_cpu_init();
  unsigned f = 0;
  if (__builtin_cpu_supports("avx2")) f |= kAvx2;
  if (__builtin_cpu_supports("bmi2")) f |= kBmi2;
  if (__builtin_cpu_supports("avx512f")) f |= kAvx512f;
  if (__builtin_cpu_supports("avx512bw")) f |= kAvx512bw;
  if (__builtin_cpu_supports("avx512vbmi")) f |= kAvx512vbmi;
  bool full_width = false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The vendor must be compared before the leaf 1 call overwrites the same four variables.
  if (__get_cpuid(0, &a, &b, &c, &d) &&
      b == 0x68747541u && d == 0x69746e65u && c == 0x444d4163u &&  // "AuthenticAMD"
      __get_cpuid(1, &a, &b, &c, &d)) {
    // The extended family is added only when the base is 0xF: 0xF + 0x0B gives 0x1A, the lowest
    // that passes.
    const unsigned base = (a >> 8) & 0xF, family = base == 0xF ? base + ((a >> 20) & 0xFF) : base;
    full_width = family >= 0x1A;
  }
  return {f, full_width};
}
#else
Cpu probe() { return {0, false}; }
#endif

}  // namespace

const Cpu &cpu() {
  static const Cpu probed = probe();
  return probed;
}

}  // namespace qolvan_detail
