// The SIMD field cutter: AVX2, block by block (see cut_avx2.h).
#include "x86/cut_avx2.h"

#ifdef QOLVAN_CUT_AVX2

namespace qolvan_detail {

__attribute__((target("avx2,bmi2"))) int64_t cut_avx2(const uint8_t *src, uint64_t &pos,
                                                      int32_t *d, int64_t want) {
  uint64_t p = pos;
  int64_t got = 0;
  do got += cut_block_avx2(src, p, d + got);
  while (got < want);
  pos = p;
  return got;
}

}  // namespace qolvan_detail

#endif
