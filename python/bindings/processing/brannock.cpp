// zorvex.processing.brannock: the edge-pair grip detector.
//
//   det = GripDetector(args=None, cfg_path=None)    # GripScorer, then DetGui
//   det.load_params(args)                           # classifier, then transform
//   Grips = det.find_grip_pose_from_edges(rgbd)     # GRIPS or None
//   Grips = det.find_grip_pose_rgb_depth(rgb, depth, bbox=None, ws_pts=None, disp_mode='rgb')
//   im = det.show_grips(rgbd, Grips, disp_mode='rgb')
//   im = det.show_grips_rgb_depth(rgb, depth, Grips, bbox=None, ws_pts=None, disp_mode='rgb')
//
// The patches are scored through self.predict_arrays (ims=, Dataset=,
// transform=), so a host subclass's override is what scores them; proposal,
// scoring and selection run with the interpreter lock released.
#include <pybind11/pybind11.h>

#include "common/classifier_binding.h"
#include "common/pose_host.h"
#include "common/pose_sets.h"
#include "common/toolkit.h"
#include "detectors/brannock.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

using brannock::GripDetector;
using Tramp = py::ClassifierTrampoline<GripDetector>;

const py::Signature kLoadParams{"load_params", {"self", "args"}, 2};
const py::Signature kFromEdges{"find_grip_pose_from_edges", {"self", "rgbd"}, 2};
const py::Signature kRgbDepth{"find_grip_pose_rgb_depth",
                              {"self", "rgb", "depth", "bbox", "ws_pts", "disp_mode"}, 3};
const py::Signature kShowGrips{"show_grips", {"self", "rgbd", "Grips", "disp_mode"}, 3};
const py::Signature kShowRgbDepth{
    "show_grips_rgb_depth", {"self", "rgb", "depth", "Grips", "bbox", "ws_pts", "disp_mode"}, 4};

pyb::object none_if_null(const pyb::object& o) { return o ? o : pyb::none(); }

// RGBD(rgb=, depth=, depth_min=args.depth_min, depth_max=args.depth_max,
//      workspace=WorkSpace(bbox=bbox, pts=ws_pts)), made by the frame library.
pyb::object frame_of_arrays(pyb::object self, const pyb::object& rgb, const pyb::object& depth,
                            const pyb::object& bbox, const pyb::object& ws_pts) {
  pyb::module_ velcor = pyb::module_::import("zorvex.platform.velcor");
  pyb::object args = self.attr("args");
  pyb::object ws = velcor.attr("WorkSpace")(pyb::arg("bbox") = none_if_null(bbox),
                                           pyb::arg("pts") = none_if_null(ws_pts));
  return velcor.attr("RGBD")(pyb::arg("rgb") = rgb, pyb::arg("depth") = depth,
                             pyb::arg("depth_min") = args.attr("depth_min"),
                             pyb::arg("depth_max") = args.attr("depth_max"),
                             pyb::arg("workspace") = ws);
}

pyb::object disp_mode_of(const pyb::object& v) { return v ? v : pyb::str("rgb"); }

pyb::object find_from_edges(pyb::object self, pyb::args a, pyb::kwargs kw) {
  const auto v = py::bind_method(kFromEdges, self, a, kw);
  GripDetector& det = self.cast<GripDetector&>();
  // The grip column is the host's own lookup classes.index("grip"): its
  // errors are the host's, and the detector keeps its last column on failure.
  std::optional<int> column;
  if (auto host = std::dynamic_pointer_cast<py::PyParams>(det.args()))
    column = host->raw("classes").attr("index")("grip").cast<int>();
  const auto frame = py::frame_from(v[1]);
  GripsPtr grips;
  {
    pyb::gil_scoped_release nogil;
    grips = det.find_grip_pose_from_edges(*frame, column);
  }
  if (!grips) return pyb::none();
  return pyb::cast(grips);
}

// The lines of a grip set as the drawing reads it: Grips.grips and
// Grips.disp_colors side by side up to the shorter, the two plate points of
// each pose's pts, and a colour equal to the best colour (255, 0, 0) (the
// host's own ==) drawn as the high colour (0, 255, 0). Any object with these
// two members is drawn, a GRIPS or not.
std::vector<brannock::GripLine> lines_of(pyb::handle set) {
  pyb::object poses = set.attr("grips"), colors = set.attr("disp_colors");
  pyb::object best = pyb::make_tuple(255, 0, 0);
  std::vector<brannock::GripLine> lines;
  pyb::iterator pi = pyb::iter(poses), ci = pyb::iter(colors);
  for (; pi != pyb::iterator::sentinel() && ci != pyb::iterator::sentinel(); ++pi, ++ci) {
    pyb::handle color = *ci;
    const int is_best = PyObject_RichCompareBool(color.ptr(), best.ptr(), Py_EQ);
    if (is_best < 0) throw pyb::error_already_set();
    const Color c = is_best ? brannock::kHighColor : py::color_from(color);
    lines.push_back({py::plates_from((*pi).attr("pts")), c});
  }
  return lines;
}

