// zorvex.processing.belmarch: the combined grasp detector.
//
//   im, prob_map = find_grasp_pose(org_im, depth, boxes_list, masks_list, classes)
//
// Reads its settings from "../processing/test.cfg" (relative to the working
// folder) on every call, runs the suction pickup search (fenwold) and the grip
// search (morvik) on every kept region and draws both. Every call makes its
// own GripDetector and SuctionDetector from this module's names and hands
// both the parameter set through __int__; their searches run in the library
// unless the host has replaced the method, which is then called (a host's
// grip search gives its finger points as the middles of the plate sides of
// its rectangle). The suction searches reach the detector's replaced steps
// as fenwold's own methods do (calc_depth_var_scale, find_suction_loc). A missing section or
// option raises configparser's NoSectionError / NoOptionError, a value the
// typed read cannot convert ValueError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>

#include "common/host_methods.h"
#include "common/region_detections.h"
#include "common/suction_steps.h"
#include "common/toolkit.h"
#include "core/ini.h"
#include "core/pyformat.h"
#include "detectors/belmarch.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

// The parameter set of a call as the host's mapping (crop_rect as a tuple of integers).
pyb::dict settings_dict(const MapParams& args) {
  pyb::dict d;
  for (const std::string& key : args.keys()) {
    const Value v = args.get(key);
    if (key == "crop_rect" && v.is_list()) {
      pyb::list l;
      for (double x : std::get<std::vector<double>>(v.v)) l.append(pyb::int_(static_cast<long long>(x)));
      d[pyb::str(key)] = pyb::tuple(l);
    } else {
      d[pyb::str(key)] = py::from_value(v);
    }
  }
  return d;
}

// The two detectors' methods as the library's own (fenwold's and morvik's),
// so that their searches take the C++ road until a host replaces one.
py::OwnMethods& detector_own() {
  static py::OwnMethods* m = [] {
    auto* own = new py::OwnMethods();  // never freed: outlives the interpreter's teardown
    const pyb::object suction = pyb::module_::import("zorvex.processing.fenwold").attr("SuctionDetector");
    for (const char* name : py::kSuctionSteps) own->record(name, suction.attr(name));
    own->record_class(pyb::module_::import("zorvex.processing.morvik").attr("GripDetector"), {"find_grip_loc"});
    return own;
  }();
  return *m;
}

// The two detectors of one call, made from the module's own names (so a host
// that replaces or patches those classes is heard), each handed the
// parameter set through __int__.
struct CallDetectors {
  pyb::object grip, suction;
  fenwold::Steps suction_steps;  // the suction detector's methods a host replaced

  belmarch::Detectors services() {
    belmarch::Detectors d;
    d.setup = [this](const MapParams& args) {
      pyb::gil_scoped_acquire gil;
      pyb::module_ m = pyb::module_::import("zorvex.processing.belmarch");
      const pyb::dict params = settings_dict(args);
      grip = m.attr("GripDetector")();
      grip.attr("__int__")(params);
      suction = m.attr("SuctionDetector")();
      suction.attr("__int__")(params);
      suction_steps = py::suction_steps(suction, detector_own());
    };
    // The suction searches: a host's replacement where there is one,
    // otherwise the library's own on the detector's parameter set (whose own
    // steps may still reach a replaced method).
    d.depth_var = [this](const cv::Mat& depth_crop) {
      if (suction_steps.depth_var) return suction_steps.depth_var(depth_crop);
      pyb::gil_scoped_acquire gil;
      const auto params = py::params_from(suction.attr("args"));
      pyb::gil_scoped_release nogil;
      return fenwold::calc_depth_var(*params, depth_crop, suction_steps);
    };
    d.valid_suction = [this](const cv::Mat& depth, const cv::Mat& prob_map, const fenwold::PixelList& loc1,
                             const fenwold::PixelList& loc1_erode) {
      if (suction_steps.valid_suction) return suction_steps.valid_suction(depth, prob_map, loc1, loc1_erode);
      pyb::gil_scoped_acquire gil;
      const auto params = py::params_from(suction.attr("args"));
      pyb::gil_scoped_release nogil;
      return fenwold::find_valid_suction(*params, depth, prob_map, loc1, loc1_erode, suction_steps);
    };
    d.grip_loc = [this](const cv::Mat& mask, const cv::Mat& depth_box, std::int64_t ind) {
      pyb::gil_scoped_acquire gil;
      const pyb::object host_loc = detector_own().override_of(grip, "find_grip_loc");
      if (!host_loc) {
        const auto params = py::params_from(grip.attr("args"));
        pyb::gil_scoped_release nogil;
        return morvik::find_grip_loc(*params, mask, depth_box, py_str(ind));
      }
      // A search of the host's: the finger points are the middles of the
      // rectangle's two plate sides (corners 0-1 and 2-3).
      pyb::tuple r = host_loc(py::to_array(mask), py::to_array(depth_box), ind);
      if (r.size() != 3) throw std::invalid_argument("find_grip_loc must give (grip_pose, rect, mask)");
      morvik::GripLoc g;
      if (r[0].is_none()) return g;
      pyb::sequence rect = r[1];
      if (pyb::len(rect) < 4) throw std::invalid_argument("the grip rectangle must have four corners");
      const auto corner = [&](int k) {
        pyb::sequence c = rect[static_cast<size_t>(k)];
        return std::array<double, 2>{c[0].cast<double>(), c[1].cast<double>()};
      };
      for (int side = 0; side < 2; ++side) {
        const auto p = corner(2 * side), q = corner(2 * side + 1);
        g.plates[static_cast<size_t>(side)] = {static_cast<int>((p[0] + q[0]) / 2.0),
                                               static_cast<int>((p[1] + q[1]) / 2.0)};
      }
      g.found = true;
      return g;
    };
    return d;
  }
};

const py::Signature kFindGraspPose{
    "find_grasp_pose", {"org_im", "depth", "boxes_list", "masks_list", "classes"}, 5};

pyb::object find_grasp_pose(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGraspPose, args, kwargs);
  const cv::Mat org_im = py::mat_from(bound[0], false, "org_im");
  const cv::Mat depth = py::mat_from(bound[1], false, "depth");
  std::vector<pyb::object> keep;
  const auto dets = py::detections_by_class(bound[2], bound[3], bound[4], keep);
  CallDetectors call;
  const belmarch::Detectors detectors = call.services();
  belmarch::Result res;
  try {
    pyb::gil_scoped_release nogil;
    res = belmarch::find_grasp_pose(org_im, depth, dets, detectors);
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
  // The module's names in the order its host expects them: OpenCV, the
  // array library, the clock, the INI reader, the two detectors it builds on
  // (loaded with the module), the processing utilities, math, the path
  // functions, then its entry.
  m.attr("cv2") = pyb::module_::import("cv2");
  m.attr("np") = pyb::module_::import("numpy");
  py::bind_clock(m);
  m.attr("configparser") = pyb::module_::import("configparser");
  m.attr("GripDetector") = pyb::module_::import("zorvex.processing.morvik").attr("GripDetector");
  m.attr("SuctionDetector") = pyb::module_::import("zorvex.processing.fenwold").attr("SuctionDetector");
  py::take_over_names(m, "zorvex.platform.proc_utils");
  m.attr("math") = pyb::module_::import("math");
  py::bind_path_functions(m, {"exists", "makedirs", "join"});
  m.def("find_grasp_pose", &find_grasp_pose);
}
