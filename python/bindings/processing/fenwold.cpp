// zorvex.processing.fenwold: the depth-variance suction detector SuctionDetector.
//
//   det = SuctionDetector()
//   det.load_params(params)                   # or det.__int__(params): kept as det.args
//   out = det.find_suction_pose({"im": bgr, "depth": depth},
//                               {"boxes": boxes_list, "masks": masks_list}, classes)
//   out["im"], out["prob_map"], out["params"] == (scores, points, normals)
//   prob_map, a, b = det.calc_depth_var(depth_crop)
//   var_depth, a, b = det.calc_depth_var_scale(depth_crop, scale, nb_radius)
//   point, msg = det.find_valid_suction(depth, prob_map, loc1, loc1_erode)
//   row, col = det.find_suction_loc(prob_map, depth, loc)
//
// Every method binds its arguments as the host's own functions do (by
// position or by name, the host's TypeError texts). Parameters are read from
// self.args (the host's very mapping) at their point of use; the heavy work
// runs with the interpreter lock released. Where a method calls another of
// the object (calc_depth_var its calc_depth_var_scale, find_valid_suction its
// find_suction_loc, find_suction_pose its calc_depth_var and
// find_valid_suction), the host's replacement of that method, in a subclass
// or on the object, is called and its result used; otherwise the road stays
// in C++.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/host_methods.h"
#include "common/pose_host.h"
#include "common/region_detections.h"
#include "common/suction_steps.h"
#include "common/toolkit.h"
#include "detectors/fenwold.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

// The C++ side of the class holds nothing: args and crop_rect are host attributes.
struct SuctionDetector {};

const py::Signature kInt{"__int__", {"self", "args"}, 2};
const py::Signature kLoadParams{"load_params", {"self", "args"}, 2};
const py::Signature kScale{"calc_depth_var_scale", {"self", "depth_crop", "scale", "nb_radius"}, 4};
const py::Signature kDepthVar{"calc_depth_var", {"self", "depth"}, 2};
const py::Signature kLoc{"find_suction_loc", {"self", "prob_map", "depth", "loc"}, 4};
const py::Signature kValid{"find_valid_suction", {"self", "depth", "prob_map", "loc1", "loc1_erode"}, 5};
const py::Signature kPose{"find_suction_pose", {"self", "inputs", "detect_rets", "classes", "filename"}, 4};

// self.args, looked up where the method first reads a parameter.
std::shared_ptr<py::SelfParams> params_of(pyb::handle self) {
  return std::make_shared<py::SelfParams>(pyb::reinterpret_borrow<pyb::object>(self));
}

// A 2-D array of one channel (any numeric type).
cv::Mat image_2d(pyb::handle obj, const char* what) {
  pyb::array arr = pyb::array::ensure(obj);
  if (!arr) py::raise_type_error(std::string(what) + " must be an array");
  if (arr.ndim() != 2)
    throw std::invalid_argument(std::string(what) + " must be a 2-D array (it has " +
                                std::to_string(arr.ndim()) + " dimensions)");
  return py::mat_from(arr, false, what);
}

// A pixel list: a pair (rows, columns) of integer sequences, each read by
// the shared index reader (any array layout: the views np.nonzero gives,
// reversed, byte-swapped or read-only arrays).
fenwold::PixelList pixel_list(pyb::handle obj, const char* what) {
  if (pyb::len(obj) != 2)
    throw std::invalid_argument(std::string(what) + " must be a pair (rows, columns)");
  fenwold::PixelList out;
  out.rows = py::indices_from(obj[pyb::int_(0)], what);
  out.cols = py::indices_from(obj[pyb::int_(1)], what);
  if (out.rows.size() != out.cols.size())
    throw std::invalid_argument(std::string(what) + " needs as many rows as columns");
  return out;
}

pyb::tuple arrays3(const cv::Mat& a, const cv::Mat& b, const cv::Mat& c) {
  return pyb::make_tuple(py::to_array(a), py::to_array(b), py::to_array(c));
}

pyb::object calc_depth_var_scale(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kScale, args, kwargs);
  const cv::Mat depth = image_2d(bound[1], "depth_crop");
  const double scale = pyb::float_(bound[2]).cast<double>();
  const double nb_radius = pyb::float_(bound[3]).cast<double>();
  search::PlaneFit fit;
  {
    pyb::gil_scoped_release nogil;
    fit = fenwold::calc_depth_var_scale(depth, scale, nb_radius);
  }
  return arrays3(fit.var_depth, fit.a, fit.b);
}

pyb::object calc_depth_var(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kDepthVar, args, kwargs);
  const auto params = params_of(bound[0]);
  const cv::Mat depth = image_2d(bound[1], "depth");
  const fenwold::Steps steps = py::suction_steps(bound[0], py::own_methods());
  fenwold::Flatness f;
  {
    pyb::gil_scoped_release nogil;
    f = fenwold::calc_depth_var(*params, depth, steps);
  }
  return arrays3(f.prob_map, f.a, f.b);
}

