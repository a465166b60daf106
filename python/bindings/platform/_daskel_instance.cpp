// zorvex.platform._daskel_instance (seen by hosts as zorvex.platform.daskel):
// the instance detector MaskRCNNDetector.
//
//   det = MaskRCNNDetector(args=None, cfg_path=None)
//       args: the parameter set (a mapping or an attribute object), kept as
//       the very object in det.args; cfg_path: a JSON file with one object
//       that becomes det.args instead.
//   det.get_model(config_file=None, checkpoint_file=None)
//       "Loads the network": config_file names a JSON file of segmenter
//       settings (see platform/daskel/instance_detector.h; None or "" keeps
//       the defaults); checkpoint_file is kept unread (the classical
//       segmenter has no weights). Without a call the defaults are used.
//   det.predict_array(inputs, classes=None)
//       inputs a mapping with "im" (colour, BGR, H x W x 3 uint8) and
//       optionally "depth" (H x W, same grid): returns
//       {"boxes": [...], "masks": [...]}, one entry per class of `classes`
//       (default det.args["classes"], or the attribute `classes` of an
//       attribute object), "__background__" included: an n x 5 float64
//       array of rows (x1, y1, x2, y2, score) with x2, y2 exclusive, and a
//       list of n box-sized uint8 masks, 255 on the object.
//   det.predict_array(rgb, classes=None, depth=None)
//       an image array instead of a mapping: returns the tuple
//       (boxes, masks, labels): the n x 5 box array, a list of n full-frame
//       uint8 masks holding 1 on the object, and the class name of each.
//   det.model
//       the callable the detectors run on a frame mapping: a value assigned
//       to it, or else a function that calls det.predict_array(inputs).
//
// The segmenter is class-agnostic: all instances belong to the first class
// not named "__background__". Plugging in a real network: subclass
// MaskRCNNDetector in Python (call super().__init__ from __init__) and
// override predict_array, returning the same forms; the region detectors
// derived from this class call predict_array on the object, so they run the
// override. A host may also assign any callable to det.model.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "common/instance_host.h"
#include "common/toolkit.h"
#include "platform/daskel/instance_detector.h"
#include "core/errors.h"

namespace pyb = pybind11;
using namespace zorvex;
using daskel::MaskRCNNDetector;

