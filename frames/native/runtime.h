// What the decoder's automatic choice takes on this CPU, for the runtime
// report. The one place where the frame reader looks inside the decoder.
#ifndef QOLVAN_FRAMES_RUNTIME_H
#define QOLVAN_FRAMES_RUNTIME_H

namespace qolvan_frames {

struct Feature {
  const char *name;
  bool present;
};

struct Runtime {
  Feature features[8];  // the CPU features the decoder asks about
  int feature_count;
  const char *rows;    // the automatic row engine: serial, portable, avx2, avx512
  const char *fields;  // the automatic field cutter, by the decoder's name for it
};

Runtime runtime();

}  // namespace qolvan_frames

#endif