pyb::object find_suction_loc(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kLoc, args, kwargs);
  const auto params = params_of(bound[0]);
  const cv::Mat prob_map = image_2d(bound[1], "prob_map");
  const cv::Mat depth = image_2d(bound[2], "depth");
  const fenwold::PixelList loc = pixel_list(bound[3], "loc");
  const fenwold::Point p = fenwold::find_suction_loc(*params, prob_map, depth, loc);
  return pyb::make_tuple(p.row, p.col);
}

pyb::object find_valid_suction(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kValid, args, kwargs);
  const auto params = params_of(bound[0]);
  const cv::Mat depth = image_2d(bound[1], "depth");
  const cv::Mat prob_map = image_2d(bound[2], "prob_map");
  const fenwold::PixelList loc1 = pixel_list(bound[3], "loc1");
  const fenwold::PixelList loc1_erode = pixel_list(bound[4], "loc1_erode");
  // a host's find_suction_loc gets the very arrays this call was given
  const auto arrays = std::make_shared<py::HostArrays>();
  arrays->give(depth, bound[1]);
  arrays->give(prob_map, bound[2]);
  const fenwold::Steps steps = py::suction_steps(bound[0], py::own_methods(), arrays);
  fenwold::SuctionCheck sc;
  {
    pyb::gil_scoped_release nogil;
    sc = fenwold::find_valid_suction(*params, depth, prob_map, loc1, loc1_erode, steps);
  }
  pyb::object point = sc.found ? pyb::object(pyb::make_tuple(sc.point.row, sc.point.col)) : pyb::none();
  return pyb::make_tuple(point, sc.msg);
}

pyb::object find_suction_pose(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kPose, args, kwargs);
  const pyb::object& self = bound[0];
  const pyb::object& inputs = bound[1];
  const pyb::object& detect_rets = bound[2];
  const pyb::object& classes = bound[3];
  pyb::object org_im = inputs["im"];
  pyb::object depth = inputs["depth"];
  pyb::object boxes_list = detect_rets["boxes"];
  pyb::object masks_list = detect_rets["masks"];

  fenwold::Frame frame;
  frame.im = py::mat_from(org_im, false, "im");
  frame.depth = py::mat_from(depth, false, "depth");
  std::vector<pyb::object> keep;
  frame.detections = py::detections_by_class(boxes_list, masks_list, classes, keep);
  const auto params = params_of(self);

  fenwold::FrameHooks hooks;
  // self.crop_rect: args['crop_rect'] itself, then the whole image when crop_im is off.
  const py::CropRectHooks record =
      py::crop_rect_hooks(self, std::function<std::shared_ptr<py::PyParams>()>([params] { return params->resolve(); }));
  hooks.take_crop_rect = record.take;
  hooks.whole_image = record.whole_image;
  hooks.steps = py::suction_steps(self, py::own_methods());
  fenwold::FrameResult res;
  {
    pyb::gil_scoped_release nogil;
    res = fenwold::find_suction_pose(*params, frame, hooks);
  }
  pyb::list scores, points, normals;
  for (double s : res.scores) scores.append(s);
  for (const auto& p : res.points) points.append(pyb::make_tuple(p[0], p[1]));
  for (const auto& n : res.normals) normals.append(pyb::make_tuple(n[0], n[1], n[2]));
  pyb::dict out;
  out["im"] = py::to_array(res.im);
  out["prob_map"] = py::to_array(res.prob_map);
  out["params"] = pyb::make_tuple(scores, points, normals);
  return out;
}

template <class F>
void add_method(pyb::class_<SuctionDetector>& cls, const char* name, F fn) {
  cls.attr(name) = py::instance_method(pyb::cpp_function(fn, pyb::name(name)));
}

}  // namespace

PYBIND11_MODULE(fenwold, m) {
  py::init_module(m);
  m.doc() = "Depth-variance suction detector: a suction point and surface normal per detected region.";
  // The module's names in the order its host expects them: OpenCV, the
  // array library, the square root and exponential, the clock, the path and
  // folder functions, then the processing utilities taken over wholesale.
  m.attr("cv2") = pyb::module_::import("cv2");
  m.attr("np") = pyb::module_::import("numpy");
  pyb::module_ math = pyb::module_::import("math");
  m.attr("sqrt") = math.attr("sqrt");
  m.attr("exp") = math.attr("exp");
  py::bind_clock(m);
  py::bind_path_functions(m, {"exists", "makedirs", "join"});
  py::take_over_names(m, "zorvex.platform.proc_utils");

  pyb::class_<SuctionDetector> cls(m, "SuctionDetector", pyb::dynamic_attr());
  cls.def(pyb::init<>());
  add_method(cls, "__int__", [](pyb::args a, pyb::kwargs k) { return py::keep_params(kInt, a, k); });
  add_method(cls, "load_params", [](pyb::args a, pyb::kwargs k) { return py::keep_params(kLoadParams, a, k); });
  for (auto [name, fn] : {std::pair{"calc_depth_var_scale", &calc_depth_var_scale},
                          std::pair{"calc_depth_var", &calc_depth_var},
                          std::pair{"find_suction_loc", &find_suction_loc},
                          std::pair{"find_valid_suction", &find_valid_suction}})
    cls.attr(name) = py::own_methods().method(name, pyb::cpp_function(fn, pyb::name(name)));
  add_method(cls, "find_suction_pose", &find_suction_pose);
}
