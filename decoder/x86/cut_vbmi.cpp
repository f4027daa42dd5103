// The VBMI field cutter, block by block (see x86/cut_vbmi.h).
#include "x86/target.h"

#ifdef QOLVAN_X86

#include <immintrin.h>

#include <cstdint>

#include "bounds.h"
#include "fields/cut.h"
#include "stream/format.h"

#define QOLVAN_IN_TARGET_REGION
QOLVAN_TARGET_BEGIN(QOLVAN_ISA_AVX512)

#include "x86/cut_vbmi.h"

namespace qolvan_detail {

int64_t cut_vbmi(const uint8_t *src, uint64_t &pos, int32_t *d, int64_t want) {
  return cut_by<VbmiStep>(src, pos, d, want);
}

}  // namespace qolvan_detail

QOLVAN_TARGET_END
#undef QOLVAN_IN_TARGET_REGION

#endif
