// The runtime report's view of the decoder: the features it asks the CPU
// about, and the engine and cutter its automatic choice takes, by name.
#include "runtime.h"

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

