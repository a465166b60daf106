#include "common/region_detections.h"

#include <stdexcept>
#include <string>

namespace zorvex::py {

std::vector<fenwold::ClassDetections> detections_by_class(pybind11::handle boxes_list,
                                                          pybind11::handle masks_list,
                                                          pybind11::handle classes,
                                                          std::vector<pybind11::object>& keep_alive) {
  namespace pyb = pybind11;
  HeldDetections held = detections_from(boxes_list, masks_list);
  for (auto& o : held.keep_alive) keep_alive.push_back(o);
  std::vector<fenwold::ClassDetections> out;
  const size_t n_classes = pyb::len(classes);
  for (size_t j = 0; j < n_classes; ++j) {
    if (j >= held.detections.size()) throw std::out_of_range("list index out of range");
    pyb::object name = pyb::reinterpret_borrow<pyb::sequence>(classes)[j];
    fenwold::ClassDetections cls;
    cls.name = pyb::isinstance<pyb::str>(name) ? name.cast<std::string>() : std::string();
    cls.boxes = std::move(held.detections[j]);
    out.push_back(std::move(cls));
  }
  return out;
}

}  // namespace zorvex::py
