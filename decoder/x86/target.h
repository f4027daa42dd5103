// Target regions: the code between QOLVAN_TARGET_BEGIN(isa) and
// QOLVAN_TARGET_END is built for the instruction sets in isa, whatever the
// build's flags, and runs only where dispatch.cpp has seen the CPU has them.
//
// The rule that keeps a region's instructions inside it: a function with
// external linkage first defined inside a region would be built for the
// region, and the linker may keep that copy for callers that run on every
// CPU. So a file that opens a region includes every shared header before it
// (each of them refuses to be first included inside one, by
// QOLVAN_IN_TARGET_REGION, which the file defines before it opens the region), and the headers it includes inside keep
// everything in an unnamed namespace: a copy per file, built for its region.
#ifndef QOLVAN_X86_TARGET_H
#define QOLVAN_X86_TARGET_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QOLVAN_X86 1
#endif

#define QOLVAN_PRAGMA(x) _Pragma(#x)

#if defined(__clang__)
#define QOLVAN_TARGET_BEGIN(isa)                                                  \
  QOLVAN_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define QOLVAN_TARGET_END QOLVAN_PRAGMA(clang attribute pop)
#else
#define QOLVAN_TARGET_BEGIN(isa) QOLVAN_PRAGMA(GCC push_options) QOLVAN_PRAGMA(GCC target(isa))
#define QOLVAN_TARGET_END QOLVAN_PRAGMA(GCC pop_options)
#endif

// The regions' instruction sets.
#define QOLVAN_ISA_BMI2 "bmi2"
#define QOLVAN_ISA_AVX2 "avx2,bmi2"
#define QOLVAN_ISA_AVX512 "avx2,bmi2,avx512f,avx512bw,avx512vbmi"

#endif
