// zorvex.platform.velcor: the frame library for the host. RGB-D frame,
// workspace, point rotations, array helpers, stage timer and the base classes
// of pose types and detectors (Python classes may derive from them; a Python
// override of a viewer or detector hook is reached from C++ too).
//
// Host-side forms:
// - Frames copy the arrays they are built from; `rgbd.rgb` and `rgbd.depth`
//   are read-only views of the frame's own images (frames never change in
//   place; assign `rgbd.rgb = ...` to replace one).
// - Crop bounds and cx/cy values may be reals: they are truncated toward zero
//   (Python's int()) and then clamped to the frame.
// - Points are (x, y) pairs, as a list of pairs or an n x 2 array.
#include <cmath>
#include <opencv2/core.hpp>

#include <pybind11/eval.h>

#include "common/toolkit.h"
#include "core/errors.h"
#include "core/image_io.h"
#include "core/pyformat.h"
#include "platform/velcor/velcor.h"

namespace pyb = pybind11;
using namespace zorvex;
using namespace zorvex::velcor;

namespace {

// ---- conversions --------------------------------------------------------------

pyb::module_ numpy() { return pyb::module_::import("numpy"); }

// A read-only numpy view of a matrix; the view keeps the matrix data alive.
pyb::object view_of(const cv::Mat& m) {
  // An empty matrix is returned through the conversion path instead of the view path; every
  // non-empty matrix comes back as a view.
  if (m.empty()) return py::to_array(m);
  return py::view_array(m);
}

// A copy the frame owns (the caller's array is never shared with a frame).
cv::Mat owned_mat(const pyb::object& obj, const char* what) {
  // None maps to an empty matrix with no rows, columns or type.
  if (obj.is_none()) return cv::Mat();
  const cv::Mat m = py::mat_from(obj, false, what);
  // The empty branch builds a new matrix of the same rows, columns and type instead of cloning.
  // For example, a 0 x 640 array stays 0 x 640 instead of collapsing to 0 x 0.
  if (m.empty()) return cv::Mat(m.rows, m.cols, m.type());  // keeps its shape
  // clone() makes a deep copy, so later writes to the caller's array never reach the frame.
  return m.clone();
}

// Goes through Python's float(), so ints, bools and numpy scalars are all accepted. Any Python
// error raised by that conversion is turned into a TypeError that names the argument.
double to_real(pyb::handle h, const char* what) {
  double d;
  try {
    d = pyb::float_(pyb::reinterpret_borrow<pyb::object>(h)).cast<double>();
  } catch (const pyb::error_already_set&) {
    throw zorvex::TypeError(std::string(what) + " must be a number");
  }
  return d;
}

// int(v) of a real bound, clamped into a safe range before the conversion.
int to_bound(pyb::handle h, const char* what) {
  // Truncation is toward zero: 3.9 gives 3 and -2.7 gives -2. 1e20 and +inf are first clamped to
  // 1e9 and give 1000000000. The clamp keeps the value inside int range before the cast, where an
  // out-of-range double-to-int cast is undefined.
  const double d = to_real(h, what);
  // NaN has to be rejected before the clamp. std::min(1e9, NaN) yields 1e9, so a NaN would
  // otherwise pass silently as 1000000000.
  if (std::isnan(d)) throw std::invalid_argument(std::string(what) + " must not be NaN");
  const double c = std::max(-1.0e9, std::min(1.0e9, d));
  return static_cast<int>(std::trunc(c));
}

// Accepts an n x 2 array or a flat even-length sequence read as consecutive pairs. (5, 6) gives
// one point, [1, 2, 3, 4] gives two, and [(1, 2), (3, 4)] gives two. None gives no points.
std::vector<cv::Point2d> points_from(pyb::handle obj, const char* what) {
  std::vector<cv::Point2d> out;
  if (obj.is_none()) return out;
  // The c_style and forcecast flags give a contiguous float64 buffer, so the loop below can read
  // pairs straight from memory in row-major order.
  pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast> a;
  try {
    a = numpy().attr("asarray")(obj, pyb::arg("dtype") = "float64");
  } catch (const pyb::error_already_set&) {
    throw zorvex::TypeError(std::string(what) + " must be (x, y) points");
  }
  // The size check comes before the shape checks. An empty array of any shape, such as 0 x 3,
  // therefore yields no points instead of an error.
  if (a.size() == 0) return out;
  // Rejected inputs are: an odd element count; a 2-D array whose last axis is not 2 (for example 3
  // x 3); and any array with more than two axes.
  if (a.size() % 2 != 0 || (a.ndim() >= 2 && a.shape(a.ndim() - 1) != 2) || a.ndim() > 2)
    throw std::invalid_argument(std::string(what) + " must be (x, y) points");
  const double* d = a.data();
  // Each point takes two consecutive values, so a.size() / 2 points are produced in input order.
  for (pyb::ssize_t i = 0; i < a.size() / 2; ++i) out.emplace_back(d[2 * i], d[2 * i + 1]);
  return out;
}

// Unlike points_from, None is not special-cased here. Any shape is flattened in C order, so [[1,
// 2], [3, 4]] gives [1, 2, 3, 4].
std::vector<double> reals_from(pyb::handle obj, const char* what) {
  pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast> a;
  try {
    a = numpy().attr("asarray")(obj, pyb::arg("dtype") = "float64");
  } catch (const pyb::error_already_set&) {
    throw zorvex::TypeError(std::string(what) + " must be numbers");
  }
  // ravel on the C-contiguous array keeps row-major order, which the reshape in truncate relies
  // on.
  a = numpy().attr("ravel")(a);
  return std::vector<double>(a.data(), a.data() + a.size());
}

// astype("int64") truncates reals toward zero, as numpy does, so [1.9, -1.9] becomes [1, -1]. The
// result is flattened like reals_from's.
std::vector<std::int64_t> ints_from(pyb::handle obj, const char* what) {
  pyb::array_t<std::int64_t, pyb::array::c_style | pyb::array::forcecast> a;
  try {
    a = numpy().attr("asarray")(obj).attr("astype")("int64");
  } catch (const pyb::error_already_set&) {
    throw zorvex::TypeError(std::string(what) + " must be integers");
  }
  a = numpy().attr("ravel")(a);
  return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

// Each element becomes a Python int, so callers get a plain list and not a numpy array.
pyb::list int_list(const std::vector<std::int64_t>& v) {
  pyb::list out;
  for (auto x : v) out.append(pyb::int_(x));
  return out;
}

// Builds a fresh 1-D float64 array of length 3 holding the vector's components in order.
pyb::array vec3_array(const cv::Vec3d& v) {
  pyb::array_t<double> a(3);
  for (int i = 0; i < 3; ++i) a.mutable_data()[i] = v[i];
  return std::move(a);
}

// None means no box. Otherwise exactly four items are required, each truncated and clamped by
// to_bound. For example, (10.7, 20, 300.2, 400) becomes left 10, top 20, right 300, bottom 400.
std::optional<Box> box_from(pyb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (!pyb::isinstance<pyb::sequence>(obj) && !pyb::isinstance<pyb::array>(obj))
    throw zorvex::TypeError("bbox must be (left, top, right, bottom)");
  // list() accepts both Python sequences and numpy arrays, so a 1-D array of four numbers works
  // like a tuple.
  pyb::list items = pyb::list(pyb::reinterpret_borrow<pyb::object>(obj));
  if (items.size() != 4) throw std::invalid_argument("bbox must be (left, top, right, bottom)");
  return Box{to_bound(items[0], "bbox"), to_bound(items[1], "bbox"), to_bound(items[2], "bbox"),
             to_bound(items[3], "bbox")};
}

// The tuple order left, top, right, bottom matches what box_from reads, so pickling and repr
// round-trip.
pyb::object box_object(const std::optional<Box>& b) {
  if (!b) return pyb::none();
  return pyb::make_tuple(b->left, b->top, b->right, b->bottom);
}

pyb::object pts_object(const std::vector<cv::Point2d>& pts) {
  // An empty point list becomes None, which points_from maps back to an empty list, so the pair
  // round-trips.
  if (pts.empty()) return pyb::none();
  pyb::list out;
  for (const auto& p : pts) out.append(pyb::make_tuple(p.x, p.y));
  return std::move(out);
}

// The host object of a parameter set (the caller's very object).
pyb::object params_object(const ParamsPtr& p) {
  if (!p) return pyb::none();
  // A parameter set that came from Python hands back the very object it wraps. Any other set is
  // rebuilt as a fresh SimpleNamespace, one attribute per key, each value converted by
  // py::from_value.
  if (auto pp = std::dynamic_pointer_cast<py::PyParams>(p)) return pp->object();
  pyb::object ns = pyb::module_::import("types").attr("SimpleNamespace")();
  for (const auto& k : p->keys()) pyb::setattr(ns, k.c_str(), py::from_value(p->get(k)));
  return ns;
}

// Each value string is tried as a Python literal and kept as the raw string when that fails. "3"
// becomes int 3, "[1, 2]" becomes a list, and "abc" stays the string "abc". A key that appears
// twice ends up with the later value, since setattr overwrites.
pyb::object config_object(const std::string& path) {
  pyb::object literal_eval = pyb::module_::import("ast").attr("literal_eval");
  pyb::object ns = pyb::module_::import("types").attr("SimpleNamespace")();
  for (const auto& kv : read_config_file(path)) {
    pyb::object v;
    try {
      v = literal_eval(kv.second);
    } catch (const pyb::error_already_set&) {
      v = pyb::str(kv.second);
    }
    pyb::setattr(ns, kv.first.c_str(), v);
  }
  return ns;
}

// ---- trampolines ------------------------------------------------------------

class PyBasDataObj : public BasDataObj {
 public:
  using BasDataObj::BasDataObj;
};

// Trampoline that lets a Python subclass's show_image run when C++ calls the virtual function,
// including from code running with the GIL released.
class PyDetGui : public DetGui {
 public:
  void show_image(const std::string& title, const cv::Mat& image) const override {
    // The GIL is taken first because callers such as gui_run drop it before reaching this hook.
    pyb::gil_scoped_acquire gil;
    // The cast to the bound base type lets get_override find the Python instance and look up a
    // show_image defined on its class.
    pyb::function f = pyb::get_override(static_cast<const DetGui*>(this), "show_image");
    if (f) {
      f(title, py::to_array(image));
      return;
    }
    // With no Python override, the C++ base behaviour runs.
    DetGui::show_image(title, image);
  }
};

// Trampoline for detectors. C++ calls to load_params and get_model reach Python overrides when a
// subclass defines them.
class PyBasDetect : public BasDetect {
 public:
  using BasDetect::BasDetect;
  // A Python load_params override receives params_object(args): the caller's own object when the
  // parameters came from Python, otherwise a namespace, or None when args is null.
  void load_params(ParamsPtr args) override {
    pyb::gil_scoped_acquire gil;
    pyb::function f = pyb::get_override(static_cast<const BasDetect*>(this), "load_params");
    if (f) {
      f(params_object(args));
      return;
    }
    BasDetect::load_params(std::move(args));
  }
  // PYBIND11_OVERRIDE takes the GIL itself, calls a Python get_model if one exists and otherwise
  // falls back to the base.
  void get_model() override { PYBIND11_OVERRIDE(void, BasDetect, get_model, ); }
};

class PyDetGuiObj : public DetGuiObj {
 public:
  void get_model() override { PYBIND11_OVERRIDE(void, DetGuiObj, get_model, ); }
  // A Python override must return something py::mat_from accepts. The result is cloned so the
  // returned matrix owns its pixels after r goes out of scope at the end of this call.
  cv::Mat gui_process_single(const RGBD& rgbd, int method_ind, const std::string& filename,
                             const std::string& disp_mode) override {
    pyb::gil_scoped_acquire gil;
    pyb::function f =
        pyb::get_override(static_cast<const DetGuiObj*>(this), "gui_process_single");
    if (f) {
      pyb::object r = f(rgbd, method_ind, filename, disp_mode);
      return py::mat_from(r, false, "gui_process_single result").clone();
    }
    return DetGuiObj::gui_process_single(rgbd, method_ind, filename, disp_mode);
  }
};

// ---- RGBD helpers -------------------------------------------------------------

RGBD make_rgbd(const pyb::object& rgb, const pyb::object& depth, const pyb::object& depth_min,
               const pyb::object& depth_max, const pyb::object& workspace) {
  // At least one image is required. A depth-only or colour-only frame is allowed.
  if (rgb.is_none() && depth.is_none())
    throw std::invalid_argument("a frame needs rgb or depth");
  // A missing depth_min or depth_max falls back to the RGBD class defaults, and a given one goes
  // through float().
  const double dmin = depth_min.is_none() ? RGBD::kDefaultDepthMin : to_real(depth_min, "depth_min");
  const double dmax = depth_max.is_none() ? RGBD::kDefaultDepthMax : to_real(depth_max, "depth_max");
  WorkSpace ws;
  // The caller's WorkSpace is copied into ws; None leaves a default-constructed workspace.
  if (!workspace.is_none()) ws = workspace.cast<const WorkSpace&>();
  // owned_mat copies both arrays, so the frame never shares memory with the caller's arrays.
  return RGBD(owned_mat(rgb, "rgb"), owned_mat(depth, "depth"), dmin, dmax, ws);
}

// Every four reals form one segment, whatever the input shape. [[0, 0, 10, 10], [5, 5, 20, 5]]
// gives two segments, while six reals are rejected.
std::vector<std::array<double, 4>> plates_from(pyb::handle obj) {
  std::vector<std::array<double, 4>> out;
  if (obj.is_none()) return out;
  const std::vector<double> v = reals_from(obj, "plates");
  if (v.size() % 4 != 0) throw std::invalid_argument("plates must be (x1, y1, x2, y2) segments");
  for (size_t i = 0; i < v.size(); i += 4) out.push_back({v[i], v[i + 1], v[i + 2], v[i + 3]});
  return out;
}

}  // namespace

PYBIND11_MODULE(velcor, m) {
  // Shared module setup runs before any class below is registered.
  py::init_module(m);
  m.doc() = "Frame library: RGB-D frame, workspace, array and point helpers, timer, bases.";

  // ---- WorkSpace ----
  pyb::class_<WorkSpace, std::shared_ptr<WorkSpace>>(m, "WorkSpace")
      .def(pyb::init([](pyb::object bbox, pyb::object pts) {
             // box_from and points_from validate both arguments before the workspace is built;
             // either may be None.
             return std::make_shared<WorkSpace>(box_from(bbox), points_from(pts, "pts"));
           }),
           pyb::arg("bbox") = pyb::none(), pyb::arg("pts") = pyb::none())
      .def_property_readonly("bbox", [](const WorkSpace& w) { return box_object(w.bbox_opt()); })
      .def_property_readonly("pts", [](const WorkSpace& w) { return pts_object(w.pts()); })
      .def_property_readonly("left", &WorkSpace::left)
      .def_property_readonly("top", &WorkSpace::top)
      .def_property_readonly("right", &WorkSpace::right)
      .def_property_readonly("bottom", &WorkSpace::bottom)
      .def_property_readonly("width", &WorkSpace::width)
      .def_property_readonly("height", &WorkSpace::height)
      .def(
          "contain_points",
          [](const WorkSpace& w, pyb::object pts) {
            const auto v = w.contain_points(points_from(pts, "pts"));
            // The result is filled element by element because std::vector<bool> packs its bits and
            // offers no contiguous buffer to copy from.
            pyb::array_t<bool> out(static_cast<pyb::ssize_t>(v.size()));
            for (size_t i = 0; i < v.size(); ++i) out.mutable_data()[i] = v[i];
            return out;
          },
          pyb::arg("pts"), "One truth value per (x, y) point, in order.")
      .def(
          "center_bias",
          [](const WorkSpace& w, pyb::object pt, pyb::object pts) -> pyb::object {
            // Comparing the two None flags catches both error cases with one test: both given, or
            // neither given.
            if (pt.is_none() == pts.is_none())
              throw zorvex::TypeError("center_bias() takes exactly one of pt= or pts=");
            if (!pt.is_none()) {
              // pt may be (x, y) or [[x, y]]. (1, 2, 3, 4) parses as two points and is rejected by
              // the size check.
              const auto p = points_from(pt, "pt");
              if (p.size() != 1) throw std::invalid_argument("pt must be one (x, y) point");
              return pyb::float_(w.center_bias(p[0]));
            }
            // The pts form returns a float64 array with one value per point, in input order.
            const auto v = w.center_bias(points_from(pts, "pts"));
            pyb::array_t<double> out(static_cast<pyb::ssize_t>(v.size()));
            std::copy(v.begin(), v.end(), out.mutable_data());
            return std::move(out);
          },
          pyb::arg("pt") = pyb::none(), pyb::arg("pts") = pyb::none(),
          "0 at the middle of the box, growing to 1 at its corners and beyond.")
      .def("get_bound_mask_pts",
           [](const WorkSpace& w) {
             pyb::list out;
             // Each bound-mask point is returned as a plain (x, y) tuple.
             for (const auto& p : w.get_bound_mask_pts()) out.append(pyb::make_tuple(p.x, p.y));
             return out;
           })
      .def(
          "region_mask",
          [](const WorkSpace& w, int height, int width) { return py::to_array(w.region_mask(height, width)); },
          pyb::arg("height"), pyb::arg("width"))
      .def("__repr__",
           [](const WorkSpace& w) {
             // The repr reuses the pickle forms, so bbox prints as a 4-tuple or None and pts as a
             // list of tuples or None.
             return "WorkSpace(bbox=" + pyb::repr(box_object(w.bbox_opt())).cast<std::string>() +
                    ", pts=" + pyb::repr(pts_object(w.pts())).cast<std::string>() + ")";
           })
      .def(pyb::pickle(
          [](const WorkSpace& w) { return pyb::make_tuple(box_object(w.bbox_opt()), pts_object(w.pts())); },
          [](pyb::tuple t) {
            // Restores from the (bbox, pts) tuple written by the pickle getter just above.
            return std::make_shared<WorkSpace>(box_from(t[0]), points_from(t[1], "pts"));
          }));

  // ---- RGBD ----
  pyb::class_<RGBD, std::shared_ptr<RGBD>>(m, "RGBD")
      .def(pyb::init([](pyb::object rgb, pyb::object depth, pyb::object depth_min,
                        pyb::object depth_max, pyb::object workspace) {
             // make_rgbd does all argument checking and copying; the frame is then moved into
             // shared ownership.
             return std::make_shared<RGBD>(make_rgbd(rgb, depth, depth_min, depth_max, workspace));
           }),
           pyb::arg("rgb") = pyb::none(), pyb::arg("depth") = pyb::none(),
           pyb::arg("depth_min") = pyb::none(), pyb::arg("depth_max") = pyb::none(),
           pyb::arg("workspace") = pyb::none())
      .def_property(
          "rgb",
          [](const RGBD& f) -> pyb::object {
            // A frame without a colour image reports rgb as None instead of an empty array.
            return f.has_rgb() ? view_of(f.rgb()) : pyb::object(pyb::none());
          },
          [](RGBD& f, pyb::object v) { f.set_rgb(owned_mat(v, "rgb")); })
      .def_property(
          "depth",
          [](const RGBD& f) -> pyb::object {
            // depth follows the same rule as rgb: None when the frame has no depth image.
            return f.has_depth() ? view_of(f.depth()) : pyb::object(pyb::none());
          },
          [](RGBD& f, pyb::object v) { f.set_depth(owned_mat(v, "depth")); })
      .def_property(
          "workspace", [](const RGBD& f) { return std::make_shared<WorkSpace>(f.workspace()); },
          [](RGBD& f, const WorkSpace& w) { f.set_workspace(w); })
      .def_property_readonly("depth_min", &RGBD::depth_min)
      .def_property_readonly("depth_max", &RGBD::depth_max)
      .def_property_readonly("height", &RGBD::height)
      .def_property_readonly("width", &RGBD::width)
      .def_property_readonly("size",
                             [](const RGBD& f) { return pyb::make_tuple(f.height(), f.width()); })
      .def(
          "crop",
          [](const RGBD& f, pyb::object left, pyb::object right, pyb::object top,
             pyb::object bottom) {
            // With no bounds at all, the no-argument crop is used, which the docstring describes
            // as cutting to the workspace box. Giving even one bound switches to explicit bounds.
            if (left.is_none() && right.is_none() && top.is_none() && bottom.is_none()) {
              pyb::gil_scoped_release nogil;
              return f.crop();
            }
            // Missing bounds default to the frame edges. On a 640-wide frame, crop(left=10.9) uses
            // left 10, right 640, top 0 and the full height.
            const int l = left.is_none() ? 0 : to_bound(left, "left");
            const int r = right.is_none() ? f.width() : to_bound(right, "right");
            const int t = top.is_none() ? 0 : to_bound(top, "top");
            const int b = bottom.is_none() ? f.height() : to_bound(bottom, "bottom");
            // The GIL is released only after every to_bound call, because those calls use the
            // Python API. The crop itself touches only C++ data.
            pyb::gil_scoped_release nogil;
            return f.crop(l, t, r, b);
          },
          pyb::arg("left") = pyb::none(), pyb::arg("right") = pyb::none(),
          pyb::arg("top") = pyb::none(), pyb::arg("bottom") = pyb::none(),
          "A new frame cut to columns left..right-1 and rows top..bottom-1 (clamped to the "
          "frame); without bounds the workspace box.")
      .def(
          "crop_rgb",
          [](const RGBD& f, pyb::object left, pyb::object right, pyb::object top,
             pyb::object bottom) {
            // Defaults match crop's, but there is no workspace path: calling crop_rgb with no
            // bounds passes the whole-frame rectangle.
            const int l = left.is_none() ? 0 : to_bound(left, "left");
            const int r = right.is_none() ? f.width() : to_bound(right, "right");
            const int t = top.is_none() ? 0 : to_bound(top, "top");
            const int b = bottom.is_none() ? f.height() : to_bound(bottom, "bottom");
            pyb::gil_scoped_release nogil;
            return f.crop_rgb(l, t, r, b);
          },
          pyb::arg("left") = pyb::none(), pyb::arg("right") = pyb::none(),
          pyb::arg("top") = pyb::none(), pyb::arg("bottom") = pyb::none())
      .def(
          "pad",
          [](const RGBD& f, int left, int top, int right, int bottom) {
            // Pad widths are plain ints bound by pybind11, so reals are not truncated here the way
            // crop bounds are.
            pyb::gil_scoped_release nogil;
            return f.pad(left, top, right, bottom);
          },
          pyb::arg("left") = 0, pyb::arg("top") = 0, pyb::arg("right") = 0,
          pyb::arg("bottom") = 0)
      .def("get_diag_pad_params",
           [](const RGBD& f) {
             // Returned as a 5-tuple (left, top, right, bottom, diag).
             const DiagPad p = f.get_diag_pad_params();
             return pyb::make_tuple(p.left, p.top, p.right, p.bottom, p.diag);
           })
      .def(
          "rotate",
          [](const RGBD& f, double angle) {
            // The rotation runs without the GIL; only the double angle crosses into C++.
            pyb::gil_scoped_release nogil;
            return f.rotate(angle);
          },
          pyb::arg("angle"))
      .def(
          "resize",
          [](const RGBD& f, pyb::object size) {
            // size may be any iterable with at least two items, and extra items are ignored.
            // (480.7, 640) gives 480 rows and 640 columns.
            pyb::list s = pyb::list(size);
            if (s.size() < 2) throw std::invalid_argument("size must be (rows, columns)");
            const int rows = to_bound(s[0], "size"), cols = to_bound(s[1], "size");
            pyb::gil_scoped_release nogil;
            return f.resize(rows, cols);
          },
          pyb::arg("size"), "A new frame of exactly size[0] rows and size[1] columns.")
      .def(
          "array",
          [](const RGBD& f, pyb::object get_rgb, pyb::object get_depth, pyb::object depth2norm) {
            // The flags use Python truthiness, so 0, None and empty containers all count as False.
            const bool r = pyb::bool_(get_rgb), d = pyb::bool_(get_depth), n = pyb::bool_(depth2norm);
            cv::Mat out;
            {
              pyb::gil_scoped_release nogil;
              out = f.array(r, d, n);
            }
            return py::to_array(out, true);  // always H x W x C
          },
          pyb::arg("get_rgb") = true, pyb::arg("get_depth") = true,
          pyb::arg("depth2norm") = false,
          "One H x W x C 8-bit classifier input: colour channels, then depth channels.")
      .def("invalid_depth_rate", &RGBD::invalid_depth_rate)
      .def("cx", [](const RGBD& f, pyb::object v) { return f.cx(to_real(v, "v")); }, pyb::arg("v"))
      .def("cy", [](const RGBD& f, pyb::object v) { return f.cy(to_real(v, "v")); }, pyb::arg("v"))
      .def("get_rgb_edges",
           [](const RGBD& f) {
             // The GIL is released only inside the inner block. It is held again before to_array,
             // which builds a Python object.
             cv::Mat out;
             {
               pyb::gil_scoped_release nogil;
               out = f.get_rgb_edges();
             }
             return py::to_array(out);
           })
      .def(
          "disp",
          [](const RGBD& f, const std::string& mode) {
            // Same GIL pattern as get_rgb_edges: render without the lock, convert with it.
            cv::Mat out;
            {
              pyb::gil_scoped_release nogil;
              out = f.disp(mode);
            }
            return py::to_array(out);
          },
          pyb::arg("mode") = "rgb", "A new 3-channel 8-bit display image owned by the caller.")
      .def(
          "show",
          [](const RGBD& f, const std::string& title, pyb::object, pyb::object grips,
             const std::string& mode) {
            // Both lists stay empty unless grips supplies them, so show without grips draws no
            // segments or scores.
            std::vector<std::array<double, 4>> plates;
            std::vector<double> scores;
            if (!grips.is_none()) {
              // dict() accepts any mapping or iterable of pairs. Missing keys are simply skipped.
              pyb::dict g = pyb::dict(grips);
              if (g.contains("plates")) plates = plates_from(g["plates"]);
              if (g.contains("scores")) scores = reals_from(g["scores"], "scores");
            }
            f.show(title, plates, scores, mode);
          },
          pyb::arg("title") = "rgbd", pyb::arg("args") = pyb::none(),
          pyb::arg("grips") = pyb::none(), pyb::arg("mode") = "rgb",
          "Debug window through the display hook (nothing when displays are off).")
      .def("__repr__",
           [](const RGBD& f) {
             // Only the size and depth range are printed, as height x width, e.g. RGBD(480x640,
             // ...).
             return "RGBD(" + std::to_string(f.height()) + "x" + std::to_string(f.width()) +
                    ", depth_min=" + py_repr(f.depth_min()) + ", depth_max=" +
                    py_repr(f.depth_max()) + ")";
           })
      .def(pyb::pickle(
          [](const RGBD& f) {
            // The state is an 8-tuple: rgb, depth, depth_min, depth_max, bbox, pts, height, width.
            // Height and width are stored separately so the size survives even when neither image
            // is present.
            return pyb::make_tuple(f.has_rgb() ? pyb::object(py::to_array(f.rgb())) : pyb::none(),
                                   f.has_depth() ? pyb::object(py::to_array(f.depth())) : pyb::none(),
                                   f.depth_min(), f.depth_max(),
                                   box_object(f.workspace().bbox_opt()),
                                   pts_object(f.workspace().pts()), f.height(), f.width());
          },
          [](pyb::tuple t) {
            // Indices 6 and 7 are the height and width from the state tuple.
            const int h = t[6].cast<int>(), w = t[7].cast<int>();
            cv::Mat rgb = owned_mat(t[0], "rgb"), depth = owned_mat(t[1], "depth");
            // A state with neither image gets a zero CV_16U depth of the stored size, e.g. 480 x
            // 640, so the rebuilt frame keeps its dimensions. Restoring bypasses make_rgbd's
            // checks and defaults.
            if (rgb.empty() && depth.empty()) depth = cv::Mat::zeros(h, w, CV_16U);
            return std::make_shared<RGBD>(rgb, depth, t[2].cast<double>(), t[3].cast<double>(),
                                          WorkSpace(box_from(t[4]), points_from(t[5], "pts")));
          }));

  // ---- ProcUtils ----
  pyb::class_<ProcUtils, std::shared_ptr<ProcUtils>>(m, "ProcUtils")
      .def(pyb::init<>())
      .def(
          "rotateXY",
          [](const ProcUtils& p, double x, double y, double theta, pyb::object org) {
            // The origin defaults to (0, 0); org must parse as exactly one point.
            PointXY o{0.0, 0.0};
            if (!org.is_none()) {
              const auto pts = points_from(org, "org");
              if (pts.size() != 1) throw std::invalid_argument("org must be one (x, y) point");
              o = {pts[0].x, pts[0].y};
            }
            const PointXY r = p.rotateXY(x, y, theta, o);
            return pyb::make_tuple(r.x, r.y);
          },
          pyb::arg("x"), pyb::arg("y"), pyb::arg("theta"), pyb::arg("org") = pyb::none())
      .def(
          "rotate2D",
          [](const ProcUtils& p, pyb::object point, double angle, pyb::object center) {
            // point and center are flattened, and each must hold exactly two numbers. A nested
            // [[r, c]] also passes.
            const auto a = reals_from(point, "point"), c = reals_from(center, "center");
            if (a.size() != 2 || c.size() != 2)
              throw std::invalid_argument("point and center must be (row, column) pairs");
            const auto r = p.rotate2D({a[0], a[1]}, angle, {c[0], c[1]});
            return pyb::make_tuple(r[0], r[1]);
          },
          pyb::arg("point"), pyb::arg("angle"), pyb::arg("center"));

  // ---- ArrayUtils ----
  pyb::class_<ArrayUtils, std::shared_ptr<ArrayUtils>>(m, "ArrayUtils")
      .def(pyb::init<>())
      .def(
          "truncate",
          [](const ArrayUtils& au, pyb::object value, pyb::object vmin, pyb::object vmax) -> pyb::object {
            // Bounds are converted first, so bad bounds raise even on the scalar path.
            const double lo = to_real(vmin, "vmin"), hi = to_real(vmax, "vmax");
            // A value is scalar when it is neither an array nor a sequence.
            const bool scalar = !pyb::isinstance<pyb::array>(value) &&
                                !pyb::isinstance<pyb::sequence>(value);
            if (scalar) {
              const double v = to_real(value, "value");
              // The scalar path returns the original objects, keeping their types. truncate(5, 0,
              // 3) returns the vmax object 3, and truncate(2.5, 0, 3) returns 2.5. A NaN fails
              // both comparisons and is returned unchanged.
              if (v < lo) return vmin;
              if (v > hi) return vmax;
              return value;
            }
            // The array path flattens the input, clips each element and reshapes the result back
            // to the input's shape.
            pyb::array in = numpy().attr("asarray")(value);
            const std::vector<double> out = au.truncate(reals_from(in, "value"), lo, hi);
            pyb::array_t<double> res(static_cast<pyb::ssize_t>(out.size()));
            std::copy(out.begin(), out.end(), res.mutable_data());
            pyb::object shaped = res.attr("reshape")(in.attr("shape"));
            // The integer dtype is restored only when the input is integer and both bounds are
            // Python ints (bools count). np.array([1, 5, 9]) with bounds (2, 6) gives int64 [2, 5,
            // 6]. With bounds (2.0, 6), or with numpy integer scalars as bounds, it gives float64.
            const char kind = in.dtype().kind();
            const bool int_bounds = PyLong_Check(vmin.ptr()) && PyLong_Check(vmax.ptr());
            if ((kind == 'i' || kind == 'u') && int_bounds) return shaped.attr("astype")(in.dtype());
            return shaped;
          },
          pyb::arg("value"), pyb::arg("vmin"), pyb::arg("vmax"),
          "Clips a number or every element of an array into [vmin, vmax].")
      .def(
          "get_gradient",
          [](const ArrayUtils& au, pyb::object im, int r, int axis) {
            // The image is converted while the GIL is held; only the gradient computation runs
            // without it.
            const cv::Mat src = py::mat_from(im, false, "im");
            cv::Mat out;
            {
              pyb::gil_scoped_release nogil;
              out = au.get_gradient(src, r, axis);
            }
            return py::to_array(out);
          },
          pyb::arg("im"), pyb::arg("r") = 1, pyb::arg("axis") = 1,
          "im[p - r] - im[p + r] along the axis (replicated border): positive where the value falls.")
      .def(
          "sparsing_values",
          [](const ArrayUtils& au, pyb::object values, std::int64_t dy) {
            // values are cast to int64 first, so reals are truncated, and the result comes back as
            // a list of Python ints.
            return int_list(au.sparsing_values(ints_from(values, "values"), dy));
          },
          pyb::arg("values"), pyb::arg("dy") = ArrayUtils::kDefaultSpacing)
      .def(
          "reduce_connected_redundancy",
          [](const ArrayUtils& au, pyb::object values, std::int64_t value) {
            // Same conversions as sparsing_values: int64 in, list of Python ints out.
            return int_list(au.reduce_connected_redundancy(ints_from(values, "values"), value));
          },
          pyb::arg("values"), pyb::arg("value") = 2)
      .def(
          "get_list_partition",
          [](const ArrayUtils& au, pyb::object items, int n) {
            // The C++ side partitions only the indices 0..n-1. Each index is then mapped back to
            // the caller's object, so items of any type work and the very objects land in the
            // parts.
            pyb::list all = pyb::list(items);
            std::vector<size_t> idx(all.size());
            for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
            pyb::list out;
            for (const auto& part : au.get_list_partition(idx, n)) {
              pyb::list l;
              for (size_t i : part) l.append(all[i]);
              out.append(l);
            }
            return out;
          },
          pyb::arg("items"), pyb::arg("n"))
      .def(
          "get_range_partition",
          [](const ArrayUtils& au, std::int64_t start, std::int64_t end, int n) {
            // Each range comes back as a (start, end) tuple in the order the C++ side produces.
            pyb::list out;
            for (const auto& pr : au.get_range_partition(start, end, n))
              out.append(pyb::make_tuple(pr.first, pr.second));
            return out;
          },
          pyb::arg("start"), pyb::arg("end"), pyb::arg("n"))
      .def(
          "meshgrid_locs",
          [](const ArrayUtils& au, pyb::object pts, pyb::object partitions) {
            // partitions must flatten to two integers, and reals are truncated by ints_from.
            const auto parts = ints_from(partitions, "partitions");
            if (parts.size() != 2) throw std::invalid_argument("partitions must be (px, py)");
            // Both counts are checked against 1..1000000 before the casts, so static_cast<int>
            // cannot overflow. (4, 3) passes; (0, 3) is rejected.
            if (parts[0] < 1 || parts[1] < 1 || parts[0] > 1000000 || parts[1] > 1000000)
              throw std::invalid_argument("partitions must be at least 1");
            const CellIndices c = au.meshgrid_locs(points_from(pts, "pts"),
                                                   static_cast<int>(parts[0]), static_cast<int>(parts[1]));
            // Returned as (cols, rows): two int64 arrays with one entry per cell index.
            pyb::array_t<std::int64_t> cols(static_cast<pyb::ssize_t>(c.cols.size())),
                rows(static_cast<pyb::ssize_t>(c.rows.size()));
            std::copy(c.cols.begin(), c.cols.end(), cols.mutable_data());
            std::copy(c.rows.begin(), c.rows.end(), rows.mutable_data());
            return pyb::make_tuple(cols, rows);
          },
          pyb::arg("pts"), pyb::arg("partitions"))
      .def(
          "repmat",
          [](const ArrayUtils& au, pyb::object a, pyb::object reps) {
            // The input shape is recorded axis by axis, and its data is flattened in C order into
            // the NdArray the C++ repmat works on.
            pyb::array in = numpy().attr("asarray")(a);
            NdArray nd;
            for (pyb::ssize_t i = 0; i < in.ndim(); ++i) nd.shape.push_back(in.shape(i));
            nd.data = reals_from(in, "a");
            const NdArray out = au.repmat(nd, ints_from(reps, "reps"));
            std::vector<pyb::ssize_t> shape(out.shape.begin(), out.shape.end());
            pyb::array_t<double> res(shape);
            std::copy(out.data.begin(), out.data.end(), res.mutable_data());
            // The float64 result is cast back to the input's dtype, so an integer array comes back
            // as integers.
            return res.attr("astype")(in.dtype());
          },
          pyb::arg("a"), pyb::arg("reps"))
      .def(
          "line3Dregress",
          [](const ArrayUtils& au, pyb::object X, pyb::object Y, pyb::object Z) {
            // X, Y and Z are each flattened to reals; the fitted result comes back as a 3-element
            // float64 array.
            return vec3_array(au.line3Dregress(reals_from(X, "X"), reals_from(Y, "Y"), reals_from(Z, "Z")));
          },
          pyb::arg("X"), pyb::arg("Y"), pyb::arg("Z"))
      .def(
          "line_regress",
          [](const ArrayUtils& au, pyb::object X, pyb::object Y) {
            // The fit comes back as (slope, intercept).
            const LineFit f = au.line_regress(reals_from(X, "X"), reals_from(Y, "Y"));
            return pyb::make_tuple(f.slope, f.intercept);
          },
          pyb::arg("X"), pyb::arg("Y"))
      .def(
          "plane_regress",
          [](const ArrayUtils& au, pyb::object X, pyb::object Y, pyb::object Z) {
            // The plane fit comes back as the tuple (a, b, c).
            const PlaneFit f = au.plane_regress(reals_from(X, "X"), reals_from(Y, "Y"), reals_from(Z, "Z"));
            return pyb::make_tuple(f.a, f.b, f.c);
          },
          pyb::arg("X"), pyb::arg("Y"), pyb::arg("Z"))
      .def(
          "piecewise_linear_regress",
          [](const ArrayUtils& au, pyb::object X, pyb::object Y) {
            // Returns (params, sse): the fitted parameters as a float64 array and the fit's sse
            // value.
            const PiecewiseFit f = au.piecewise_linear_regress(reals_from(X, "X"), reals_from(Y, "Y"));
            pyb::array_t<double> params(static_cast<pyb::ssize_t>(f.params.size()));
            std::copy(f.params.begin(), f.params.end(), params.mutable_data());
            return pyb::make_tuple(params, f.sse);
          },
          pyb::arg("X"), pyb::arg("Y"))
      .def(
          "get_mat_normals",
          [](const ArrayUtils& au, pyb::object region) {
            // Conversion happens with the GIL held, the computation without it. The result is a
            // tuple of the normals image and the mean as a 3-vector.
            const cv::Mat src = py::mat_from(region, false, "region");
            MatNormals n;
            {
              pyb::gil_scoped_release nogil;
              n = au.get_mat_normals(src);
            }
            return pyb::make_tuple(py::to_array(n.normals), vec3_array(n.mean));
          },
          pyb::arg("region"))
      .def(
          "get_3points_normal",
          [](const ArrayUtils& au, pyb::object pts) {
            // Any shape that flattens to nine numbers is accepted, e.g. a 3 x 3 array of (x, y,
            // depth) rows or a flat list of nine.
            const auto v = reals_from(pts, "pts");
            if (v.size() != 9) throw std::invalid_argument("pts must be three (x, y, depth) points");
            return vec3_array(au.get_3points_normal(
                {cv::Vec3d(v[0], v[1], v[2]), cv::Vec3d(v[3], v[4], v[5]), cv::Vec3d(v[6], v[7], v[8])}));
          },
          pyb::arg("pts"));

  // ---- MaskUtils ----
  pyb::class_<MaskUtils, std::shared_ptr<MaskUtils>>(m, "MaskUtils")
      .def(pyb::init<>())
      .def(
          "sparse_mask",
          [](const MaskUtils& mu, pyb::object mask, int stride) {
            // Converts the mask and returns a new array from sparse_mask with the given stride.
            const cv::Mat src = py::mat_from(mask, false, "mask");
            return py::to_array(mu.sparse_mask(src, stride));
          },
          pyb::arg("mask"), pyb::arg("stride"));

  // ---- Timer ----
  pyb::class_<Timer, std::shared_ptr<Timer>>(m, "Timer")
      .def(pyb::init<>())
      .def("pin_time", &Timer::pin_time, pyb::arg("label"))
      .def("pin_times_str", &Timer::pin_times_str)
      .def_property_readonly("stages", &Timer::stages)
      .def_property_readonly("total", &Timer::total);

  // ---- bases ----
  pyb::class_<BasDataObj, PyBasDataObj, std::shared_ptr<BasDataObj>>(m, "BasDataObj")
      .def(pyb::init<>());

  // Registered with its trampoline, so a Python subclass can replace show_image for C++ callers
  // too.
  pyb::class_<DetGui, PyDetGui, std::shared_ptr<DetGui>>(m, "DetGui")
      .def(pyb::init<>())
      .def(
          "show_image",
          [](const DetGui& g, const std::string& title, pyb::object image) {
            // The array is converted and cloned before dispatch. Virtual dispatch then reaches a
            // Python override through PyDetGui, with the GIL held.
            g.show_image(title, py::mat_from(image, false, "image").clone());
          },
          pyb::arg("title"), pyb::arg("image"));

  // args wins over cfg_path: the file is read only when args is None, and both None gives a null
  // parameter set. BasDetect(cfg_path="det.cfg") loads it like load_config. The trampoline type is
  // always built so Python overrides are reachable.
  pyb::class_<BasDetect, PyBasDetect, std::shared_ptr<BasDetect>>(m, "BasDetect")
      .def(pyb::init([](pyb::object args, pyb::object cfg_path) {
             if (args.is_none() && !cfg_path.is_none())
               args = config_object(cfg_path.cast<std::string>());
             ParamsPtr p;
             if (!args.is_none()) p = py::params_from(args);
             return std::make_shared<PyBasDetect>(p);
           }),
           pyb::arg("args") = pyb::none(), pyb::arg("cfg_path") = pyb::none(),
           "Keeps a ready parameter object as args, or reads one from the file cfg_path.")
      .def_property(
          "args", [](const BasDetect& d) { return params_object(d.args()); },
          [](BasDetect& d, pyb::object a) {
            // The qualified call BasDetect::load_params skips virtual dispatch. Assigning args
            // never runs a Python load_params override, while the load_params method below does.
            d.BasDetect::load_params(a.is_none() ? ParamsPtr() : ParamsPtr(py::params_from(a)));
          })
      .def(
          "load_params",
          [](BasDetect& d, pyb::object a) {
            // This is a virtual call, so a Python subclass's load_params runs through the
            // trampoline. None passes a null parameter set.
            d.load_params(a.is_none() ? ParamsPtr() : ParamsPtr(py::params_from(a)));
          },
          pyb::arg("args"))
      .def("get_model", &BasDetect::get_model);

  // Registered with its trampoline, so gui_run's C++ loop reaches a subclass's get_model and
  // gui_process_single.
  pyb::class_<DetGuiObj, PyDetGuiObj, std::shared_ptr<DetGuiObj>>(m, "DetGuiObj")
      .def(pyb::init<>())
      .def("get_model", &DetGuiObj::get_model)
      .def(
          "gui_process_single",
          [](DetGuiObj& g, const RGBD& rgbd, int method_ind, const std::string& filename,
             const std::string& disp_mode) {
            // Whatever matrix the base or override returns is handed back as a numpy array.
            return py::to_array(g.gui_process_single(rgbd, method_ind, filename, disp_mode));
          },
          pyb::arg("rgbd"), pyb::arg("method_ind") = 0, pyb::arg("filename") = "unnamed",
          pyb::arg("disp_mode") = "rgb");

  // The frames are converted to a C++ vector before the GIL is released. Python overrides reached
  // inside the loop reacquire the GIL through the trampolines.
  m.def(
      "gui_run",
      [](DetGuiObj& obj, std::vector<RGBD> frames, int method_ind, const std::string& disp_mode,
         const std::string& title) {
        std::vector<cv::Mat> out;
        {
          pyb::gil_scoped_release nogil;
          out = gui_run(obj, frames, method_ind, disp_mode, title);
        }
        pyb::list images;
        for (const auto& im : out) images.append(py::to_array(im));
        return images;
      },
      pyb::arg("obj"), pyb::arg("frames"), pyb::arg("method_ind") = 0,
      pyb::arg("disp_mode") = "rgb", pyb::arg("title") = "viewer",
      "A viewer loop: get_model() once, gui_process_single() per frame, images shown and returned.");

  m.def(
      "write_image",
      [](const std::string& path, pyb::object image) {
        // The image is converted while the GIL is held; the file write runs without it.
        const cv::Mat im = py::mat_from(image, false, "image");
        pyb::gil_scoped_release nogil;
        return write_image(path, im);
      },
      pyb::arg("path"), pyb::arg("image"),
      "Writes an image file (PNG for .png); False when the write fails, never raises.");

  // Same parsing as config_object: literals where possible, raw strings otherwise.
  m.def(
      "load_config",
      [](const std::string& path) { return config_object(path); }, pyb::arg("path"),
      "Reads a 'key = value' configuration file into an attribute object.");

  // A Python class may derive from several bound classes; each C++ part is
  // made by its own __init__, so every base __init__ here also makes the parts
  // of these bases that are still missing (a second __init__ of a part is a
  // no-op in pybind11). complete_bases(obj) does the same for a class whose
  // first base is bound elsewhere.
  pyb::dict plain_inits;
  // Each class's original pybind11 __init__ is captured before the exec below replaces it. The
  // wrappers and complete_bases therefore call the plain initialisers, never the wrappers.
  for (const char* name : {"BasDataObj", "DetGui", "BasDetect", "DetGuiObj"})
    plain_inits[m.attr(name)] = m.attr(name).attr("__init__");
  m.def(
      "complete_bases",
      [plain_inits](pyb::handle self) {
        // Objects that are not pybind11 instances have no C++ parts to inspect, so they are left
        // alone.
        auto* base = reinterpret_cast<PyTypeObject*>(pyb::detail::get_internals().instance_base);
        if (!PyObject_TypeCheck(self.ptr(), base)) return;
        auto* inst = reinterpret_cast<pyb::detail::instance*>(self.ptr());
        std::vector<pyb::object> missing;
        // Each C++ base part is visited. Parts already built are skipped, and only those of the
        // four classes in plain_inits are scheduled; parts of classes bound elsewhere are ignored.
        for (auto vh : pyb::detail::values_and_holders(inst)) {
          if (vh.holder_constructed()) continue;
          pyb::handle t(reinterpret_cast<PyObject*>(vh.type->type));
          // Initialisers are collected first and run after the loop, so the instance is not
          // modified while its parts are being iterated.
          if (plain_inits.contains(t)) missing.push_back(plain_inits[t]);
        }
        // Each missing part is built with only self, so a BasDetect part made here gets args=None
        // and cfg_path=None.
        for (auto& init : missing) init(self);
      },
      pyb::arg("obj"),
      "Makes the C++ parts of the frame-library bases of obj that are not made yet.");
  pyb::dict scope;
  scope["m"] = m;
  scope["_plain_inits"] = plain_inits;
  // Each class gets a wrapping __init__ that runs the plain one with the caller's arguments and
  // then complete_bases, keeping the original docstring. For class V(DetGuiObj, DetGui), calling
  // DetGuiObj.__init__(self) also builds the DetGui part.
  pyb::exec(R"(
def _wrap(cls, plain):
    complete = m.complete_bases
    def __init__(self, *args, **kwargs):
        plain(self, *args, **kwargs)
        complete(self)
    __init__.__doc__ = plain.__doc__
    __init__.__qualname__ = cls.__name__ + ".__init__"
    return __init__

for _cls, _plain in list(_plain_inits.items()):
    _cls.__init__ = _wrap(_cls, _plain)
)",
            scope);

  // __all__ lists the public names for star imports.
  m.attr("__all__") = pyb::make_tuple("RGBD", "WorkSpace", "ProcUtils", "ArrayUtils", "MaskUtils",
                                      "Timer", "BasDataObj", "DetGui", "BasDetect", "DetGuiObj",
                                      "gui_run", "load_config", "complete_bases", "write_image");
}
