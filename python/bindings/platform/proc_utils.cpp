// zorvex.platform.proc_utils: the processing utilities of the region
// detectors. Detector modules take over every name of __all__ wholesale, so
// besides the helpers it exports `np` (numpy), `cv2` (OpenCV) and `math`.
//
//   calc_depth_mask(depth, region, auto_cluster_depth) -> (mask, (std, std_rat, num_lb))
//   mask_guided_matting(gray_crop, depth_crop, boxes_list, masks_list, (top, left),
//                       rpn_theta, depth_matting_eps) -> new depth crop
//   box_out_of_workspace(bbox, crop_rect, grip_w_margin=0) -> bool
//   truncate_box(bbox, crop_rect, grip_w_margin=0) -> (x1, y1, x2, y2)
//   get_color(index) -> (b, g, r)
//   show_box(image, bbox, color=(0, 255, 255), thickness=2)   draws in place
//   show_order(image, (x, y), index, color=(255, 255, 255))  draws in place
//   box_mask_filter(values, mean_mk, ksize) -> float64 array
//   rotate2D(point, angle, center) -> (row, column), whole pixels
//
// Box and rectangle values are truncated toward zero to 32-bit integers;
// only their first four items are used. The detailed contracts are those of
// cpp/platform/proc_utils.h.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/detections.h"
#include "common/toolkit.h"
#include "core/errors.h"
#include "platform/proc_utils.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

// One value of a sequence as a real; TypeError for anything else.
double number(pyb::handle item, const char* what) {
  // float() is applied to the item, so ints, bools, numpy scalars and anything else float()
  // accepts pass. The Python error from a failing conversion is caught here and turned into a
  // TypeError naming the argument.
  try {
    return pyb::float_(pyb::reinterpret_borrow<pyb::object>(item)).cast<double>();
  } catch (const pyb::error_already_set&) {
    throw zorvex::TypeError(std::string(what) + " values must be numbers");
  }
}

// Takes a Python sequence or a numpy array of at least four values; items past the fourth are
// ignored. A string is a sequence, so it passes this test and then fails in number() with a
// TypeError.
std::array<int, 4> four_ints(pyb::handle obj, const char* what) {
  if (!pyb::isinstance<pyb::sequence>(obj) && !pyb::isinstance<pyb::array>(obj))
    throw zorvex::TypeError(std::string(what) + " must be a sequence of four numbers");
  pyb::sequence seq = pyb::reinterpret_borrow<pyb::sequence>(obj);
  if (pyb::isinstance<pyb::array>(obj))
    seq = pyb::module_::import("numpy").attr("ravel")(obj).attr("tolist")();
  if (pyb::len(seq) < 4)
    throw std::invalid_argument(std::string(what) + " needs four values");
  std::array<int, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    // Truncation is toward zero, so 3.9 becomes 3 and -2.7 becomes -2.
    const double v = std::trunc(number(seq[i], what));
    // The test is negated, so NaN fails both comparisons and is refused. Infinities and values
    // outside the int range are refused too, before the cast, which would otherwise be undefined.
    if (!(v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()))
      throw std::invalid_argument(std::string(what) + " values must be 32-bit integers");
    out[i] = static_cast<int>(v);
  }
  return out;
}

// Accepts any array-like that flattens to exactly two values. The values are neither truncated nor
// range-checked here; each caller checks them itself.
std::array<double, 2> two_numbers(pyb::handle obj, const char* what) {
  pyb::sequence seq = pyb::module_::import("numpy").attr("ravel")(obj).attr("tolist")();
  if (pyb::len(seq) != 2) throw std::invalid_argument(std::string(what) + " needs two values");
  return {number(seq[0], what), number(seq[1], what)};
}

// A number truncated toward zero into an int; NaN, infinities and values
// beyond the int range are refused.
int int_of(double v, const char* what) {
  const double t = std::trunc(v);
  if (!(t >= std::numeric_limits<int>::min() && t <= std::numeric_limits<int>::max()))
    throw std::invalid_argument(std::string(what) + " values must be 32-bit integers");
  return static_cast<int>(t);
}

// Needs at least three values and ignores the rest. Each value is truncated into an int, but
// nothing here clamps it to 0..255.
proc::Color color_from(pyb::handle obj) {
  pyb::sequence seq = pyb::module_::import("numpy").attr("ravel")(obj).attr("tolist")();
  if (pyb::len(seq) < 3) throw std::invalid_argument("a colour needs three values");
  return {int_of(number(seq[0], "color"), "color"), int_of(number(seq[1], "color"), "color"),
          int_of(number(seq[2], "color"), "color")};
}

pyb::tuple color_tuple(const proc::Color& c) { return pyb::make_tuple(c[0], c[1], c[2]); }

