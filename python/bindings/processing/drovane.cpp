// zorvex.processing.drovane: the classifier grip detector on the ombry layer.
//
//   GripDetector(args=None, cfg_path=None)        an ombry.BasObj; builds the patch
//       classifier from its args and keeps its bound predict_rgbds as the
//       ordinary attribute grip_evaluator (read at call time: a host may
//       assign its own callable taking rgbds= and giving one row of class
//       probabilities per frame); gidx, the score column, is one as well
//   GripDetector.predict_dict(inputs, filename="unnamed")
//       inputs: "depth" (required), "rgb" (optional). The best top_n grips
//       as mappings (ombry.Grip.todict()), best first, or None.
//   show_locs(im, locs, reval_params=None, data_type=numpy.uint8, color=(0, 255, 0))
// The search runs with the interpreter lock released.
#include <opencv2/imgproc.hpp>

#include "common/ombry_host.h"
#include "common/toolkit.h"
#include "detectors/drovane.h"

namespace pyb = pybind11;
using namespace zorvex;
using zorvex::drovane::GripDetector;

namespace {

cv::Mat probs_of(pyb::handle r, size_t rows) {
  pyb::object np = pyb::module_::import("numpy");
  pyb::array arr = np.attr("ascontiguousarray")(r, np.attr("float64"));
  if (arr.ndim() != 2 || static_cast<size_t>(arr.shape(0)) != rows)
    py::raise_type_error("grip_evaluator must give a 2-D array with one row per frame (" + std::to_string(rows) +
                         " rows)");

  cv::Mat m(static_cast<int>(arr.shape(0)), static_cast<int>(arr.shape(1)), CV_64F);
  if (m.total()) std::memcpy(m.ptr<double>(), arr.data(), m.total() * sizeof(double));
  return m;
}

// The detector's gidx as a column of `cols` columns, taken the way the host's
// indexing takes it (a negative index counts from the end); outside the
// columns, the IndexError of that indexing.
int score_column(pyb::handle self, int cols) {
  const pyb::object g = self.attr("gidx");
  if (!PyIndex_Check(g.ptr()))
    py::raise_type_error("only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or "
                         "boolean arrays are valid indices");
  const pyb::int_ i(g);
  const long long v = PyLong_AsLongLong(i.ptr());
  if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
  if (v < -static_cast<long long>(cols) || v >= cols) {
    PyErr_SetString(PyExc_IndexError, ("index " + std::to_string(v) + " is out of bounds for axis 1 with size " +
                                       std::to_string(cols))
                                          .c_str());
    throw pyb::error_already_set();
  }
  return static_cast<int>(v < 0 ? v + cols : v);
}

// `key in inputs`, with the errors the host's own test raises (a TypeError
// for an input that holds nothing, e.g. None).
bool has_key(const pyb::object& inputs, const char* key) {
  const int r = PySequence_Contains(inputs.ptr(), pyb::str(key).ptr());
  if (r < 0) throw pyb::error_already_set();
  return r == 1;
}

cv::Mat frame_part(const pyb::object& inputs, const char* key) {
  const pyb::object v = inputs[key];
  if (v.is_none()) {
    if (std::string(key) == "depth") py::raise_type_error("inputs['depth'] must be an image, not None");
    return cv::Mat();  // a frame without a colour image
  }
  const cv::Mat m = py::mat_from(v, false, key);
  if (m.empty()) return cv::Mat(m.rows, m.cols, m.type());  // given, without pixels
  return m.clone();
}

}  // namespace

