// zorvex.processing.nimbrel: point grip scoring.
//
//   scorer = GripScorer(args=None, cfg_path=None)   # a patch classifier
//   probs, grips = scorer.predict_point(rgbd, pt)
//   probs, grips = scorer.predict_point_crop(rgbd, pt)
//
// probs has one row per grip and one column per class; the grips (GRIP) are
// in the frame's pixels. The patches are scored through self.predict_rgbds,
// so a host subclass's override is what scores them; the step view
// (show_steps) scores each patch once more through self.predict_rgbd(rgbd=),
// a host's replacement of it included. The search runs with the interpreter
// lock released.
#include <pybind11/pybind11.h>

#include "common/classifier_binding.h"
#include "common/host_methods.h"
#include "common/pose_host.h"
#include "common/toolkit.h"
#include "detectors/nimbrel.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

using nimbrel::GripScorer;
using Tramp = py::ClassifierTrampoline<GripScorer>;

const py::Signature kPredictPoint{"predict_point", {"self", "rgbd", "pt"}, 3};
const py::Signature kPredictPointCrop{"predict_point_crop", {"self", "rgbd", "pt"}, 3};

// pt[0] and pt[1], as the host indexes them (any further items ignored).
std::pair<double, double> indexed_point(pyb::handle pt) {
  auto item = [&](int i) {
    PyObject* v = PyObject_GetItem(pt.ptr(), pyb::int_(i).ptr());
    if (!v) throw pyb::error_already_set();
    return py::num_from(pyb::reinterpret_steal<pyb::object>(v), "pt").v;
  };
  const double x = item(0);
  return {x, item(1)};
}

// (x, y) = pt, as the host unpacks it: exactly two items of any iterable.
std::pair<pyb::object, pyb::object> unpacked_items(pyb::handle pt) {
  PyObject* it = PyObject_GetIter(pt.ptr());
  if (!it) {
    PyErr_Clear();
    throw TypeError(std::string("cannot unpack non-iterable ") + Py_TYPE(pt.ptr())->tp_name + " object");
  }
  pyb::object iter = pyb::reinterpret_steal<pyb::object>(it);
  std::vector<pyb::object> items;
  while (items.size() < 3) {
    PyObject* v = PyIter_Next(iter.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw pyb::error_already_set();
      break;
    }
    items.push_back(pyb::reinterpret_steal<pyb::object>(v));
  }
  if (items.size() > 2) throw std::invalid_argument("too many values to unpack (expected 2)");
  if (items.size() < 2)
    throw std::invalid_argument("not enough values to unpack (expected 2, got " +
                                std::to_string(items.size()) + ")");
  py::num_from(items[0], "pt");  // numbers, or TypeError
  py::num_from(items[1], "pt");
  return {items[0], items[1]};
}

// A host subclass's predict_rgbds scores the patches, and what it returns is
// handed back as the probabilities, unchanged.
struct HostScores {
  pyb::function override_fn;
  pyb::object probs;
};

// predict_point_crop through a host override of predict_point: the window,
// the override's (probs, grips) on it, each grip moved back by the window's
// offset with its own shift(dx=, dy=).
pyb::object window_by_host(const GripScorer& scorer, const pyb::function& own, const velcor::RGBD& frame,
                           std::pair<double, double> pt, const std::pair<pyb::object, pyb::object>& xy) {
  GripScorer::Window win;
  {
    pyb::gil_scoped_release nogil;
    win = scorer.point_window(frame, pt.first, pt.second);
  }
  pyb::object res = own(pyb::arg("rgbd") = pyb::cast(win.frame),
                        pyb::arg("pt") = pyb::make_tuple(xy.first - pyb::int_(win.left),
                                                         xy.second - pyb::int_(win.top)));
  pyb::sequence pair = pyb::reinterpret_borrow<pyb::sequence>(res);
  if (pyb::len(pair) != 2)
    throw std::invalid_argument("predict_point must give the pair (probs, grips), got " +
                                std::to_string(pyb::len(pair)) + " values");
  pyb::object probs = pair[0], grips = pair[1];
  for (auto g : grips) g.attr("shift")(pyb::arg("dx") = win.left, pyb::arg("dy") = win.top);
  return pyb::make_tuple(probs, grips);
}

// The row of class probabilities a host's predict_rgbd gives for one patch:
// item 0 of what it returns.
cv::Mat first_row(const pyb::object& res) {
  PyObject* item = PyObject_GetItem(res.ptr(), pyb::int_(0).ptr());
  if (!item) throw pyb::error_already_set();
  pyb::object np = pyb::module_::import("numpy");
  pyb::array row = np.attr("ascontiguousarray")(pyb::reinterpret_steal<pyb::object>(item), np.attr("float64"))
                       .attr("ravel")();
  cv::Mat m(1, static_cast<int>(row.size()), CV_64F);
  if (m.total()) std::memcpy(m.ptr<double>(), row.data(), m.total() * sizeof(double));
  return m;
}

