// The dispatch table: every row engine and field cutter of this build, what
// the CPU must have to run it, and which the automatic choice takes. Internal
// to the decoder and its tests.
#ifndef QOLVAN_DISPATCH_H
#define QOLVAN_DISPATCH_H

#ifdef QOLVAN_IN_TARGET_REGION
#error "shared headers are included before a target region"
#endif

#include "choice.h"
#include "fields/cut.h"
#include "rows/lanes.h"

namespace qolvan_detail {

// Where the automatic choice may take an engine that the CPU runs.
enum class Pick {
  never,            // a test oracle: only when asked for
  always,           // preferred to every engine before it in the table
  wide_vectors,     // the same, but only where the CPU prefers 512-bit vectors
};

struct Engine {
  Rows rows;
  const char *name;
  RowFn row;               // null: the fused serial path alone
  SerialRowFn serial_row;  // the rows back-off sends to the serial path;
                           // null: the fused serial path
  Fields cutter;           // the cutter its own block step is of (and the
                           // automatic choice's cutter, where it is the
                           // automatic engine)
  bool cuts_ahead;         // its rows cut the next row's fields while their
                           // chains run (where the cutter chosen is not the
                           // portable one)
  unsigned needs;          // the Feature bits (x86/cpu.h) it runs on
  Pick pick;
};

struct Cutter {
  Fields fields;
  const char *name;
  CutFn cut;
  unsigned needs;
};

// The record for a choice: automatic, or one this build and CPU cannot run,
// gives the automatic choice's.
const Engine &engine_for(Rows rows);
const Cutter &cutter_for(Fields fields);

}  // namespace qolvan_detail

#endif