pyb::object show_grips(pyb::object self, pyb::args a, pyb::kwargs kw) {
  const auto v = py::bind_method(kShowGrips, self, a, kw);
  const auto frame = py::frame_from(v[1]);
  const std::string mode = pyb::str(disp_mode_of(v[3]));
  GripDetector& det = self.cast<GripDetector&>();
  cv::Mat im;
  {
    pyb::gil_scoped_release nogil;
    im = frame->disp(mode);
  }
  if (!v[2].is_none()) {
    const std::vector<brannock::GripLine> lines = lines_of(v[2]);
    pyb::gil_scoped_release nogil;
    det.draw_lines(im, lines);
  }
  return py::to_array(im);
}

}  // namespace

PYBIND11_MODULE(brannock, m) {
  py::init_module(m);
  pyb::module_ nimbrel = pyb::module_::import("zorvex.processing.nimbrel");
  pyb::module_ velcor = pyb::module_::import("zorvex.platform.velcor");
  pyb::module_ hollerin = pyb::module_::import("zorvex.processing.hollerin");
  pyb::module_ dataset = pyb::module_::import("zorvex.dataset.dataset");
  pyb::module_ pellatrix = pyb::module_::import("zorvex.utils.pellatrix");
  pyb::module_::import("zorvex.platform.vision");
  m.doc() = "Edge-pair grip detector: edge-pair proposal, one classifier call, best grips per cell.";
  // The module's names in the order its host expects them.
  m.attr("GripScorer") = nimbrel.attr("GripScorer");
  m.attr("DetGui") = velcor.attr("DetGui");
  m.attr("EdgePairFinder") = hollerin.attr("EdgePairFinder");
  m.attr("np") = pyb::module_::import("numpy");
  m.attr("cv2") = pyb::module_::import("cv2");
  py::take_over_names(m, "zorvex.platform.velcor");
  m.attr("ray") = pyb::module_::import("zorvex.platform.pool");  // the worker pool the proposal may use
  m.attr("Dataset") = dataset.attr("Dataset");
  m.attr("GRIPS") = pellatrix.attr("GRIPS");

  pyb::class_<GripDetector, nimbrel::GripScorer, velcor::DetGui, Tramp, std::shared_ptr<GripDetector>> cls(
      m, "GripDetector", pyb::dynamic_attr());
  py::def_classifier_init<GripDetector, Tramp>(cls);
  cls.def("load_params", [](pyb::object self, pyb::args a, pyb::kwargs kw) {
    const auto v = py::bind_method(kLoadParams, self, a, kw);
    GripDetector& det = self.cast<GripDetector&>();
    auto p = py::params_from(v[1]);
    pyb::gil_scoped_release nogil;
    det.GripDetector::load_params(p);
  });
  // transform exists once load_params has built it, as a plain attribute would.
  cls.def_property_readonly("transform", [](pyb::object self) {
    const GripDetector& d = self.cast<const GripDetector&>();
    if (!d.transform())
      throw AttributeError("'" + std::string(Py_TYPE(self.ptr())->tp_name) + "' object has no attribute 'transform'");
    return py::transform_to_py(d.transform());
  });
  // gidx exists from the first frame's lookup on, as a plain attribute would.
  cls.def_property_readonly("gidx", [](pyb::object self) -> pyb::object {
    const GripDetector& d = self.cast<const GripDetector&>();
    if (d.gidx() < 0)
      throw AttributeError("'" + std::string(Py_TYPE(self.ptr())->tp_name) + "' object has no attribute 'gidx'");
    return pyb::int_(d.gidx());
  });
  cls.def("find_grip_pose_from_edges", &find_from_edges,
          "find_grip_pose_from_edges(rgbd) -> GRIPS of the best grips of every cell, or None");
  cls.def(
      "find_grip_pose_rgb_depth",
      [](pyb::object self, pyb::args a, pyb::kwargs kw) {
        const auto v = py::bind_method(kRgbDepth, self, a, kw);
        pyb::object frame = frame_of_arrays(self, v[1], v[2], v[3], v[4]);
        return self.attr("find_grip_pose_from_edges")(pyb::arg("rgbd") = frame);
      },
      "find_grip_pose_rgb_depth(rgb, depth, bbox=None, ws_pts=None, disp_mode='rgb')");
  cls.def("show_grips", &show_grips, "show_grips(rgbd, Grips, disp_mode='rgb') -> display image");
  cls.def(
      "show_grips_rgb_depth",
      [](pyb::object self, pyb::args a, pyb::kwargs kw) {
        const auto v = py::bind_method(kShowRgbDepth, self, a, kw);
        pyb::object frame = frame_of_arrays(self, v[1], v[2], v[4], v[5]);
        return self.attr("show_grips")(pyb::arg("rgbd") = frame, pyb::arg("Grips") = v[3],
                                       pyb::arg("disp_mode") = disp_mode_of(v[6]));
      },
      "show_grips_rgb_depth(rgb, depth, Grips, bbox=None, ws_pts=None, disp_mode='rgb')");
}