template <class Fn>
pyb::object predict(const py::Signature& sig, bool unpack, Fn fn, pyb::object self, pyb::args a,
                    pyb::kwargs kw) {
  const auto v = py::bind_method(sig, self, a, kw);
  GripScorer& scorer = self.cast<GripScorer&>();
  std::pair<double, double> pt;
  std::pair<pyb::object, pyb::object> items;
  if (unpack) {  // the window form unpacks pt first
    items = unpacked_items(v[2]);
    pt = {py::num_from(items.first, "pt").v, py::num_from(items.second, "pt").v};
  }
  const auto frame = py::frame_from(v[1]);
  if (!unpack) pt = indexed_point(v[2]);
  if (unpack) {
    // The window form runs self.predict_point on the window: a host
    // subclass's override of it is what searches there.
    if (pyb::function own = pyb::get_override(static_cast<const GripScorer*>(&scorer), "predict_point"))
      return window_by_host(scorer, own, *frame, pt, items);
  }
  HostScores host;
  host.override_fn = pyb::get_override(static_cast<const GripScorer*>(&scorer), "predict_rgbds");
  nimbrel::Scoring scoring;
  if (host.override_fn)
    scoring.all = [&host](const std::vector<velcor::RGBD>& rgbds) {
      pyb::gil_scoped_acquire gil;
      pyb::list frames;
      for (const auto& f : rgbds) frames.append(pyb::cast(f));
      host.probs = host.override_fn(frames);
      return cv::Mat();
    };
  // The step view's own call of each patch goes through the object while the
  // host replaced predict_rgbd (in a subclass or on the object).
  const pyb::object one = py::own_methods().override_of(self, "predict_rgbd");
  if (one)
    scoring.one = [&one](const velcor::RGBD& crop) {
      pyb::gil_scoped_acquire gil;
      return first_row(one(pyb::arg("rgbd") = pyb::cast(crop)));
    };
  nimbrel::PointScores s;
  {
    pyb::gil_scoped_release nogil;
    s = fn(scorer, *frame, pt.first, pt.second, scoring);
  }
  pyb::list grips;
  for (const auto& g : s.grips) grips.append(pyb::cast(g));
  return pyb::make_tuple(host.probs ? host.probs : py::probs_to_py(s.probs), grips);
}

}  // namespace

PYBIND11_MODULE(nimbrel, m) {
  py::init_module(m);
  pyb::module_ classifier = pyb::module_::import("zorvex.platform._daskel_classifier");
  pyb::module_::import("zorvex.utils.pellatrix");  // GRIP
  // The names the module works with, as its top level binds them: OpenCV, the
  // array library, the classifier base, the frame library's public names, the clock.
  m.attr("cv2") = pyb::module_::import("cv2");
  m.attr("np") = pyb::module_::import("numpy");
  m.attr("BasCifarClassfier") = classifier.attr("BasCifarClassfier");
  py::take_over_names(m, "zorvex.platform.velcor");
  py::bind_clock(m);
  m.doc() = "Point grip scoring: GripScorer scores grip hypotheses around one image point.";

  pyb::class_<GripScorer, BasCifarClassfier, Tramp, std::shared_ptr<GripScorer>> cls(
      m, "GripScorer", pyb::dynamic_attr());
  py::def_classifier_init<GripScorer, Tramp>(cls);
  py::own_methods().record_class(classifier.attr("BasCifarClassfier"), {"predict_rgbd"});
  cls.def(
      "predict_point",
      [](pyb::object self, pyb::args a, pyb::kwargs kw) {
        return predict(kPredictPoint, false,
                       [](GripScorer& s, const velcor::RGBD& f, double x, double y,
                          const nimbrel::Scoring& scoring) { return s.predict_point(f, x, y, scoring); },
                       self, a, kw);
      },
      "predict_point(rgbd, pt) -> (probs, grips): grips around pt = (x, y, ...) over angles and plate "
      "offsets, scored in one classifier call");
  cls.def(
      "predict_point_crop",
      [](pyb::object self, pyb::args a, pyb::kwargs kw) {
        return predict(kPredictPointCrop, true,
                       [](GripScorer& s, const velcor::RGBD& f, double x, double y,
                          const nimbrel::Scoring& scoring) { return s.predict_point_crop(f, x, y, scoring); },
                       self, a, kw);
      },
      "predict_point_crop(rgbd, pt) -> (probs, grips): predict_point on a window around pt = (x, y)");
}
