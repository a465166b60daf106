// zorvex.processing.morvik: the region grip detector GripDetector, an
// instance detector (MaskRCNNDetector) that finds one two-plate grip per
// detected region.
//
//   det = GripDetector(args=params)          # or det.load_params(params)
//   out = det.find_grip_pose({"im": bgr, "depth": depth})
//   out["im"], out["params"] == (scores, grip_centers, thetas, grip_widths)
//   grip_pose, rect, mask = det.find_grip_loc(mask, depth_margin, ind)
//
// The detections come from self.predict_array(inputs), so a host subclass
// that overrides predict_array is what the detector uses. Parameters are read
// from self.args (the host's very mapping) at their point of use; the search
// itself runs with the interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/instance_host.h"
#include "common/toolkit.h"
#include "detectors/morvik.h"
#include "platform/daskel/instance_detector.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

// The C++ side of the class: the instance detector as it is.
struct GripDetector : daskel::MaskRCNNDetector {};

const py::Signature kFindGripLoc{"find_grip_loc", {"self", "in_mask", "depth_margin", "ind"}, 4};
const py::Signature kFindGripPose{"find_grip_pose", {"self", "inputs"}, 2};
const py::Signature kLoadParams{"load_params", {"self", "args"}, 2};
const py::Signature kInt{"__int__", {"self", "args"}, 2};

std::shared_ptr<py::PyParams> params_of(pyb::handle self) {
  return py::params_from(pyb::reinterpret_borrow<pyb::object>(self).attr("args"));
}

// A 2-D region mask as 8 bits (other element types converted).
cv::Mat mask_from(pyb::handle obj, const char* what) {
  pyb::array arr = pyb::array::ensure(obj);
  if (!arr || arr.ndim() != 2) throw std::invalid_argument(std::string(what) + " must be a 2-D array");
  cv::Mat m = py::mat_from(arr, false, what);
  if (m.depth() != CV_8U) {
    cv::Mat conv;
    m.convertTo(conv, CV_8U);
    return conv;
  }
  return m;
}

pyb::object angle_of(double angle, bool is_int) {
  if (is_int) return pyb::int_(static_cast<long long>(angle));
  return pyb::float_(angle);
}

pyb::object find_grip_loc(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripLoc, args, kwargs);
  const pyb::object& self = bound[0];
  const pyb::object& in_mask_obj = bound[1];
  const auto params = params_of(self);
  const cv::Mat in_mask = mask_from(in_mask_obj, "in_mask");
  const cv::Mat depth_margin = py::mat_from(bound[2], false, "depth_margin");
  const std::string ind = pyb::str(bound[3]).cast<std::string>();
  morvik::GripLoc g;
  {
    pyb::gil_scoped_release nogil;
    g = morvik::find_grip_loc(*params, in_mask, depth_margin, ind);
  }
  pyb::object mask = g.mask_is_input ? in_mask_obj : pyb::object(py::to_array(g.mask));
  if (!g.found) return pyb::make_tuple(pyb::none(), pyb::none(), mask);
  const morvik::GripPose& p = g.pose;
  pyb::object grip_h = p.grip_h_is_int ? pyb::object(pyb::int_(p.grip_h))
                                        : pyb::object(pyb::float_(static_cast<double>(p.grip_h)));
  pyb::tuple pose = pyb::make_tuple(p.x_c, p.y_c, p.width, grip_h, angle_of(p.angle, p.angle_is_int));
  pyb::list rect;
  for (const auto& c : g.rect) rect.append(pyb::make_tuple(c.row, c.col));
  return pyb::make_tuple(pose, rect, mask);
}

// The class names of the parameter set, as text ("" for an entry that is not).
std::vector<std::string> class_names(const py::PyParams& params) {
  pyb::gil_scoped_acquire gil;
  std::vector<std::string> out;
  for (auto c : params.raw("classes"))
    out.push_back(pyb::isinstance<pyb::str>(c) ? c.cast<std::string>() : std::string());
  return out;
}

// The detections of the per-class form, index-aligned with the classes.
std::vector<morvik::ClassBoxes> detections_of(pyb::handle boxes_list, pyb::handle masks_list,
                                              std::vector<pyb::object>& keep) {
  pyb::object np = pyb::module_::import("numpy");
  std::vector<morvik::ClassBoxes> out;
  const size_t n_masks = pyb::len(masks_list);
  size_t j = 0;
  for (auto entry : boxes_list) {
    morvik::ClassBoxes cls;
    cls.has_masks = j < n_masks;
    pyb::array_t<double> boxes =
        np.attr("ascontiguousarray")(entry, np.attr("float64")).cast<pyb::array_t<double>>();
    keep.push_back(boxes);
    if (boxes.size() == 0) {
      cls.boxes = cv::Mat(0, 5, CV_64F);
    } else {
      if (boxes.ndim() != 2 || boxes.shape(1) < 5)
        throw std::invalid_argument("the boxes of a class must be rows of x1, y1, x2, y2, ..., score");
      cls.boxes = cv::Mat(static_cast<int>(boxes.shape(0)), static_cast<int>(boxes.shape(1)), CV_64F,
                          const_cast<double*>(boxes.data()));
      if (j < n_masks) {
        for (auto m : pyb::reinterpret_borrow<pyb::sequence>(masks_list)[j]) {
          pyb::array arr = pyb::array::ensure(m);
          if (!arr) throw std::invalid_argument("a detection mask must be an array");
          keep.push_back(arr);
          cls.masks.push_back(arr.size() > 0 ? mask_from(arr, "mask") : cv::Mat(0, 0, CV_8U));
        }
      }
    }
    out.push_back(std::move(cls));
    ++j;
  }
  return out;
}

