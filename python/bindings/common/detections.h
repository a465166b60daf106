#pragma once
// Instance detections in the per-class form, as hosts and the instance
// detector hand them around: per class a 2-D box array with one row per
// detection (x1, y1, x2, y2, any further columns, score last) and a parallel
// sequence of box-sized 8-bit masks (255 marks the object).
#include <pybind11/pybind11.h>

#include <limits>

#include <vector>

#include "platform/proc_utils.h"

namespace zorvex::py {

namespace pyb = pybind11;

// The detections, with the Python objects their masks view kept alive (so
// the interpreter lock may be released while the core reads them).
struct HeldDetections {
  proc::Detections detections;
  std::vector<pyb::object> keep_alive;
};

// Converts boxes_list / masks_list. A class entry with zero rows (an empty
// list or a (0, k) array) has no detections. Rows whose score is below
// `min_score` are skipped without their masks being read, so only a row that
// is used needs its mask. Raises ValueError for a box entry that is not a
// 2-D array with at least five columns, or a used row without its mask.
HeldDetections detections_from(pyb::handle boxes_list, pyb::handle masks_list,
                               double min_score = -std::numeric_limits<double>::infinity());

}  // namespace zorvex::py
