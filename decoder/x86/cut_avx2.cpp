// The AVX2 field cutter, block by block (see x86/cut_avx2.h).
#include "x86/target.h"

#ifdef QOLVAN_X86

#include <immintrin.h>

#include <cstdint>

#include "bounds.h"
#include "fields/cut.h"
#include "stream/format.h"

#define QOLVAN_IN_TARGET_REGION
QOLVAN_TARGET_BEGIN(QOLVAN_ISA_AVX2)

#include "x86/cut_avx2.h"

namespace qolvan_detail {

int64_t cut_avx2(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want) {
  return cut_by<Avx2Step<16>>(src, pos, d, want);
}

}  // namespace qolvan_detail

QOLVAN_TARGET_END
#undef QOLVAN_IN_TARGET_REGION

#endif
