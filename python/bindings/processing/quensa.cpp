// zorvex.processing.quensa: the cropping multi-pose grip detector
// GripDetector, an instance detector (MaskRCNNDetector) that searches the
// frame cut to its workspace and chooses one grip.
//
//   det = GripDetector(args=params)
//   out = det.find_grip_pose({"im": bgr, "depth": depth})
//   out["im"], out["pose"] == (x_c, y_c, width, grip_h, angle) or None
//   rets = det.find_grip_pose_candidates(cut_im, detect_rets)   # uses det.crop_rect
//
// The detections come from self.model(inputs), which runs self.predict_array
// unless the host assigned a model, so a host subclass that overrides
// predict_array is what the detector uses; likewise the roads call
// find_grip_loc, find_grip_pose_candidates and select_pose through the object
// when a host replaced them. The per-frame keys are written with
// args.update({key: value}). find_grip_pose_candidates binds
// its arguments as compiled host code does: its argument errors carry a
// traceback record of their own.
#include <pybind11/pybind11.h>

#include "common/entry_function.h"
#include "common/instance_host.h"
#include "common/selecting_host.h"
#include "common/toolkit.h"
#include "detectors/quensa.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

const py::Signature kFindGripLoc{"find_grip_loc", {"self", "in_mask", "ind", "box_org"}, 4};
const py::Signature kFindGripPose{"find_grip_pose", {"self", "inputs"}, 2};

// The per-frame keys go into the parameter set with args.update({key: value}).
const py::SelectingClass kClass{selecting::Collect::Cropping, &py::own_methods(), true};

pyb::object find_grip_loc(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripLoc, args, kwargs);
  return py::find_grip_loc_call(py::params_of(bound[0]), bound[1], bound[2], bound[3], bound[0]);
}

// The candidate collection itself, run by the entry with its three bound values.
pyb::object collect(pyb::object self, pyb::object org_im, pyb::object detect_rets) {
  return py::run_collection(kClass, self, org_im, std::move(detect_rets));
}

pyb::object find_grip_pose(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripPose, args, kwargs);
  // Detection first, through the host (an override of predict_array or an assigned model).
  pyb::object detect_rets = bound[0].attr("model")(bound[1]);
  return py::run_frame_road(kClass, &quensa::find_grip_pose, bound[0], bound[1], std::move(detect_rets));
}

template <class F>
pyb::object method(const char* name, F f) {
  return py::own_methods().method(name, pyb::cpp_function(f, pyb::name(name)));
}

}  // namespace

PYBIND11_MODULE(quensa, m) {
  py::init_module(m);
  py::import_instance_detector();
  m.doc() = "Cropping multi-pose grip detector: grips across the detected regions inside the workspace.";

  // The module's names in the order its host expects them: the mask rotation
  // (under the name the region search knows it by), the clock, the
  // processing utilities (the array library, OpenCV and math among them),
  // then the path and folder functions.
  py::bind_mask_rotation(m);
  py::bind_clock(m);
  py::take_over_proc_utils(m);
  py::bind_path_functions(m, {"join", "exists", "makedirs"});
  pyb::module_ daskel = pyb::module_::import("zorvex.platform.daskel");
  m.attr("MaskRCNNDetector") = daskel.attr("MaskRCNNDetector");

  // A class of the host over the instance detector, with no constructor of
  // its own: building and configuring it is the base's.
  pyb::dict ns;
  ns["__module__"] = "zorvex.processing.quensa";
  ns["__qualname__"] = "GripDetector";
  ns["find_grip_loc"] = method("find_grip_loc", &find_grip_loc);
  py::EntrySpec entry;
  entry.signature = {"find_grip_pose_candidates", {"self", "org_im", "detect_rets"}, 3};
  entry.qualname = "GripDetector.find_grip_pose_candidates";
  entry.module = "zorvex.processing.quensa";
  entry.trace_name = "zorvex.processing.quensa.GripDetector.find_grip_pose_candidates";
  entry.source = "processing/quensa";
  entry.line = 195;
  ns["find_grip_pose_candidates"] =
      py::make_entry(entry, pyb::cpp_function(&collect, pyb::name("find_grip_pose_candidates")));
  py::own_methods().record("find_grip_pose_candidates", ns["find_grip_pose_candidates"]);
  ns["select_pose"] = method("select_pose", &py::select_pose_method);
  ns["find_grip_pose"] = method("find_grip_pose", &find_grip_pose);
  m.attr("GripDetector") = pyb::reinterpret_borrow<pyb::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "GripDetector", pyb::make_tuple(m.attr("MaskRCNNDetector")), ns);
}
