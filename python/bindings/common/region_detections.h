#pragma once
// Host glue of the region detectors: the per-class detections of the
// suction and combined detectors (the box and mask lists of the instance
// detector paired with the class names), and the detector's crop_rect record.
#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "common/toolkit.h"

#include "common/detections.h"
#include "detectors/fenwold.h"

namespace zorvex::py {

// One entry per class name (a name that is not text counts as ""); the boxes
// and masks of entry j come from boxes_list[j] and masks_list[j], read by
// class_boxes_from (the reader of every road), every row in its place
// whatever its score (IndexError when the lists are shorter than `classes`
// or a class has fewer masks than boxes). The arrays read are kept in
// `keep_alive`.
std::vector<fenwold::ClassDetections> detections_by_class(pybind11::handle boxes_list,
                                                          pybind11::handle masks_list,
                                                          pybind11::handle classes,
                                                          std::vector<pybind11::object>& keep_alive);

// How a frame road records its workspace on the detector object `self`:
// `take` reads args['crop_rect'], stores it as self.crop_rect exactly as given
// and returns its value (None when it holds other than numbers, which is
// refused only when the workspace is used); `whole_image` stores the tuple
// (0, 0, height, width) instead. Both take the interpreter lock themselves.
struct CropRectHooks {
  std::function<Value()> take;
  std::function<void(const std::array<int, 4>&)> whole_image;
};
CropRectHooks crop_rect_hooks(pybind11::object self, std::shared_ptr<PyParams> params);
// The same with the parameter set found at its first use (SelfParams::resolve).
CropRectHooks crop_rect_hooks(pybind11::object self, std::function<std::shared_ptr<PyParams>()> params);

}  // namespace zorvex::py
