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
// that overrides predict_array is what the detector uses; likewise
// find_grip_pose asks the detector's own find_grip_loc for the grip of every
// region, or the override of a host (whose centre, width and angle reach the
// results as it gives them; its corners are made whole for drawing). Parameters are read
// from self.args (the host's very mapping) at their point of use; the search
// itself runs with the interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/detections.h"
#include "common/host_methods.h"
#include "common/instance_host.h"
#include "common/region_host.h"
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

pyb::object find_grip_loc(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripLoc, args, kwargs);
  const pyb::object& self = bound[0];
  const pyb::object& in_mask_obj = bound[1];
  const auto params = py::params_of(self);
  const cv::Mat in_mask = py::mask_from(in_mask_obj, "in_mask");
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
  pyb::tuple pose = pyb::make_tuple(p.x_c, p.y_c, p.width, grip_h, py::number_of(p.angle, p.angle_is_int));
  pyb::list rect;
  for (const auto& c : g.rect) rect.append(pyb::make_tuple(c.row, c.col));
  return pyb::make_tuple(pose, rect, mask);
}

// The region search as the frame road asks for it: the detector's own
// find_grip_loc, or, when a host replaced it, that method called as
// self.find_grip_loc(mask, depth_box, obj_ind), its three items read back.
void host_search(morvik::FrameHooks& hooks, const pyb::object& self) {
  py::set_host_search(
      hooks.find_grip_loc, py::own_methods().override_of(self, "find_grip_loc"),
      [](const pyb::object& method, const cv::Mat& mask, const cv::Mat& depth_box, long long ind) {
        return method(py::to_array(mask), py::to_array(depth_box), ind);
      },
      [](morvik::HostGrip& g, const pyb::tuple& res) {
        const pyb::tuple pose(res[0]);
        if (pose.size() != 5) throw std::invalid_argument("a grip pose has five items");
        g.x_c = py::host_number(pose[0]);
        g.y_c = py::host_number(pose[1]);
        g.width = py::host_number(pose[2]);
        g.angle = py::host_number(pose[4]);
        g.rect = py::host_corners(res[1]);
      });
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
  frame.detections = py::class_boxes_from(boxes_list, masks_list, keep);
  const auto params = py::params_of(self);

  morvik::FrameHooks hooks;
  host_search(hooks, self);
  return py::run_region_road(&morvik::find_grip_pose, self, params, frame, hooks);
}

}  // namespace

PYBIND11_MODULE(morvik, m) {
  py::init_module(m);
  py::import_instance_detector();
  m.doc() = "Region grip detector: one two-plate grip per detected instance region.";

  // The module's names in the order its host expects them: the mask
  // rotation, the clock, the processing utilities, the path and folder
  // functions, then the instance detector the class derives from.
  py::bind_mask_rotation(m);
  py::bind_clock(m);
  py::take_over_proc_utils(m);
  py::bind_path_functions(m, {"exists", "makedirs", "join"});
  pyb::module_ daskel = pyb::module_::import("zorvex.platform.daskel");
  m.attr("MaskRCNNDetector") = daskel.attr("MaskRCNNDetector");

  pyb::class_<GripDetector, daskel::MaskRCNNDetector> cls(m, "GripDetector", pyb::dynamic_attr());
  cls.def(py::instance_detector_init<GripDetector>(), pyb::arg("args") = pyb::none(),
          pyb::arg("cfg_path") = pyb::none());
  cls.attr("find_grip_loc") =
      py::own_methods().method("find_grip_loc", pyb::cpp_function(&find_grip_loc, pyb::name("find_grip_loc")));
  cls.attr("find_grip_pose") = py::instance_method(pyb::cpp_function(&find_grip_pose, pyb::name("find_grip_pose")));
  cls.attr("load_params") = py::instance_method(pyb::cpp_function(
      [](pyb::args a, pyb::kwargs k) { return py::keep_params(kLoadParams, a, k); },
      pyb::name("load_params")));
  cls.attr("__int__") = py::instance_method(pyb::cpp_function(
      [](pyb::args a, pyb::kwargs k) { return py::keep_params(kInt, a, k); }, pyb::name("__int__")));
}
