// zorvex.processing.belmarch: the combined grasp detector.
//
//   im, prob_map = find_grasp_pose(org_im, depth, boxes_list, masks_list, classes)
//
// Reads its settings from "../processing/test.cfg" (relative to the working
// folder) on every call, runs the suction pickup search (fenwold) and the grip
// search (morvik) on every kept region and draws both. A missing section or
// option raises configparser's NoSectionError / NoOptionError, a value the
// typed read cannot convert ValueError.
#include <pybind11/pybind11.h>

#include "common/region_detections.h"
#include "common/toolkit.h"
#include "core/ini.h"
#include "detectors/belmarch.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

const py::Signature kFindGraspPose{
    "find_grasp_pose", {"org_im", "depth", "boxes_list", "masks_list", "classes"}, 5};

pyb::object find_grasp_pose(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGraspPose, args, kwargs);
  const cv::Mat org_im = py::mat_from(bound[0], false, "org_im");
  const cv::Mat depth = py::mat_from(bound[1], false, "depth");
  std::vector<pyb::object> keep;
  const auto dets = py::detections_by_class(bound[2], bound[3], bound[4], keep);
  belmarch::Result res;
  try {
    pyb::gil_scoped_release nogil;
    res = belmarch::find_grasp_pose(org_im, depth, dets);
  } catch (const IniLookupError& e) {
    pyb::module_ cp = pyb::module_::import("configparser");
    pyb::object err = e.option.empty() ? cp.attr("NoSectionError")(e.section)
                                       : cp.attr("NoOptionError")(e.option, e.section);
    PyErr_SetObject(err.get_type().ptr(), err.ptr());
    throw pyb::error_already_set();
  }
  return pyb::make_tuple(py::to_array(res.im), py::to_array(res.prob_map));
}

}  // namespace

PYBIND11_MODULE(belmarch, m) {
  py::init_module(m);
  m.doc() = "Combined grasp detector: the suction point and the grip of every detected region, drawn.";
  // The two detectors it builds on, loaded with the module.
  m.attr("GripDetector") = pyb::module_::import("zorvex.processing.morvik").attr("GripDetector");
  m.attr("SuctionDetector") = pyb::module_::import("zorvex.processing.fenwold").attr("SuctionDetector");
  pyb::module_ proc = pyb::module_::import("zorvex.platform.proc_utils");
  for (auto name : proc.attr("__all__")) {
    const std::string n = name.cast<std::string>();
    m.attr(n.c_str()) = proc.attr(n.c_str());
  }
  m.def("find_grasp_pose", &find_grasp_pose);
}
