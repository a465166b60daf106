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
// of use; the searches run with the interpreter lock released. The roads call
// find_grip_loc, find_grip_pose_candidates and select_pose through the object
// when a host replaced them (in a subclass or on the object), the detector's
// own C++ steps otherwise.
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

const py::SelectingClass kClass{selecting::Collect::Selecting, &py::own_methods()};

pyb::object find_grip_loc(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripLoc, args, kwargs);
  return py::find_grip_loc_call(py::params_of(bound[0]), bound[1], bound[2], bound[3]);
}

pyb::object find_grip_pose_candidates(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kCandidates, args, kwargs);
  return py::run_collection(kClass, bound[0], bound[1], bound[2]);
}

pyb::object find_grip_pose(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripPose, args, kwargs);
  return py::run_frame_road(kClass, &ladrune::find_grip_pose, bound[0], bound[1], bound[2]);
}

template <class F>
pyb::object method(const char* name, F f) {
  return py::own_methods().method(name, pyb::cpp_function(f, pyb::name(name)));
}

}  // namespace

PYBIND11_MODULE(ladrune, m) {
  py::init_module(m);
  m.doc() = "Selecting multi-pose grip detector: grips across every detected region, one chosen.";

  // The module's names in the order its host expects them: the mask rotation
  // (under the name the region search knows it by), the clock, the
  // processing utilities (the array library, OpenCV and math among them),
  // then the path and folder functions.
  py::bind_mask_rotation(m);
  py::bind_clock(m);
  py::take_over_proc_utils(m);
  py::bind_path_functions(m, {"join", "exists", "makedirs"});

  // A plain class of the host: no base, no constructor of its own; the
  // detector keeps nothing but what its methods put on it.
  pyb::dict ns;
  ns["__module__"] = "zorvex.processing.ladrune";
  ns["__qualname__"] = "GripDetector";
  ns["__int__"] = method("__int__", [](pyb::args a, pyb::kwargs k) { return py::keep_params(kInt, a, k); });
  ns["load_params"] =
      method("load_params", [](pyb::args a, pyb::kwargs k) { return py::keep_params(kLoadParams, a, k); });
  ns["find_grip_loc"] = method("find_grip_loc", &find_grip_loc);
  ns["find_grip_pose_candidates"] = method("find_grip_pose_candidates", &find_grip_pose_candidates);
  ns["select_pose"] = method("select_pose", &py::select_pose_method);
  ns["find_grip_pose"] = method("find_grip_pose", &find_grip_pose);
  m.attr("GripDetector") = pyb::reinterpret_borrow<pyb::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "GripDetector", pyb::make_tuple(), ns);
}