pyb::object find_grip_pose(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripPose, args, kwargs);
  const pyb::object& self = bound[0];
  const pyb::object& inputs = bound[1];
  // Detection first, through the host (a subclass's override is honoured).
  pyb::object detect_rets = py::call_predict_array(self, inputs);
  pyb::object org_im = inputs["im"];
  pyb::object depth = inputs["depth"];
  pyb::object boxes_list = detect_rets["boxes"];
  pyb::object masks_list = detect_rets["masks"];

  morvik::Frame frame;
  std::vector<pyb::object> keep;
  frame.im = py::mat_from(org_im, false, "im");
  frame.depth = py::mat_from(depth, false, "depth");
  frame.detections = detections_of(boxes_list, masks_list, keep);
  const auto params = params_of(self);

  morvik::FrameHooks hooks;
  hooks.classes = [&params] { return class_names(*params); };
  // self.crop_rect: args['crop_rect'] itself, then the whole image when crop_im is off.
  hooks.take_crop_rect = [&self, &params] {
    pyb::gil_scoped_acquire gil;
    pyb::object given = params->raw("crop_rect");
    self.attr("crop_rect") = given;
    try {
      return py::to_value(given);
    } catch (const std::exception&) {
      return Value();  // not numbers: refused only when the workspace is used
    }
  };
  hooks.whole_image = [&self](const std::array<int, 4>& r) {
    pyb::gil_scoped_acquire gil;
    self.attr("crop_rect") = pyb::make_tuple(r[0], r[1], r[2], r[3]);
  };
  morvik::FrameResult res;
  {
    pyb::gil_scoped_release nogil;
    res = morvik::find_grip_pose(*params, frame, hooks);
  }
  pyb::list scores, centers, thetas, widths;
  for (double s : res.scores) scores.append(s);
  for (const auto& c : res.centers) centers.append(pyb::make_tuple(c[0], c[1]));
  for (double t : res.thetas) thetas.append(angle_of(t, res.thetas_int));
  for (int w : res.widths) widths.append(w);
  pyb::dict out;
  out["im"] = py::to_array(res.im);
  out["params"] = pyb::make_tuple(scores, centers, thetas, widths);
  return out;
}

// load_params(args) / __int__(args): the detector keeps the very mapping as self.args.
pyb::object load_params_as(const py::Signature& sig, pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(sig, args, kwargs);
  bound[0].attr("args") = bound[1];
  return pyb::none();
}

}  // namespace

PYBIND11_MODULE(morvik, m) {
  py::init_module(m);
  py::import_instance_detector();
  m.doc() = "Region grip detector: one two-plate grip per detected instance region.";

  // The processing utilities, taken over into this module's namespace.
  pyb::module_ proc = pyb::module_::import("zorvex.platform.proc_utils");
  for (auto name : proc.attr("__all__")) {
    const std::string n = name.cast<std::string>();
    m.attr(n.c_str()) = proc.attr(n.c_str());
  }
  pyb::module_ daskel = pyb::module_::import("zorvex.platform.daskel");
  m.attr("MaskRCNNDetector") = daskel.attr("MaskRCNNDetector");

  pyb::class_<GripDetector, daskel::MaskRCNNDetector> cls(m, "GripDetector", pyb::dynamic_attr());
  cls.def(py::instance_detector_init<GripDetector>(), pyb::arg("args") = pyb::none(),
          pyb::arg("cfg_path") = pyb::none());
  cls.attr("find_grip_loc") = py::instance_method(pyb::cpp_function(&find_grip_loc, pyb::name("find_grip_loc")));
  cls.attr("find_grip_pose") = py::instance_method(pyb::cpp_function(&find_grip_pose, pyb::name("find_grip_pose")));
  cls.attr("load_params") = py::instance_method(pyb::cpp_function(
      [](pyb::args a, pyb::kwargs k) { return load_params_as(kLoadParams, a, k); },
      pyb::name("load_params")));
  cls.attr("__int__") = py::instance_method(pyb::cpp_function(
      [](pyb::args a, pyb::kwargs k) { return load_params_as(kInt, a, k); }, pyb::name("__int__")));
}
