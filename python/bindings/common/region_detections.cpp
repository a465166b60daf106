/*
 * Builds the per-class detections of the region detectors from the host's box and mask lists, and
 * the hooks that record a frame's workspace on the detector object. detections_by_class reads
 * every class once through class_boxes_from, then pairs the j-th class name with the j-th entry's
 * rows and masks. Both crop_rect_hooks overloads share one body, and each hook takes the
 * interpreter lock itself before touching `self` or the parameters.
 */
#include "common/region_detections.h"

#include <stdexcept>
#include <string>

namespace zorvex::py {

std::vector<fenwold::ClassDetections> detections_by_class(pybind11::handle boxes_list,
                                                          pybind11::handle masks_list,
                                                          pybind11::handle classes,
                                                          std::vector<pybind11::object>& keep_alive) {
  namespace pyb = pybind11;
  // The reader every road shares: every row kept in its place, whatever its
  // score (a score that is not a number is for the gates to judge).
  const std::vector<search::ClassBoxes> read = class_boxes_from(boxes_list, masks_list, keep_alive);
  std::vector<fenwold::ClassDetections> out;
  const size_t n_classes = pyb::len(classes);
  for (size_t j = 0; j < n_classes; ++j) {
    // pybind11 raises std::out_of_range as IndexError, as a Python list read past its end would.
    if (j >= read.size()) throw std::out_of_range("list index out of range");
    pyb::object name = pyb::reinterpret_borrow<pyb::sequence>(classes)[j];
    fenwold::ClassDetections cls;
    cls.name = pyb::isinstance<pyb::str>(name) ? name.cast<std::string>() : std::string();
    const search::ClassBoxes& c = read[j];
    const int rows = c.boxes.rows;
    // A class with no rows needs no masks; otherwise there must be at least one mask per row, so
    // c.masks[i] below stays in range (3 boxes and 2 masks throws).
    if (rows > 0 && (!c.has_masks || c.masks.size() < static_cast<size_t>(rows)))
      throw std::out_of_range("list index out of range: class " + std::to_string(j) + " has " +
                              std::to_string(rows) + " boxes and " + std::to_string(c.masks.size()) + " masks");
    for (int i = 0; i < rows; ++i) {
      const double* b = c.boxes.ptr<double>(i);
      proc::Detection d;
      d.x1 = b[0];
      d.y1 = b[1];
      d.x2 = b[2];
      d.y2 = b[3];
      // The score is the last column, whatever lies between it and the four coordinates: column 4
      // of a 5-column row, column 5 of a 6-column one.
      d.score = b[c.boxes.cols - 1];
      d.mask = c.masks[static_cast<size_t>(i)];
      cls.boxes.push_back(std::move(d));
    }
    out.push_back(std::move(cls));
  }
  return out;
}

CropRectHooks crop_rect_hooks(pybind11::object self, std::shared_ptr<PyParams> params) {
  // The fixed set is wrapped in a function that always returns the same pointer.
  return crop_rect_hooks(std::move(self), std::function<std::shared_ptr<PyParams>()>([params] { return params; }));
}

CropRectHooks crop_rect_hooks(pybind11::object self, std::function<std::shared_ptr<PyParams>()> params) {
  namespace pyb = pybind11;
  CropRectHooks h;
  h.take = [self, params] {
    pyb::gil_scoped_acquire gil;
    pyb::object given = params()->raw("crop_rect");
    // Stored before conversion, so a value that is not numbers is still recorded on the detector.
    self.attr("crop_rect") = given;
    try {
      return to_value(given);
    } catch (const std::exception&) {
      return Value();  // not numbers: refused only when the workspace is used
    }
  };
  h.whole_image = [self](const std::array<int, 4>& r) {
    pyb::gil_scoped_acquire gil;
    self.attr("crop_rect") = pyb::make_tuple(r[0], r[1], r[2], r[3]);
  };
  return h;
}

}  // namespace zorvex::py
