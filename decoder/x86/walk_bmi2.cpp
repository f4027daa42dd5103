// The length walks in pieces with each header read by BMI2's shift by a
// variable amount (shrx, one instruction, where the portable step takes the
// table's factor and a multiply). Chosen where the CPU has BMI2.
#include "x86/target.h"

#ifdef QOLVAN_X86

#include <cstdint>

#include "bounds.h"
#include "stream/format.h"
#include "walk/walk.h"

#define QOLVAN_IN_TARGET_REGION
QOLVAN_TARGET_BEGIN(QOLVAN_ISA_BMI2)

#include "walk/pieces.h"

namespace qolvan_detail {

int64_t walk_in_pieces_bmi2(const uint8_t *cmpr, int64_t n, int64_t bytes, uint64_t from,
                            int64_t total_from, uint64_t base, bool fetch) {
  return walk_in_pieces_for<true>(cmpr, n, bytes, from, total_from, base, fetch);
}

}  // namespace qolvan_detail

QOLVAN_TARGET_END
#undef QOLVAN_IN_TARGET_REGION

#endif
