#pragma once
// Instance detections in the per-class form, as hosts and the instance
// detector hand them around: per class a 2-D box array with one row per
// detection (x1, y1, x2, y2, any further columns, score last) and a parallel
// sequence of box-sized 8-bit masks (255 marks the object).
#include <pybind11/pybind11.h>

#include <limits>

#include <vector>

#include <opencv2/core.hpp>

#include "platform/proc_utils.h"
#include "search/region_detector.h"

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

// A 2-D region mask as 8 bits (other element types converted, a pixel
// becoming 255 only when it holds exactly 255); `what` names the argument in
// the ValueError for anything that is not a 2-D array.
cv::Mat mask_from(pyb::handle obj, const char* what);

// The per-class form as the region detectors walk it: one entry per entry of
// `boxes_list` (a 2-D float64 view of its rows, none for an empty entry) with
// the masks of the same position of `masks_list` (converted to 8 bits), or
// marked as having no mask list when `masks_list` is shorter. The arrays
// viewed are kept in `keep`.
std::vector<search::ClassBoxes> class_boxes_from(pyb::handle boxes_list, pyb::handle masks_list,
                                                 std::vector<pyb::object>& keep);

}  // namespace zorvex::py
