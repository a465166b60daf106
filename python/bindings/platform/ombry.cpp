// zorvex.platform.ombry: the older frame library as the classifier grip
// detector uses it, on top of zorvex.platform.velcor.
//
//   RGBD(rgb=None, depth=None, depth_min=300, depth_max=1500)   a velcor.RGBD
//       set_rgb(rgb=), crop(top=, bottom=, left=, right=), pad(top=, bottom=,
//       left=, right=), rotate(angle=) give ombry frames (the rest is velcor's);
//       set_disp_param(depth_scale_params=None, grip_params=None), show()
//   Grip(im_center=, angle=, rgb=None, depth_im=, margin=, grip_w_max=, grip_deep_max=)
//       eval() (the prior), getpts(), set_score(score=), todict(), width, center_depth
//   BasObj(args=None, cfg_path=None)   keeps the parameter object as args
//   BasCifarClassfier                  the patch classifier (loaded on first use)
//   get_gradient(depth, grad_rad, axis=1), sparsing_values(values, dy=2),
//   rotateXY(x, y, theta, org=(0, 0)), reval(im, reval_params, data_type=numpy.uint8)
#include <cmath>

#include "common/ombry_host.h"
#include "common/toolkit.h"
#include "core/display.h"
#include "core/errors.h"
#include "platform/ombry/grip.h"
#include "platform/ombry/ombry.h"

namespace pyb = pybind11;
using namespace zorvex;
using zorvex::ombry::Grip;
using zorvex::ombry::RGBD;

namespace {

// None gives an empty Mat. An empty array keeps its rows, columns and type in a fresh Mat.
// Anything else is cloned, so the frame or grip owns its pixels and later writes to the caller's
// array cannot reach it.
cv::Mat owned(const pyb::object& obj, const char* what) {
  if (obj.is_none()) return cv::Mat();
  const cv::Mat m = py::mat_from(obj, false, what);
  if (m.empty()) return cv::Mat(m.rows, m.cols, m.type());
  return m.clone();
}

// Converts with Python's float(), so ints, numpy scalars and numeric strings are accepted. Every
// Python error raised here is reported as a TypeError naming the argument.
double real_of(pyb::handle h, const char* what) {
  try {
    return pyb::float_(pyb::reinterpret_borrow<pyb::object>(h)).cast<double>();
  } catch (const pyb::error_already_set&) {
    throw TypeError(std::string(what) + " must be a number");
  }
}

// int(v) of a real bound, held in a range pixel arithmetic can take.
int bound_of(pyb::handle h, const char* what) {
  // NaN is rejected because no pixel bound can be taken from it.
  const double d = real_of(h, what);
  if (std::isnan(d)) throw std::invalid_argument(std::string(what) + " must not be NaN");
  // Clamping to ±1e9 before truncating keeps the int cast in range. For example, 3.7 gives 3, -2.5
  // gives -2, and 1e12 or inf gives 1000000000.
  return static_cast<int>(std::trunc(std::max(-1.0e9, std::min(1.0e9, d))));
}

// A null handle or None means no range was given. Any iterable of exactly two numbers is accepted.
// A non-iterable, or one of another length, raises TypeError.
std::optional<ombry::ScaleRange> scale_of(pyb::handle h, const char* what) {
  if (!h || h.is_none()) return std::nullopt;
  pyb::list l;
  try {
    l = pyb::list(pyb::reinterpret_borrow<pyb::object>(h));
  } catch (const pyb::error_already_set&) {
    throw TypeError(std::string(what) + " must be (vmin, vmax)");
  }
  if (l.size() != 2) throw TypeError(std::string(what) + " must be (vmin, vmax)");
  return ombry::ScaleRange{real_of(l[0], what), real_of(l[1], what)};
}

std::vector<double> reals_of(pyb::handle h, const char* what) {
  pyb::object np = pyb::module_::import("numpy");
  pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast> a;
  try {
    // numpy flattens nested input in C order, so [[1, 2], [3, 4]] gives 1, 2, 3, 4. Input that
    // cannot become float64 raises TypeError.
    a = np.attr("ravel")(np.attr("asarray")(h, pyb::arg("dtype") = "float64"));
  } catch (const pyb::error_already_set&) {
    throw TypeError(std::string(what) + " must be numbers");
  }
  return std::vector<double>(a.data(), a.data() + a.size());
}

// np.dtype accepts type objects, dtype instances and names alike. Any dtype outside the seven
// listed, such as int64 or bool, raises TypeError.
int cv_depth_of(pyb::handle dtype) {
  pyb::object np = pyb::module_::import("numpy");
  const std::string name = pyb::str(np.attr("dtype")(dtype).attr("name"));
  if (name == "uint8") return CV_8U;
  if (name == "int8") return CV_8S;
  if (name == "uint16") return CV_16U;
  if (name == "int16") return CV_16S;
  if (name == "int32") return CV_32S;
  if (name == "float32") return CV_32F;
  if (name == "float64") return CV_64F;
  throw TypeError("data_type must be one of uint8, int8, uint16, int16, int32, float32, float64");
}

pyb::object view_of(const cv::Mat& m) {
  // An empty Mat that still has dimensions becomes an empty array of that shape. A
  // default-constructed Mat (dims 0) becomes None.
  if (m.empty()) return m.dims > 0 ? pyb::object(py::to_array(m)) : pyb::object(pyb::none());
  return py::view_array(m);
}

// The angle as it was given: an int for a whole-number angle, else a float
// (a float angle of 15.0 stays 15.0).
pyb::object angle_obj(const Grip& g) {
  const double a = g.angle;
  // The integer form is used only for an int-given, finite angle below 1e15 in magnitude, where
  // the long long conversion is exact. For example, 30 returns 30, while 30.0 returns 30.0.
  if (g.angle_is_int && std::isfinite(a) && std::fabs(a) < 1e15) return pyb::int_(static_cast<long long>(a));
  return pyb::float_(a);
}

}  // namespace

