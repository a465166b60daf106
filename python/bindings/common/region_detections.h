#pragma once
// The per-class detections of the suction and combined detectors: the box
// and mask lists of the instance detector paired with the class names.
#include <pybind11/pybind11.h>

#include <vector>

#include "common/detections.h"
#include "detectors/fenwold.h"

namespace zorvex::py {

// One entry per class name (a name that is not text counts as ""); the boxes
// and masks of entry j come from boxes_list[j] and masks_list[j] (IndexError
// when the lists are shorter than `classes`). The masks' Python objects are
// kept in `keep_alive`.
std::vector<fenwold::ClassDetections> detections_by_class(pybind11::handle boxes_list,
                                                          pybind11::handle masks_list,
                                                          pybind11::handle classes,
                                                          std::vector<pybind11::object>& keep_alive);

}  // namespace zorvex::py
