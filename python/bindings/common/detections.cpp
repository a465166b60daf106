/*
 * Converts the host's per-class box arrays and mask lists into C++ detection structures.
 * detections_from keeps only boxes that reach a score and pairs each with the mask at the same
 * index. mask_from turns a 2-D array into an 8-bit mask in which only an exact 255 counts as
 * region. class_boxes_from wraps each class's boxes without filtering. The arrays those structures
 * refer to are kept in the caller's `keep` or in `held.keep_alive`.
 */
#include "common/detections.h"

#include <pybind11/numpy.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "common/toolkit.h"

namespace zorvex::py {

HeldDetections detections_from(pyb::handle boxes_list, pyb::handle masks_list, double min_score) {
  HeldDetections held;
  pyb::object np = pyb::module_::import("numpy");
  pyb::sequence boxes_seq = pyb::reinterpret_borrow<pyb::sequence>(boxes_list);
  const size_t n_classes = pyb::len(boxes_list);
  held.detections.resize(n_classes);
  for (size_t j = 0; j < n_classes; ++j) {
    pyb::array_t<double> boxes =
        np.attr("asarray")(boxes_seq[j], np.attr("float64")).cast<pyb::array_t<double>>();
    // An empty class keeps its empty detection list and skips every shape check.
    if (boxes.size() == 0) continue;
    const std::string where = "boxes of class " + std::to_string(j);
    if (boxes.ndim() != 2) throw std::invalid_argument(where + " must be a 2-D array");
    if (boxes.shape(1) < 5)
      throw std::invalid_argument(where + " need x1, y1, x2, y2 and a score (5 columns or more)");
    auto b = boxes.unchecked<2>();
    // The score is always the last column, so columns between y2 and the score are allowed and
    // ignored.
    const pyb::ssize_t rows = boxes.shape(0), score_col = boxes.shape(1) - 1;
    pyb::object masks;
    for (pyb::ssize_t i = 0; i < rows; ++i) {
      // Written as a negated comparison so that a NaN score is also skipped.
      if (!(b(i, score_col) >= min_score)) continue;
      // The class's mask list is fetched only once a box passes, so a class whose boxes all fail
      // the score needs no entry in masks_list.
      if (!masks) {
        if (j >= static_cast<size_t>(pyb::len(masks_list)))
          throw std::invalid_argument("masks_list has no entry for class " + std::to_string(j));
        masks = pyb::reinterpret_borrow<pyb::sequence>(masks_list)[j];
      }
      if (i >= static_cast<pyb::ssize_t>(pyb::len(masks)))
        throw std::invalid_argument("class " + std::to_string(j) + " has no mask for box " +
                                    std::to_string(i));
      pyb::object m = pyb::reinterpret_borrow<pyb::sequence>(masks)[i];
      proc::Detection d;
      d.x1 = b(i, 0);
      d.y1 = b(i, 1);
      d.x2 = b(i, 2);
      d.y2 = b(i, 3);
      d.score = b(i, score_col);
      pyb::array arr = pyb::array::ensure(m);
      if (!arr) throw std::invalid_argument("a detection mask must be an array");
      if (arr.size() > 0) {
        if (arr.ndim() != 2) throw std::invalid_argument("a detection mask must be 2-D");
        d.mask = mat_from(arr, false, "mask");
      }
      // The array is kept next to the detection, so whatever `d.mask` was made from stays alive
      // with `held`.
      held.keep_alive.push_back(arr);
      held.detections[j].push_back(std::move(d));
    }
  }
  return held;
}

cv::Mat mask_from(pyb::handle obj, const char* what) {
  pyb::array arr = pyb::array::ensure(obj);
  if (!arr || arr.ndim() != 2) throw std::invalid_argument(std::string(what) + " must be a 2-D array");
  cv::Mat m = py::mat_from(arr, false, what);
  if (m.depth() != CV_8U) {
    // Only a value of exactly 255 marks the region: others that would
    // saturate or round to 255 (300, 254.6) are kept just below it.
    cv::Mat conv;
    m.convertTo(conv, CV_8U);
    // Only pixels that became 255 but were not 255 before are lowered, so a true 255 passes
    // unchanged.
    conv.setTo(254, (conv == 255) & (m != 255));
    return conv;
  }
  return m;
}

std::vector<search::ClassBoxes> class_boxes_from(pyb::handle boxes_list, pyb::handle masks_list,
                                              std::vector<pyb::object>& keep) {
  pyb::object np = pyb::module_::import("numpy");
  std::vector<search::ClassBoxes> out;
  const size_t n_masks = pyb::len(masks_list);
  size_t j = 0;
  for (auto entry : boxes_list) {
    search::ClassBoxes cls;
    // This depends only on masks_list having an entry for the class, even when its boxes are
    // empty.
    cls.has_masks = j < n_masks;
    pyb::array_t<double> boxes =
        np.attr("ascontiguousarray")(entry, np.attr("float64")).cast<pyb::array_t<double>>();
    keep.push_back(boxes);
    if (boxes.size() == 0) {
      // An empty class still gets five columns, so readers can index columns without a special
      // case.
      cls.boxes = cv::Mat(0, 5, CV_64F);
    } else {
      if (boxes.ndim() != 2 || boxes.shape(1) < 5)
        throw std::invalid_argument("the boxes of a class must be rows of x1, y1, x2, y2, ..., score");
      // No copy is made here; the array pushed into `keep` above is what keeps this data valid.
      cls.boxes = cv::Mat(static_cast<int>(boxes.shape(0)), static_cast<int>(boxes.shape(1)), CV_64F,
                          const_cast<double*>(boxes.data()));
      if (j < n_masks) {
        for (auto m : pyb::reinterpret_borrow<pyb::sequence>(masks_list)[j]) {
          pyb::array arr = pyb::array::ensure(m);
          if (!arr) throw std::invalid_argument("a detection mask must be an array");
          keep.push_back(arr);
          // An empty mask array becomes a 0x0 mask, so masks stay aligned with box rows by index.
          cls.masks.push_back(arr.size() > 0 ? mask_from(arr, "mask") : cv::Mat(0, 0, CV_8U));
        }
      }
    }
    out.push_back(std::move(cls));
    ++j;
  }
  return out;
}

}  // namespace zorvex::py
