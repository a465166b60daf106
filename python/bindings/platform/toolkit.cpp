// zorvex.platform.toolkit: the shared geometry and host settings, for hosts
// and tests (mask rotation, angle lists, diagonal padding, display hook).
#include "common/toolkit.h"
#include "core/display.h"
#include "core/geometry.h"
#include "core/image_io.h"
#include "core/params.h"
#include "core/pyformat.h"
#include "core/sink.h"

namespace pyb = pybind11;
using namespace zorvex;

PYBIND11_MODULE(toolkit, m) {
  py::init_module(m);
  m.doc() = "Shared geometry and host settings of zorvex.";

  m.def(
      "rotate_mask",
      [](pyb::object image, double angle) {
        // The image is converted while the lock is held; only the rotation runs without it.
        cv::Mat src = py::mat_from(image);
        cv::Mat out;
        {
          pyb::gil_scoped_release nogil;
          out = rotate_mask(src, angle);
        }
        return py::to_array(out);
      },
      pyb::arg("image"), pyb::arg("angle"),
      "Turns an image about its centre by angle degrees, size kept, nearest "
      "neighbour, zero fill.");
  m.def("cosdg", &cosdg);
  m.def("sindg", &sindg);
  m.def(
      "rotateXY",
      [](double x, double y, double theta, std::pair<double, double> org) {
        const PointXY p = rotateXY(x, y, theta, {org.first, org.second});
        return std::make_pair(p.x, p.y);
      },
      pyb::arg("x"), pyb::arg("y"), pyb::arg("theta"), pyb::arg("org") = std::make_pair(0.0, 0.0));
  m.def(
      "rotate2D",
      [](std::array<double, 2> pt, double angle, std::array<double, 2> center) {
        return rotate2D(pt, angle, center);
      },
      pyb::arg("point"), pyb::arg("angle"), pyb::arg("center"));
  m.def(
      "arange_angles",
      [](pyb::object step) {
        // A bool is a Python int but is excluded here, so True is treated as a real step. A numpy
        // integer is not a Python int, so it also counts as real.
        const bool is_int = PyLong_Check(step.ptr()) && !PyBool_Check(step.ptr());
        const AngleList a = arange_angles(step.cast<double>(), is_int);
        pyb::list out;
        for (double v : a.values) {
          // When the list is integral each value is truncated to a Python int, so a step of 30
          // gives ints and a step of 30.0 gives floats.
          if (a.integral)
            out.append(pyb::int_(static_cast<long long>(v)));
          else
            out.append(pyb::float_(v));
        }
        return out;
      },
      pyb::arg("step"));
  m.def(
      "get_diag_pad_params",
      [](int h, int w) {
        const DiagPad p = get_diag_pad_params(h, w);
        // The values are returned in the order left, top, right, bottom, diag.
        return pyb::make_tuple(p.left, p.top, p.right, p.bottom, p.diag);
      },
      pyb::arg("height"), pyb::arg("width"));
  m.def("set_display_enabled", &set_display_enabled, pyb::arg("on"),
        "Turns OpenCV debug windows on or off (off by default: headless).");
  m.def("display_enabled", &display_enabled);
  m.def(
      "check_file_part", [](const std::string& s) { return check_file_part(s); },
      pyb::arg("part"));
  m.def("py_repr", &py_repr);
  m.def("format_fixed", &format_fixed);
  m.def("py_round", &py_round);
  m.def(
      "echo", [](const std::string& text) { print_line(text); }, pyb::arg("text"),
      "Prints one line through the library's text sink.");
  m.def(
      "echo_released",
      [](const std::string& text) {
        // The line is printed with the lock released, which lets the sink be exercised from a
        // thread that does not hold the lock.
        pyb::gil_scoped_release nogil;
        print_line(text);
      },
      pyb::arg("text"));
  m.def(
      "read_params",
      [](pyb::object obj, const std::vector<std::string>& keys) {
        auto p = py::params_from(obj);
        pyb::list out;
        // Each key is read through the core's get(), converted back to a Python value and appended
        // in the order of `keys`.
        for (const auto& k : keys) out.append(py::from_value(p->get(k)));
        return out;
      },
      pyb::arg("params"), pyb::arg("keys"),
      "Reads keys through the core's parameter interface (for checking the mapping rules).");
  m.def(
      "bind_arguments",
      [](const std::string& name, std::vector<std::string> params, size_t required,
         pyb::args args, pyb::kwargs kwargs) {
        auto bound = py::bind_arguments({name, std::move(params), required}, args, kwargs);
        // A parameter left unbound comes back as an empty object and is replaced by None, so
        // Python sees None for it.
        for (auto& v : bound)
          if (!v) v = pyb::none();
        return bound;
      },
      "Binds arguments like CPython's keyword parser (for checking its messages).");
}
