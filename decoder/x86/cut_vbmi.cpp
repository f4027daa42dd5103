// The wide field cutter: AVX-512 with VBMI, block by block (see cut_wide.h).
#include "x86/cut_vbmi.h"

#ifdef QOLVAN_CUT_WIDE

namespace qolvan_detail {

__attribute__((target(QOLVAN_TARGET_WIDE))) int64_t cut_wide(const uint8_t *src, uint64_t &pos,
                                                             int32_t *d, int64_t want) {
  uint64_t p = pos;
  int64_t got = 0;
  do got += cut_block_wide(src, p, d + got);
  while (got < want);
  pos = p;
  return got;
}

}  // namespace qolvan_detail

#endif
