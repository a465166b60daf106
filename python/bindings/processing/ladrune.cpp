// zorvex.processing.ladrune: the selecting multi-pose grip detector
// GripDetector, which finds up to npose grips across every detected region of
// a frame and chooses one of them.
//
//   det = GripDetector(); det.load_params(params)   # or det.__int__(params)
//   out = det.find_grip_pose({"im": bgr, "depth": depth}, detect_rets)
//   out["im"], out["pose"] == (x_c, y_c, width, grip_h, angle) or None
//   poses, rects, plats, mask = det.find_grip_loc(mask, ind, (row, col))
//   rets = det.find_grip_pose_candidates(im, detect_rets)   # uses det.crop_rect
//   sel = det.select_pose(rets["grip_poses"], rets["fg_mask"], rets["grip_plats"])
//
// Parameters are read from self.args (the host's very mapping) at their point
// of use; the searches run with the interpreter lock released.
#include <pybind11/pybind11.h>

#include "common/selecting_host.h"
#include "common/toolkit.h"
#include "detectors/ladrune.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

const py::Signature kInt{"__int__", {"self", "args"}, 2};
const py::Signature kLoadParams{"load_params", {"self", "args"}, 2};
const py::Signature kFindGripLoc{"find_grip_loc", {"self", "in_mask", "ind", "box_org"}, 4};
const py::Signature kCandidates{"find_grip_pose_candidates", {"self", "org_im", "detect_rets"}, 3};
const py::Signature kFindGripPose{"find_grip_pose", {"self", "inputs", "detect_rets", "filename"}, 3};

std::shared_ptr<py::PyParams> params_of(pyb::handle self) {
  return py::params_from(pyb::reinterpret_borrow<pyb::object>(self).attr("args"));
}

// load_params(args) / __int__(args): the detector keeps the very mapping as self.args.
pyb::object load_params_as(const py::Signature& sig, pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(sig, args, kwargs);
  bound[0].attr("args") = bound[1];
  return pyb::none();
}

pyb::object find_grip_loc(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripLoc, args, kwargs);
  return py::find_grip_loc_call(params_of(bound[0]), bound[1], bound[2], bound[3], {});
}

pyb::object find_grip_pose_candidates(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kCandidates, args, kwargs);
  const auto params = params_of(bound[0]);
  const std::array<int, 4> crop = py::crop_rect_of(bound[0]);
  const cv::Mat im = py::mat_from(bound[1], false, "org_im");
  const selecting::DetectionSource source = py::detection_source(bound[2]);
  selecting::Candidates c;
  {
    pyb::gil_scoped_release nogil;
    c = selecting::collect(*params, selecting::Collect::Selecting, im, crop, source);
  }
  return py::candidate_mapping(c);
}

pyb::object find_grip_pose(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripPose, args, kwargs);
  const pyb::object& self = bound[0];
  const pyb::object& inputs = bound[1];
  const auto params = params_of(self);
  const bool has_depth = inputs.attr("__contains__")("depth").cast<bool>();
  const cv::Mat im = py::mat_from(inputs["im"], false, "im");
  const selecting::DetectionSource source = py::detection_source(bound[2]);
  const selecting::FrameHooks hooks = py::frame_hooks(self, params);
  ladrune::PoseResult res;
  {
    pyb::gil_scoped_release nogil;
    res = ladrune::find_grip_pose(*params, im, has_depth, source, hooks);
  }
  pyb::dict out;
  out["im"] = py::to_array(res.im);
  out["pose"] = res.found ? pyb::object(py::pose_tuple(res.grips[res.selection.best].pose)) : pyb::none();
  return out;
}

template <class F>
pyb::object method(const char* name, F f) {
  return py::instance_method(pyb::cpp_function(f, pyb::name(name)));
}

}  // namespace

PYBIND11_MODULE(ladrune, m) {
  py::init_module(m);
  m.doc() = "Selecting multi-pose grip detector: grips across every detected region, one chosen.";

  // The processing utilities, taken over into this module's namespace.
  pyb::module_ proc = pyb::module_::import("zorvex.platform.proc_utils");
  for (auto name : proc.attr("__all__")) {
    const std::string n = name.cast<std::string>();
    m.attr(n.c_str()) = proc.attr(n.c_str());
  }

  // A plain class of the host: no base, no constructor of its own; the
  // detector keeps nothing but what its methods put on it.
  pyb::dict ns;
  ns["__module__"] = "zorvex.processing.ladrune";
  ns["__qualname__"] = "GripDetector";
  ns["__int__"] = method("__int__", [](pyb::args a, pyb::kwargs k) { return load_params_as(kInt, a, k); });
  ns["load_params"] =
      method("load_params", [](pyb::args a, pyb::kwargs k) { return load_params_as(kLoadParams, a, k); });
  ns["find_grip_loc"] = method("find_grip_loc", &find_grip_loc);
  ns["find_grip_pose_candidates"] = method("find_grip_pose_candidates", &find_grip_pose_candidates);
  ns["select_pose"] = method("select_pose", &py::select_pose_method);
  ns["find_grip_pose"] = method("find_grip_pose", &find_grip_pose);
  m.attr("GripDetector") = pyb::reinterpret_borrow<pyb::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "GripDetector", pyb::make_tuple(), ns);
}
