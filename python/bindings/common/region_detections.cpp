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

CropRectHooks crop_rect_hooks(pybind11::object self, std::shared_ptr<PyParams> params) {
  return crop_rect_hooks(std::move(self), std::function<std::shared_ptr<PyParams>()>([params] { return params; }));
}

CropRectHooks crop_rect_hooks(pybind11::object self, std::function<std::shared_ptr<PyParams>()> params) {
  namespace pyb = pybind11;
  CropRectHooks h;
  h.take = [self, params] {
    pyb::gil_scoped_acquire gil;
    pyb::object given = params()->raw("crop_rect");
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
