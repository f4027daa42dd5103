// The AVX-512 lane engine (lanes_avx512.h) with the wide cut of the next
// row's blocks (cut_wide.h). Built for AVX-512 with VBMI by the target
// region below whatever the build's flags; chosen at run time only where the
// CPU has them, with the wide cutter.
#include "rows/lanes.h"

#ifdef QOLVAN_CUT_WIDE

#include <immintrin.h>

#include <cstdint>

// Included before the target region: the chain steps shared with the rest
// of the decoder stay built for the baseline wherever they are not inlined.
#include "stream/chain.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2,avx512f,avx512bw,avx512vbmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi2,avx512f,avx512bw,avx512vbmi")  // QOLVAN_TARGET_WIDE
#endif

#include "x86/cut_vbmi.h"
#include "x86/avx512.h"
#include "rows/lane_row.h"

namespace qolvan_detail {

void rows_avx512_wide(LaneRows &lanes, int32_t *out, const int32_t *d, CutJob *next) {
  lane_row<Avx512With<RowCutWide>, 1>(lanes, out, d, next);
}

void serial_row_avx512_wide(int32_t *out, const int32_t *d, int64_t mx, uint32_t *lim,
                            uint32_t *c0, uint32_t *c1, uint32_t &z, const int32_t *img_end,
                            CutJob *next) {
  serial_row<Sums16, RowCutWide>(out, d, mx, lim, c0, c1, z, img_end, next);
}

}  // namespace qolvan_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