PYBIND11_MODULE(drovane, m) {
  py::init_module(m);
  m.doc() = "Classifier grip detector: edge pairs in turned frames, kept by prior, ranked by the classifier.";
  pyb::module_ ombry = pyb::module_::import("zorvex.platform.ombry");

  pyb::class_<GripDetector, ombry::BasObj, std::shared_ptr<GripDetector>> cls(m, "GripDetector",
                                                                               pyb::dynamic_attr());
  cls.def(pyb::init([](pyb::object args) { return std::make_shared<GripDetector>(py::params_from(args)); }));
  pyb::object core_init = cls.attr("__init__");
  static const py::Signature init_sig{"__init__", {"self", "args", "cfg_path"}, 1};
  cls.attr("__init__") = pyb::cpp_function(
      [core_init](pyb::object self, pyb::args a, pyb::kwargs kw) {
        auto v = py::bind_method(init_sig, self, a, kw);
        core_init(self, py::ombry_args(v[1], v[2]));
        pyb::object clf = pyb::module_::import("zorvex.platform.ombry")
                              .attr("BasCifarClassfier")(pyb::arg("args") = self.attr("args"));
        self.attr("grip_evaluator") = clf.attr("predict_rgbds");
        self.attr("gidx") = self.cast<const GripDetector&>().gidx();
      },
      pyb::name("__init__"), pyb::is_method(cls));

  static const py::Signature predict_sig{"predict_dict", {"self", "inputs", "filename"}, 2};
  cls.def(
      "predict_dict",
      [](pyb::object self, pyb::args a, pyb::kwargs kw) -> pyb::object {
        auto v = py::bind_method(predict_sig, self, a, kw);
        const pyb::object inputs = v[1];
        if (!has_key(inputs, "depth")) {
          PyErr_SetNone(PyExc_AssertionError);
          throw pyb::error_already_set();
        }
        const cv::Mat depth = frame_part(inputs, "depth");
        const cv::Mat rgb = has_key(inputs, "rgb") ? frame_part(inputs, "rgb") : cv::Mat();
        const GripDetector& det = self.cast<const GripDetector&>();
        // grip_evaluator and gidx are ordinary attributes, read when the
        // ranking needs them: a host may assign its own.
        int cols = 0;
        const drovane::Evaluator evaluator = [&self, &cols](const std::vector<ombry::RGBD>& frames) {
          pyb::gil_scoped_acquire gil;
          pyb::list rgbds;
          for (const auto& f : frames) rgbds.append(pyb::cast(f));
          cv::Mat probs = probs_of(self.attr("grip_evaluator")(pyb::arg("rgbds") = rgbds), frames.size());
          cols = probs.cols;
          return probs;
        };
        const drovane::Column column = [&self, &cols] {
          pyb::gil_scoped_acquire gil;
          return score_column(self, cols);
        };
        std::optional<std::vector<drovane::GripPtr>> grips;
        {
          pyb::gil_scoped_release nogil;
          grips = det.predict(depth, rgb, evaluator, column);
        }
        if (!grips) return pyb::none();
        pyb::list out;
        for (const auto& g : *grips) out.append(pyb::cast(g).attr("todict")());
        return std::move(out);
      },
      "The best top_n grips of a frame as mappings, best first, or None when none is found.");

  // The default element type is taken once, when the module loads.
  static const py::Signature locs_sig{"show_locs", {"im", "locs", "reval_params", "data_type", "color"}, 2};
  const pyb::object u8 = pyb::module_::import("numpy").attr("uint8");
  m.def(
      "show_locs",
      [u8](pyb::args a, pyb::kwargs kw) {
        const auto v = py::bind_arguments(locs_sig, pyb::tuple(a), pyb::dict(kw));
        const pyb::object im = v[0], locs = v[1];
        const pyb::object reval_params = v[2] ? v[2] : pyb::none();
        const pyb::object data_type = v[3] ? v[3] : u8;
        const pyb::object color = v[4] ? v[4] : pyb::make_tuple(0, 255, 0);
        pyb::module_ np = pyb::module_::import("numpy");
        pyb::object arr = np.attr("asarray")(im);
        pyb::object disp;
        if (reval_params.is_none())
          disp = arr.attr("astype")(data_type);  // a plain cast: integers keep their low bits
        else
          disp = pyb::module_::import("zorvex.platform.ombry").attr("reval")(arr, reval_params,
                                                                             pyb::arg("data_type") = data_type);
        if (arr.attr("ndim").cast<int>() <= 2) {
          const cv::Mat grey = py::mat_from(disp, false, "im");
          cv::Mat bgr;
          cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
          disp = py::to_array(bgr);
        }
        // (rows, columns) as a pair of sequences, or a truth-valued mask (also
        // one given as nested lists)
        pyb::object index = locs;
        if ((pyb::isinstance<pyb::list>(locs) || pyb::isinstance<pyb::tuple>(locs)) && pyb::len(locs) == 2 &&
            np.attr("asarray")(locs).attr("dtype").attr("kind").cast<std::string>() != "b")
          index = pyb::tuple(locs);
        disp.attr("__setitem__")(index, color);
        return disp;
      },
      "show_locs(im, locs, reval_params=None, data_type=numpy.uint8, color=(0, 255, 0)): a copy of im "
      "(cast, or rescaled by reval) as three channels with the pixels at locs painted.");
}
