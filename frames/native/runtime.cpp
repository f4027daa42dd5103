// The runtime report's view of the decoder: the features it asks the CPU
// about, and the engine and cutter its automatic choice takes, by name.
#include "runtime.h"

#if __has_include("choice.h")
// The decoder's dispatch table names its choices and the features it probes.
#include "choice.h"

namespace qolvan_frames {

Runtime runtime() {
  Runtime rt{};
  for (const qolvan_detail::CpuFeature &f : qolvan_detail::cpu_features())
    if (rt.feature_count < int(sizeof rt.features / sizeof rt.features[0]))
      rt.features[rt.feature_count++] = {f.name, f.present};
  rt.rows = qolvan_detail::automatic_engine().name;
  rt.fields = qolvan_detail::automatic_cutter().name;
  return rt;
}

}  // namespace qolvan_frames

#else
// A decoder without that table: the same questions asked the way it asks
// them, and its choices told apart by the functions they give.
#include "fields.h"
#include "lanes.h"

namespace qolvan_frames {

Runtime runtime() {
  using namespace qolvan_detail;
  Runtime rt{};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  rt.features[0] = {"avx2", __builtin_cpu_supports("avx2") != 0};
  rt.features[1] = {"bmi2", __builtin_cpu_supports("bmi2") != 0};
  rt.features[2] = {"avx512f", __builtin_cpu_supports("avx512f") != 0};
  rt.features[3] = {"avx512bw", __builtin_cpu_supports("avx512bw") != 0};
  rt.features[4] = {"avx512vbmi", __builtin_cpu_supports("avx512vbmi") != 0};
  // Not a feature flag: whether 512-bit vectors run at full width, which
  // decides between the AVX-512 and the AVX2 engines.
  rt.features[5] = {"512-bit vectors preferred", full_width_avx512()};
  rt.feature_count = 6;
#endif
  const RowFn row = row_engine(Rows::automatic);
  rt.rows = row == nullptr                   ? "serial"
            : row == row_engine(Rows::avx512) ? "avx512"
            : row == row_engine(Rows::avx2)   ? "avx2"
                                              : "portable";
  const CutFn cut = cutter_for(Fields::automatic);
  rt.fields = "portable";
  for (const NamedCutter *c = runnable_cutters(); c->cut != nullptr; ++c)
    if (c->cut == cut) rt.fields = c->name;
  return rt;
}

}  // namespace qolvan_frames

#endif
