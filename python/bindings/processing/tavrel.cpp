// zorvex.processing.tavrel: the multi-pose grip detector GripDetector, which
// finds up to `npose` two-plate grips per detected instance region.
//
//   det = GripDetector(); det.load_params(params)     # or det.__int__(params)
//   out = det.find_grip_pose({"im": bgr, "depth": depth}, {"boxes": [...], "masks": [...]})
//   out["im"], out["params"] == (scores, grip_centers, thetas, grip_widths)
//   grip_poses, rects, mask = det.find_grip_loc(mask, ind, depth_margin=None)
//
// Parameters are read from self.args (the host's very mapping, which
// find_grip_pose also writes `have_depth` and a default `out_steps` into) at
// their point of use; the search itself runs with the interpreter lock released.
// find_grip_pose asks the detector's own find_grip_loc for the grips of every
// region, or the override of a host subclass (whose centres, widths and
// angles reach the results as it gives them; its corners are made whole for
// drawing).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/detections.h"
#include "common/host_methods.h"
#include "common/region_host.h"
#include "common/toolkit.h"
#include "detectors/tavrel.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

// A plain class: no base, no constructor of its own, attributes set at will.
struct GripDetector {};

const py::Signature kFindGripLoc{"find_grip_loc", {"self", "in_mask", "ind", "depth_margin"}, 3};
const py::Signature kFindGripPose{"find_grip_pose", {"self", "inputs", "detect_rets", "filename"}, 3};
const py::Signature kLoadParams{"load_params", {"self", "args"}, 2};
const py::Signature kInt{"__int__", {"self", "args"}, 2};

pyb::object find_grip_loc(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripLoc, args, kwargs);
  const pyb::object& self = bound[0];
  const pyb::object& in_mask_obj = bound[1];
  const std::string ind = pyb::str(bound[2]).cast<std::string>();
  const auto params = py::params_of(self);
  const cv::Mat in_mask = py::mask_from(in_mask_obj, "in_mask");
  const bool has_depth = bound[3] && !bound[3].is_none();
  const cv::Mat depth_margin = has_depth ? py::mat_from(bound[3], false, "depth_margin") : cv::Mat();
  tavrel::GripLocs g;
  {
    pyb::gil_scoped_release nogil;
    g = tavrel::find_grip_loc(*params, in_mask, depth_margin, has_depth, ind);
  }
  pyb::object mask = g.mask_is_input ? in_mask_obj : pyb::object(py::to_array(g.mask));
  if (!g.found) return pyb::make_tuple(pyb::none(), pyb::none(), mask);
  pyb::list poses, rects;
  for (const tavrel::GripPose& p : g.poses) {
    pyb::object grip_h = p.grip_h_is_int ? pyb::object(pyb::int_(p.grip_h))
                                          : pyb::object(pyb::float_(static_cast<double>(p.grip_h)));
    const auto num = [](const Number& n) { return py::number_of(n.value, n.is_int); };
    poses.append(pyb::make_tuple(num(p.x_c), num(p.y_c), num(p.width), grip_h, num(p.angle)));
  }
  for (const auto& r : g.rects) {
    pyb::list rect;
    for (const auto& c : r) rect.append(pyb::make_tuple(c.row, c.col));
    rects.append(rect);
  }
  return pyb::make_tuple(poses, rects, mask);
}

// The region search as the frame road asks for it: the detector's own
// find_grip_loc, or, when a host subclass overrides it, that method called
// as self.find_grip_loc(mask, ind) or (mask, ind, depth_box), its result read
// back (corners made whole for drawing).
void host_search(tavrel::FrameHooks& hooks, const pyb::object& self) {
  py::set_host_search(
      hooks.find_grip_loc, py::own_methods().override_of(self, "find_grip_loc"),
      [](const pyb::object& method, const cv::Mat& mask, long long ind, const cv::Mat* depth_box) {
        return depth_box ? method(py::to_array(mask), ind, py::to_array(*depth_box))
                         : method(py::to_array(mask), ind);
      },
      [](tavrel::GripLocs& g, const pyb::tuple& res) {
        for (auto p : pyb::reinterpret_borrow<pyb::sequence>(res[0])) {
          pyb::tuple pose(pyb::reinterpret_borrow<pyb::object>(p));
          if (pose.size() != 5) throw std::invalid_argument("a grip pose has five items");
          g.poses.push_back({py::host_number(pose[0]), py::host_number(pose[1]), py::host_number(pose[2]), 0,
                             true, py::host_number(pose[4])});
        }
        for (auto r : pyb::reinterpret_borrow<pyb::sequence>(res[1])) g.rects.push_back(py::host_corners(r));
      });
}

pyb::object find_grip_pose(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripPose, args, kwargs);
  const pyb::object& self = bound[0];
  const pyb::object& inputs = bound[1];
  const pyb::object& detect_rets = bound[2];
  const auto params = py::params_of(self);
  const pyb::str depth_key("depth");
  // A depth of None counts as no depth ("in" as the host tests it: a TypeError for no container).
  const int holds_depth = PySequence_Contains(inputs.ptr(), depth_key.ptr());
  if (holds_depth < 0) throw pyb::error_already_set();
  // The depth flag and the step folder come before the inputs are read.
  tavrel::begin_frame(*params, holds_depth == 1 && !inputs[depth_key].is_none());

  tavrel::Frame frame;
  std::vector<pyb::object> keep;
  pyb::object org_im = inputs["im"];
  // the flag as the mapping now holds it decides whether the depth is read
  const bool has_depth = params->get_bool("have_depth");
  frame.im = py::mat_from(org_im, false, "im");
  frame.has_depth = has_depth;
  frame.begun = true;
  if (has_depth) {
    pyb::object depth = inputs[depth_key];
    keep.push_back(depth);
    frame.depth = py::mat_from(depth, false, "depth");
  }
  frame.detections = py::class_boxes_from(detect_rets["boxes"], detect_rets["masks"], keep);

  tavrel::FrameHooks hooks;
  host_search(hooks, self);
  return py::run_region_road(&tavrel::find_grip_pose, self, params, frame, hooks);
}

}  // namespace

PYBIND11_MODULE(tavrel, m) {
  py::init_module(m);
  m.doc() = "Multi-pose grip detector: up to npose two-plate grips per detected instance region.";

  // The module's names in the order the detector's host expects them: the
  // mask rotation, the INI reader, the clock, the processing utilities (which
  // may replace any of these), then the operating-system module.
  py::bind_mask_rotation(m);
  m.attr("configparser") = pyb::module_::import("configparser");
  py::bind_clock(m);
  py::take_over_proc_utils(m);
  m.attr("os") = pyb::module_::import("os");

  pyb::class_<GripDetector> cls(m, "GripDetector", pyb::dynamic_attr());
  cls.def(pyb::init<>());
  cls.attr("__int__") = py::instance_method(pyb::cpp_function(
      [](pyb::args a, pyb::kwargs k) { return py::keep_params(kInt, a, k); }, pyb::name("__int__")));
  cls.attr("load_params") = py::instance_method(pyb::cpp_function(
      [](pyb::args a, pyb::kwargs k) { return py::keep_params(kLoadParams, a, k); },
      pyb::name("load_params")));
  cls.attr("find_grip_loc") = py::own_methods().method("find_grip_loc", pyb::cpp_function(&find_grip_loc, pyb::name("find_grip_loc")));
  cls.attr("find_grip_pose") = py::instance_method(pyb::cpp_function(&find_grip_pose, pyb::name("find_grip_pose")));
}
