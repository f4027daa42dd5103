// The decoder's choices the tests run through: whatever this build and CPU
// can run, taken from the decoder's own table.
#ifndef QOLVAN_TESTS_CHOICES_H
#define QOLVAN_TESTS_CHOICES_H

#include <vector>

#include "choice.h"

// The automatic choice, and every engine with every cutter.
inline std::vector<qolvan_detail::Tuning> every_choice() {
  std::vector<qolvan_detail::Tuning> out(1);
  for (const auto &e : qolvan_detail::runnable_engines())
    for (const auto &c : qolvan_detail::runnable_cutters()) {
      qolvan_detail::Tuning t;
      t.rows = e.rows;
      t.fields = c.fields;
      out.push_back(t);
    }
  return out;
}

// The same, and each again with lanes on every width they can take.
inline std::vector<qolvan_detail::Tuning> every_choice_and_narrow_lanes() {
  std::vector<qolvan_detail::Tuning> out = every_choice();
  for (qolvan_detail::Tuning t : every_choice()) {
    t.lane_width = 1;
    t.narrow_width = 1;
    out.push_back(t);
  }
  return out;
}

#endif