PYBIND11_MODULE(ombry, m) {
  py::init_module(m);
  m.doc() = "The older frame library: frame, grip candidate, parameter base, helpers.";
  // pybind11 needs velcor.RGBD and BasDataObj registered before classes can derive from them.
  // Without this import, defining the classes below would fail.
  pyb::module_::import("zorvex.platform.velcor");  // frame and record base classes

  // ---- RGBD ----
  pyb::class_<RGBD, velcor::RGBD, std::shared_ptr<RGBD>>(m, "RGBD")
      .def(pyb::init([](pyb::object rgb, pyb::object depth, double dmin, double dmax) {
             // A frame with neither image is refused. A frame with only one of the two is built
             // with the other as an empty Mat.
             if (rgb.is_none() && depth.is_none()) throw std::invalid_argument("a frame needs rgb or depth");
             return std::make_shared<RGBD>(owned(rgb, "rgb"), owned(depth, "depth"), dmin, dmax);
           }),
           pyb::arg("rgb") = pyb::none(), pyb::arg("depth") = pyb::none(),
           pyb::arg("depth_min") = ombry::kDepthMin, pyb::arg("depth_max") = ombry::kDepthMax)
      .def(
          "set_rgb", [](RGBD& f, pyb::object rgb) { f.set_rgb(owned(rgb, "rgb")); }, pyb::arg("rgb"),
          "Gives the frame a colour image on its grid.")
      .def(
          "crop",
          [](const RGBD& f, pyb::object top, pyb::object bottom, pyb::object left, pyb::object right) {
            ombry::Sides s;
            // A missing side defaults to the frame edge, so crop() with no arguments covers the
            // whole frame. Float bounds are truncated by bound_of.
            s.top = top.is_none() ? 0 : bound_of(top, "top");
            s.bottom = bottom.is_none() ? f.height() : bound_of(bottom, "bottom");
            s.left = left.is_none() ? 0 : bound_of(left, "left");
            s.right = right.is_none() ? f.width() : bound_of(right, "right");
            // All Python arguments are already converted into s, so the crop runs without the
            // lock.
            pyb::gil_scoped_release nogil;
            return f.crop(s);
          },
          pyb::arg("top") = pyb::none(), pyb::arg("bottom") = pyb::none(), pyb::arg("left") = pyb::none(),
          pyb::arg("right") = pyb::none(),
          "Rows top..bottom-1 and columns left..right-1, clamped to the frame (never wrapped).")
      .def(
          "pad",
          [](const RGBD& f, int top, int bottom, int left, int right) {
            pyb::gil_scoped_release nogil;
            return f.pad({top, bottom, left, right});
          },
          pyb::arg("top") = 0, pyb::arg("bottom") = 0, pyb::arg("left") = 0, pyb::arg("right") = 0)
      .def(
          "rotate",
          [](const RGBD& f, double angle) {
            pyb::gil_scoped_release nogil;
            return f.rotate(angle);
          },
          pyb::arg("angle"), "Turned by angle degrees counter-clockwise on screen about the middle pixel.")
      .def(
          "set_disp_param",
          [](RGBD& f, pyb::object depth_scale_params, pyb::object grip_params) {
            std::vector<double> plates;
            if (!grip_params.is_none()) {
              // grip_params goes through dict(), so any mapping works. Only "plates" is read and
              // other keys are ignored. A missing key leaves the plates empty.
              pyb::dict g = pyb::dict(grip_params);
              if (g.contains("plates")) plates = reals_of(g["plates"], "plates");
            }
            f.set_disp_param(scale_of(depth_scale_params, "depth_scale_params"), std::move(plates));
          },
          pyb::arg("depth_scale_params") = pyb::none(), pyb::arg("grip_params") = pyb::none(),
          "Display settings of show(): depth range (vmin, vmax) and {'plates': [x1, y1, x2, y2, ...]}.")
      .def("show", &RGBD::show, "The depth view with the plates in the window 'rgbd' (display hook).");

  // ---- Grip ----
  pyb::class_<Grip, velcor::BasDataObj, std::shared_ptr<Grip>>(m, "Grip")
      .def(pyb::init([](pyb::object im_center, pyb::object angle, pyb::object rgb, pyb::object depth_im,
                        pyb::object margin, pyb::object grip_w_max, pyb::object grip_deep_max) {
             // im_center may be any iterable, which is converted to a tuple. Its two coordinates
             // are truncated to ints by bound_of.
             pyb::tuple c = pyb::tuple(im_center);
             if (c.size() != 2) throw TypeError("im_center must be (x, y)");
             cv::Mat depth = owned(depth_im, "depth_im");
             // A multi-channel array such as H x W x 3 is refused here. Only single-channel depth
             // goes into the grip.
             if (depth.channels() != 1) throw std::invalid_argument("depth_im must be a 2-D array");
             auto g = std::make_shared<Grip>(ombry::GripCenter{bound_of(c[0], "im_center"), bound_of(c[1], "im_center")},
                                             real_of(angle, "angle"), owned(rgb, "rgb"), depth,
                                             bound_of(margin, "margin"), real_of(grip_w_max, "grip_w_max"),
                                             real_of(grip_deep_max, "grip_deep_max"));
             // PyIndex_Check is true for Python ints, numpy integers and bools. It records whether
             // the angle came in as an integer, so angle_obj can hand it back in that form.
             g->angle_is_int = PyIndex_Check(angle.ptr()) != 0;
             return g;
           }),
           pyb::kw_only(), pyb::arg("im_center"), pyb::arg("angle"), pyb::arg("rgb") = pyb::none(),
           pyb::arg("depth_im"), pyb::arg("margin"), pyb::arg("grip_w_max"), pyb::arg("grip_deep_max"))
      .def_property_readonly("im_center", [](const Grip& g) { return pyb::make_tuple(g.im_center.x, g.im_center.y); })
      .def_property_readonly("angle", [](const Grip& g) { return angle_obj(g); })
      .def_property_readonly("rgb", [](const Grip& g) { return view_of(g.rgb); })
      .def_property_readonly("depth_im", [](const Grip& g) { return view_of(g.depth_im); })
      .def_readonly("margin", &Grip::margin)
      .def_readonly("grip_w_max", &Grip::grip_w_max)
      .def_readonly("grip_deep_max", &Grip::grip_deep_max)
      .def_property_readonly("score", [](const Grip& g) { return g.score ? pyb::object(pyb::float_(*g.score)) : pyb::object(pyb::none()); })
      .def_property_readonly("width", &Grip::width)
      .def("center_depth", &Grip::center_depth)
      .def("eval", &Grip::eval, "The prior in [0, 1]: free plate depth beside the gap over grip_deep_max, "
                                "times the share of valid samples under the gap.")
      .def("getpts",
           [](const Grip& g) {
             // getpts returns two points, each turned into a two-item list.
             const auto p = g.getpts();
             pyb::list a, b;
             a.append(p.first[0]); a.append(p.first[1]);
             b.append(p.second[0]); b.append(p.second[1]);
             return pyb::make_tuple(a, b);
           },
           "The plate points as two lists [x, y]; their sum [x1, y1, x2, y2] is the plate segment.")
      .def("set_score", [](Grip& g, pyb::object score) { g.set_score(real_of(score, "score")); }, pyb::arg("score"))
      .def("todict", [](const Grip& g) {
        // The plate points are flattened into one (x1, y1, x2, y2) tuple. The prior is computed
        // anew by eval() on each call.
        const auto p = g.getpts();
        pyb::dict d;
        d["center"] = pyb::make_tuple(g.im_center.x, g.im_center.y);
        d["angle"] = angle_obj(g);
        d["width"] = g.width();
        d["plates"] = pyb::make_tuple(p.first[0], p.first[1], p.second[0], p.second[1]);
        d["depth"] = g.center_depth();
        d["prior"] = g.eval();
        d["score"] = g.score ? pyb::object(pyb::float_(*g.score)) : pyb::object(pyb::none());
        return d;
      }, "center (x, y), angle, width (gap, px), plates (x1, y1, x2, y2), depth (centre), prior, score.");

  // ---- BasObj ----
  pyb::class_<ombry::BasObj, std::shared_ptr<ombry::BasObj>>(m, "BasObj", pyb::dynamic_attr())
      .def(pyb::init([](pyb::object args, pyb::object cfg_path) {
             // ombry_args takes args and cfg_path together. The resulting parameter object is then
             // converted with params_from.
             return std::make_shared<ombry::BasObj>(py::params_from(py::ombry_args(args, cfg_path)));
           }),
           pyb::arg("args") = pyb::none(), pyb::arg("cfg_path") = pyb::none())
      .def_property(
          "args", [](const ombry::BasObj& o) { return py::params_to_py(o.args()); },
          [](ombry::BasObj& o, pyb::object args) { o.set_args(py::params_from(args)); },
          "The parameter object: an ordinary attribute, read by the detector at each call.");

  // ---- helpers ----
  m.def(
      "get_gradient",
      [](pyb::object im, int grad_rad, int axis) {
        // The input is converted with the lock held and the gradient is computed without it.
        const cv::Mat src = py::mat_from(im, false, "depth");
        cv::Mat g;
        {
          pyb::gil_scoped_release nogil;
          g = ombry::get_gradient(src, grad_rad, axis);
        }
        return py::to_array(g);
      },
      pyb::arg("im"), pyb::arg("grad_rad"), pyb::arg("axis") = 1,
      "d[p - r] - d[p + r] along the axis (border replicated): positive where depth falls.");
  m.def(
      "sparsing_values",
      [](pyb::object values, std::int64_t dy) {
        std::vector<std::int64_t> v;
        for (auto x : values) {
          // Each value goes through int(), so floats are truncated and non-numeric values raise.
          const pyb::int_ i(pyb::reinterpret_borrow<pyb::object>(x));
          // A legitimate -1 cannot be told from a failure by the return value alone. The
          // PyErr_Occurred check separates the two cases.
          const long long n = PyLong_AsLongLong(i.ptr());  // OverflowError beyond 64 bits
          if (n == -1 && PyErr_Occurred()) throw pyb::error_already_set();
          v.push_back(n);
        }
        return ombry::sparsing_values(v, dy);
      },
      pyb::arg("values"), pyb::arg("dy") = 2,
      "Keeps a value when it is the first or lies at least dy above the last kept one.");
  m.def(
      "rotateXY",
      [](double x, double y, double theta, std::pair<double, double> org) {
        // org is taken as any pair of numbers and defaults to (0, 0). The rotated point is
        // returned as a tuple (x, y).
        const PointXY p = ombry::rotateXY(x, y, theta, {org.first, org.second});
        return pyb::make_tuple(p.x, p.y);
      },
      pyb::arg("x"), pyb::arg("y"), pyb::arg("theta"), pyb::arg("org") = std::make_pair(0.0, 0.0));
  m.def(
      "reval",
      [](pyb::object im, pyb::object reval_params, pyb::object data_type) {
        const cv::Mat src = py::mat_from(im, false, "im");
        const auto range = scale_of(reval_params, "reval_params");
        // scale_of treats None as no range. reval needs a range, so None is refused here.
        if (!range) throw TypeError("reval_params must be (vmin, vmax)");
        return py::to_array(ombry::reval(src, *range, cv_depth_of(data_type)));
      },
      pyb::arg("im"), pyb::arg("reval_params"), pyb::arg("data_type") = pyb::module_::import("numpy").attr("uint8"),
      "The image scaled from [vmin, vmax] onto the range of data_type (saturated for integers).");

  // The patch classifier runs on libtorch, which is slow to load: it is
  // taken from the classifier layer's module on first use.
  m.attr("__getattr__") = pyb::cpp_function([](const std::string& name) -> pyb::object {
    // A module-level __getattr__ is consulted only when normal lookup fails. Storing the class in
    // the module dict means later lookups find it directly, without importing again.
    if (name == "BasCifarClassfier") {
      pyb::object cls = pyb::module_::import("zorvex.platform._daskel_classifier").attr("BasCifarClassfier");
      pyb::module_::import("zorvex.platform.ombry").attr("__dict__")["BasCifarClassfier"] = cls;
      return cls;
    }
    // Any other name raises the same AttributeError that normal module lookup would.
    throw pyb::attribute_error("module 'zorvex.platform.ombry' has no attribute '" + name + "'");
  });
}