namespace {

bool is_mapping(pyb::handle h) {
  if (pyb::isinstance<pyb::array>(h)) return false;
  return PyMapping_Check(h.ptr()) && pyb::hasattr(h, "keys");
}

[[noreturn]] void no_args(pyb::handle self) {
  const std::string type = pyb::str(pyb::type::handle_of(self).attr("__name__"));
  throw pyb::attribute_error("'" + type + "' object has no attribute 'args'");
}

pyb::object args_of(pyb::handle self) {
  const auto& det = self.cast<const MaskRCNNDetector&>();
  if (!det.args()) no_args(self);
  if (auto* p = dynamic_cast<py::PyParams*>(det.args().get())) return p->object();
  pyb::dict out;  // parameters set from C++
  for (const auto& k : det.args()->keys()) out[pyb::str(k)] = py::from_value(det.args()->get(k));
  return out;
}

std::vector<std::string> class_names(pyb::handle self, pyb::object classes, bool required) {
  if (classes.is_none()) {
    const auto& det = self.cast<const MaskRCNNDetector&>();
    if (!det.args()) {
      if (required) no_args(self);
      return {"object"};
    }
    auto* p = dynamic_cast<py::PyParams*>(det.args().get());
    if (!p) throw zorvex::TypeError("the parameter set holds no class names");
    classes = p->raw("classes");
  }
  std::vector<std::string> out;
  for (auto c : classes) out.push_back(pyb::str(c).cast<std::string>());
  return out;
}

daskel::Detections run(const MaskRCNNDetector& det, pyb::object color, pyb::object depth) {
  cv::Mat c = color.is_none() ? cv::Mat() : py::mat_from(color, false, "colour image");
  cv::Mat d = depth.is_none() ? cv::Mat() : py::mat_from(depth, false, "depth image");
  pyb::gil_scoped_release nogil;
  return det.detect(c, d);
}

pyb::array boxes_array(const cv::Mat& boxes) {
  pyb::array_t<double> out({static_cast<pyb::ssize_t>(boxes.rows), static_cast<pyb::ssize_t>(5)});
  if (boxes.rows) std::memcpy(out.mutable_data(), boxes.ptr<double>(), boxes.total() * sizeof(double));
  return out;
}

pyb::dict per_class_dict(const daskel::Detections& dets, const std::vector<std::string>& classes) {
  pyb::list boxes, masks;
  for (const auto& cd : daskel::per_class(dets, classes)) {
    boxes.append(boxes_array(cd.boxes));
    pyb::list ms;
    for (const auto& m : cd.masks) ms.append(py::to_array(m));
    masks.append(ms);
  }
  pyb::dict out;
  out["boxes"] = boxes;
  out["masks"] = masks;
  return out;
}

pyb::tuple stacked(const daskel::Detections& dets, const std::vector<std::string>& classes) {
  const int target = daskel::object_class(classes);
  const std::string name = target >= 0 ? classes[target] : std::string("object");
  daskel::Detections all = dets;
  const auto pc = daskel::per_class(all, {name});
  pyb::list masks, labels;
  for (size_t i = 0; i < dets.instances.size(); ++i) {
    masks.append(py::to_array(dets.full_mask(i, 1)));
    labels.append(name);
  }
  return pyb::make_tuple(boxes_array(pc[0].boxes), masks, labels);
}

// Instances drawn on a copy of a colour image: masks tinted, boxes and scores.
cv::Mat draw(const cv::Mat& image, pyb::dict dets) {
  static const cv::Scalar palette[] = {{0, 200, 255}, {255, 120, 0}, {60, 220, 60},  {230, 60, 230},
                                       {0, 90, 255},  {255, 255, 0}, {140, 0, 255}, {0, 255, 170}};
  cv::Mat out;
  if (image.channels() == 1) cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
  else out = image.clone();
  int k = 0;
  pyb::list boxes_list = dets["boxes"], masks_list = dets["masks"];
  for (size_t j = 0; j < boxes_list.size(); ++j) {
    cv::Mat boxes = py::mat_from(boxes_list[j], false, "boxes");
    if (boxes.rows > 0 && (boxes.channels() != 1 || boxes.cols < 4))
      throw std::invalid_argument("the boxes of a class must be rows of x1, y1, x2, y2[, ..., score]");
    pyb::list masks = masks_list[j];
    for (int i = 0; i < boxes.rows; ++i, ++k) {
      cv::Mat row;
      boxes.row(i).convertTo(row, CV_64F);
      const double* b = row.ptr<double>();
      const int cols = row.cols;
      // A corner that is no number has no place to draw at; far corners are
      // held where the drawing clips them anyway.
      if (!std::isfinite(b[0]) || !std::isfinite(b[1]) || !std::isfinite(b[2]) || !std::isfinite(b[3]))
        continue;
      const auto px = [](double v) { return static_cast<int>(std::clamp(std::trunc(v), -1.0e6, 1.0e6)); };
      const cv::Rect box{cv::Point{px(b[0]), px(b[1])}, cv::Point{px(b[2]), px(b[3])}};
      const cv::Scalar col = palette[k % 8];
      const cv::Rect inside = box & cv::Rect(0, 0, out.cols, out.rows);
      if (i < static_cast<int>(masks.size()) && !inside.empty()) {
        cv::Mat m = py::mat_from(masks[i], false, "mask");
        if (m.channels() != 1) throw std::invalid_argument("a detection mask must be 2-D");
        const cv::Rect mr = (inside - box.tl()) & cv::Rect(0, 0, m.cols, m.rows);
        cv::Mat roi = out(mr + box.tl());
        cv::Mat tint(roi.size(), roi.type(), col);
        cv::Mat blended;
        cv::addWeighted(roi, 0.5, tint, 0.5, 0.0, blended);
        blended.copyTo(roi, m(mr) > 0);
      }
      cv::rectangle(out, box, col, 2);
      char text[32];
      std::snprintf(text, sizeof(text), "%.2f", cols ? b[cols - 1] : 0.0);
      const cv::Point org(box.x, std::max(12, box.y - 4));
      cv::putText(out, text, org, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0), 3);
      cv::putText(out, text, org, cv::FONT_HERSHEY_SIMPLEX, 0.45, col, 1);
    }
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_daskel_instance, m) {
  py::init_module(m);
  m.doc() = "The instance detector MaskRCNNDetector: a classical depth and colour segmenter.";

  pyb::class_<MaskRCNNDetector>(
      m, "MaskRCNNDetector", pyb::dynamic_attr(),
      "Instance detector: boxes, scores and masks of the objects standing on a table.\n\n"
      "MaskRCNNDetector(args=None, cfg_path=None): args is kept as the very object in .args;\n"
      "cfg_path names a JSON parameter file that becomes .args instead.\n\n"
      "The detector is a classical segmenter: with depth it fits the table plane, takes the\n"
      "pixels standing above it and splits them at depth steps, depth valleys and colour\n"
      "changes; without depth it separates the objects from the dominant background colour.\n"
      "get_model(config_file=, checkpoint_file=) reads its settings from a JSON file.\n\n"
      "To run a real network instead, subclass it in Python (calling super().__init__),\n"
      "load the weights in get_model and override predict_array returning the same forms;\n"
      "every detector derived from this class calls predict_array on the object, so it runs\n"
      "the override.")
      .def(py::instance_detector_init<MaskRCNNDetector>(), pyb::arg("args") = pyb::none(),
           pyb::arg("cfg_path") = pyb::none())
      .def_property(
          "args", [](pyb::object self) { return args_of(self); },
          [](MaskRCNNDetector& det, pyb::object v) { det.set_args(py::params_from(std::move(v))); },
          "The parameter set, the very object handed in.")
      .def_property(
          "model",
          [](pyb::object self) -> pyb::object {
            pyb::dict d = self.attr("__dict__");
            if (d.contains("_model")) return d["_model"];
            // predict_array looked up on the object at call time, so an
            // override in a host subclass (or on the object) is what runs;
            // held weakly, so a stored model keeps no cycle alive
            pyb::weakref ref(self);
            return pyb::cpp_function(
                [ref](pyb::object inputs) {
                  pyb::object det = ref();
                  if (det.is_none()) {
                    PyErr_SetString(PyExc_ReferenceError, "the instance detector no longer exists");
                    throw pyb::error_already_set();
                  }
                  return py::call_predict_array(det, std::move(inputs));
                },
                pyb::name("model"), pyb::arg("inputs"));
          },
          [](pyb::object self, pyb::object v) { self.attr("__dict__")["_model"] = v; },
          "The detector run on a frame mapping: an assigned callable, else predict_array.")
      .def(
          "get_model",
          [](MaskRCNNDetector& det, pyb::object config_file, pyb::object checkpoint_file) {
            const daskel::SegmenterSettings s = py::settings_from_file(config_file);
            auto name = [](pyb::object o) {
              return o.is_none() ? std::string()
                                 : pyb::str(pyb::module_::import("os").attr("fspath")(o)).cast<std::string>();
            };
            det.load_model(s, name(config_file), name(checkpoint_file));
          },
          pyb::arg("config_file") = pyb::none(), pyb::arg("checkpoint_file") = pyb::none(),
          "Takes the segmenter settings from config_file (JSON); checkpoint_file is kept unread.")
      .def_property_readonly("config_file", [](const MaskRCNNDetector& d) { return d.config_file(); })
      .def_property_readonly("checkpoint_file", [](const MaskRCNNDetector& d) { return d.checkpoint_file(); })
      .def_property_readonly("settings",
                             [](const MaskRCNNDetector& d) {
                               pyb::dict out;
                               for (const auto& k : daskel::SegmenterSettings::keys())
                                 out[pyb::str(k)] = d.settings().get(k);
                               return out;
                             })
      .def(
          "predict_array",
          [](pyb::object self, pyb::object inputs, pyb::object classes, pyb::object depth) -> pyb::object {
            const auto& det = self.cast<const MaskRCNNDetector&>();
            if (is_mapping(inputs)) {
              if (!depth.is_none())
                throw zorvex::TypeError("predict_array() takes the depth from the mapping, not as depth=");
              pyb::object im = inputs[pyb::str("im")];
              pyb::object dp = inputs.attr("__contains__")("depth").cast<bool>()
                                   ? pyb::object(inputs[pyb::str("depth")])
                                   : pyb::object(pyb::none());
              const auto names = class_names(self, classes, true);
              return per_class_dict(run(det, im, dp), names);
            }
            const auto names = class_names(self, classes, false);
            return stacked(run(det, inputs, depth), names);
          },
          pyb::arg("inputs"), pyb::arg("classes") = pyb::none(), pyb::arg("depth") = pyb::none(),
          "Instances of one frame: per-class form for a mapping, (boxes, full-frame 0/1 masks, labels) "
          "for an image array.");

  m.def(
      "draw_instances",
      [](pyb::array image, pyb::dict detections) {
        return py::to_array(draw(py::mat_from(image, false, "image"), detections));
      },
      pyb::arg("image"), pyb::arg("detections"),
      "A copy of image with the per-class detections drawn: masks tinted, boxes and scores.");
  m.def("segmenter_settings", [] { return daskel::SegmenterSettings::keys(); },
        "Names of the settings a configuration file may hold.");
}