// Drawing writes into the array's own buffer, so a read-only array is refused before any work is
// done.
cv::Mat drawable(pyb::handle image) {
  pyb::array arr = pyb::array::ensure(image);
  if (!arr) throw zorvex::TypeError("image must be an array");
  if (!arr.writeable()) throw std::invalid_argument("image is read-only");
  return py::mat_from(arr, true, "image");
}

cv::Mat single_channel(pyb::handle obj, const char* what) {
  cv::Mat m = py::mat_from(obj, false, what);
  // Only the channel count is checked; the message calls a multi-channel input "not 2-D".
  if (m.channels() != 1) throw std::invalid_argument(std::string(what) + " must be 2-D");
  return m;
}

}  // namespace

PYBIND11_MODULE(proc_utils, m) {
  py::init_module(m);
  m.doc() = "Processing utilities of the region detectors.";

  m.def(
      "calc_depth_mask",
      [](pyb::object depth, pyb::object region, pyb::object auto_cluster_depth) {
        const cv::Mat d = single_channel(depth, "depth");
        const cv::Mat r = single_channel(region, "region");
        // Uses Python truthiness, so 0, None and an empty list all mean no clustering.
        const bool cluster = pyb::bool_(auto_cluster_depth);
        proc::DepthMask res;
        {
          // The lock is released only around the pure C++ work. Every conversion that touches
          // Python objects happens before it, while the lock is held.
          pyb::gil_scoped_release nogil;
          res = proc::calc_depth_mask(d, r, cluster);
        }
        // The mask comes first, then the three statistics as a nested tuple.
        return pyb::make_tuple(py::to_array(res.mask),
                               pyb::make_tuple(res.stats.std, res.stats.std_rat, res.stats.num_lb));
      },
      pyb::arg("depth"), pyb::arg("region"), pyb::arg("auto_cluster_depth"),
      "Keep-mask (0/255) of the region pixels the depth supports, and (std, std_rat, num_lb).");

  m.def(
      "mask_guided_matting",
      [](pyb::object gray_crop, pyb::object depth_crop, pyb::object boxes_list,
         pyb::object masks_list, pyb::object offset, double rpn_theta, double eps) {
        const cv::Mat g = py::mat_from(gray_crop, false, "gray_crop");
        // A strided view (a channel of a 3-channel depth, a crop window) is
        // made contiguous first, so the result keeps the depth's own dtype.
        // `contiguous` owns the buffer `d` looks at: it must outlive the call.
        const pyb::object contiguous =
            pyb::module_::import("numpy").attr("ascontiguousarray")(depth_crop);
        // The Mat is built over `contiguous`, which is why that object is kept in a named local.
        const cv::Mat d = single_channel(contiguous, "depth_crop");
        const auto off = two_numbers(offset, "offset");
        // The range test must come before the cast below, because casting a NaN or out-of-range
        // double to int is undefined; 1e9 is well inside the 32-bit range.
        if (!std::isfinite(off[0]) || !std::isfinite(off[1]) || std::fabs(off[0]) > 1e9 ||
            std::fabs(off[1]) > 1e9)
          throw std::invalid_argument("offset must be two finite numbers");
        // static_cast truncates toward zero, so an offset of (12.7, -3.2) becomes (12, -3).
        const std::array<int, 2> o{static_cast<int>(off[0]), static_cast<int>(off[1])};
        // The detections are built while the lock is still held, because they are read from Python
        // lists.
        py::HeldDetections held = py::detections_from(boxes_list, masks_list, rpn_theta);
        cv::Mat out;
        {
          pyb::gil_scoped_release nogil;
          out = proc::mask_guided_matting(g, d, held.detections, o, rpn_theta, eps);
        }
        return py::to_array(out);
      },
      pyb::arg("gray_crop"), pyb::arg("depth_crop"), pyb::arg("boxes_list"),
      pyb::arg("masks_list"), pyb::arg("offset"), pyb::arg("rpn_theta"),
      pyb::arg("depth_matting_eps"),
      "New depth crop refined under every detection mask by a grey-guided filter.");

  m.def(
      "truncate_box",
      [](pyb::object bbox, pyb::object crop_rect, int margin) {
        // Both boxes go through four_ints, so a malformed bbox or crop_rect raises before the C++
        // call.
        const proc::Box b = proc::truncate_box(four_ints(bbox, "bbox"),
                                               four_ints(crop_rect, "crop_rect"), margin);
        return pyb::make_tuple(b[0], b[1], b[2], b[3]);
      },
      pyb::arg("bbox"), pyb::arg("crop_rect"), pyb::arg("grip_w_margin") = 0,
      "The box clipped to lie, grown by the margin, inside crop_rect (top, left, bottom, right).");
  m.def(
      "box_out_of_workspace",
      [](pyb::object bbox, pyb::object crop_rect, int margin) {
        // Takes the same conversions and margin as truncate_box, so the two functions see
        // identical integers.
        return proc::box_out_of_workspace(four_ints(bbox, "bbox"),
                                          four_ints(crop_rect, "crop_rect"), margin);
      },
      pyb::arg("bbox"), pyb::arg("crop_rect"), pyb::arg("grip_w_margin") = 0,
      "True exactly when truncate_box with the same arguments leaves an empty box.");

  m.def(
      "get_color", [](long long index) { return color_tuple(proc::get_color(index)); },
      pyb::arg("index"), "Region colour (b, g, r) from a fixed palette without black.");

  m.def(
      "show_box",
      [](pyb::object image, pyb::object bbox, pyb::object color, int thickness) {
        cv::Mat im = drawable(image);
        // The box and colour are converted and the drawing is done with the interpreter lock held.
        proc::show_box(im, four_ints(bbox, "bbox"), color_from(color), thickness);
      },
      pyb::arg("image"), pyb::arg("bbox"), pyb::arg("color") = pyb::make_tuple(0, 255, 255),
      pyb::arg("thickness") = 2, "Draws the box outline onto the image in place.");
  m.def(
      "show_order",
      [](pyb::object image, pyb::object pt, long long index, pyb::object color) {
        cv::Mat im = drawable(image);
        const auto p = two_numbers(pt, "pt");
        // Uses the same finiteness and magnitude test as the offset of mask_guided_matting, for
        // the same reason: the cast below needs an in-range value.
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || std::fabs(p[0]) > 1e9 ||
            std::fabs(p[1]) > 1e9)
          throw std::invalid_argument("pt must be two finite numbers");
        // The coordinates are truncated toward zero. The point is (x, y), that is, column then
        // row.
        proc::show_order(im, cv::Point(static_cast<int>(p[0]), static_cast<int>(p[1])), index,
                         color_from(color));
      },
      pyb::arg("image"), pyb::arg("pt"), pyb::arg("index"),
      pyb::arg("color") = pyb::make_tuple(255, 255, 255),
      "Writes the index at the point (x, y) of the image in place.");

  m.def(
      "box_mask_filter",
      [](pyb::object values, pyb::object mean_mk, pyb::object ksize) {
        const cv::Mat v = single_channel(values, "values");
        const cv::Mat k = single_channel(mean_mk, "mean_mk");
        cv::Size ks;
        // A Python int, and also a bool, since bool is an int subclass, gives a square window: 5
        // gives 5 x 5 and True gives 1 x 1. A numpy integer scalar is not a Python int, so it goes
        // to two_numbers and fails with "needs two values".
        if (pyb::isinstance<pyb::int_>(ksize)) {
          const int k = int_of(number(ksize, "ksize"), "ksize");
          ks = cv::Size(k, k);
        } else {
          const auto p = two_numbers(ksize, "ksize");
          ks = cv::Size(int_of(p[0], "ksize"), int_of(p[1], "ksize"));
        }
        cv::Mat out;
        {
          // Both inputs were converted under the lock; only the filter runs without it.
          pyb::gil_scoped_release nogil;
          out = proc::box_mask_filter(v, k, ks);
        }
        return py::to_array(out);
      },
      pyb::arg("values"), pyb::arg("mean_mk"), pyb::arg("ksize"),
      "Mean of the values over the valid samples of every ksize window.");

  m.def(
      "rotate2D",
      [](pyb::object point, double angle, pyb::object center) {
        // The point and centre are passed unchecked, as two reals each; the rounding to whole
        // pixels is done by the C++ rotate2D.
        const auto r = proc::rotate2D(two_numbers(point, "point"), angle,
                                      two_numbers(center, "center"));
        return pyb::make_tuple(r[0], r[1]);
      },
      pyb::arg("point"), pyb::arg("angle"), pyb::arg("center"),
      "(row, column) before a turn by angle degrees about center, whole pixels.");

  // numpy, cv2 and math are imported when this module loads, so a missing cv2 makes importing this
  // module fail.
  m.attr("np") = pyb::module_::import("numpy");
  m.attr("cv2") = pyb::module_::import("cv2");
  m.attr("math") = pyb::module_::import("math");
  // `__all__` lists the three modules along with the helpers, so a star import gives a detector
  // module np, cv2 and math too.
  pyb::list all;
  for (const char* name :
       {"np", "cv2", "math", "calc_depth_mask", "mask_guided_matting", "box_out_of_workspace",
        "truncate_box", "get_color", "show_box", "show_order", "box_mask_filter", "rotate2D"})
    all.append(name);
  m.attr("__all__") = all;
}
