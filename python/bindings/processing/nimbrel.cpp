// zorvex.processing.nimbrel: point grip scoring.
//
//   scorer = GripScorer(args=None, cfg_path=None)   # a patch classifier
//   probs, grips = scorer.predict_point(rgbd, pt)
//   probs, grips = scorer.predict_point_crop(rgbd, pt)
//
// probs has one row per grip and one column per class; the grips (GRIP) are
// in the frame's pixels. The patches are scored through self.predict_rgbds,
// so a host subclass's override is what scores them. The search runs with the
// interpreter lock released.
#include <pybind11/pybind11.h>

#include "common/classifier_binding.h"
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

pyb::object result(const nimbrel::PointScores& s) {
  pyb::list grips;
  for (const auto& g : s.grips) grips.append(pyb::cast(g));
  return pyb::make_tuple(py::probs_to_py(s.probs), grips);
}

template <class Fn>
pyb::object predict(const py::Signature& sig, bool exactly_two, Fn fn, pyb::object self,
                    pyb::args a, pyb::kwargs kw) {
  const auto v = py::bind_method(sig, self, a, kw);
  GripScorer& scorer = self.cast<GripScorer&>();
  const auto frame = py::frame_from(v[1]);
  pyb::sequence pt = pyb::reinterpret_borrow<pyb::sequence>(v[2]);
  const size_t n = pyb::len(pt);
  if (exactly_two && n > 2) throw std::invalid_argument("too many values to unpack (expected 2)");
  if (n < 2)
    throw std::invalid_argument("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  const double x = pt[0].cast<double>(), y = pt[1].cast<double>();
  nimbrel::PointScores s;
  {
    pyb::gil_scoped_release nogil;
    s = fn(scorer, *frame, x, y);
  }
  return result(s);
}

}  // namespace

PYBIND11_MODULE(nimbrel, m) {
  py::init_module(m);
  pyb::module_::import("zorvex.platform._daskel_classifier");  // the classifier base
  pyb::module_::import("zorvex.utils.pellatrix");              // GRIP
  m.doc() = "Point grip scoring: GripScorer scores grip hypotheses around one image point.";

  pyb::class_<GripScorer, BasCifarClassfier, Tramp, std::shared_ptr<GripScorer>> cls(
      m, "GripScorer", pyb::dynamic_attr());
  py::def_classifier_init<GripScorer, Tramp>(cls);
  cls.def(
      "predict_point",
      [](pyb::object self, pyb::args a, pyb::kwargs kw) {
        return predict(kPredictPoint, false,
                       [](GripScorer& s, const velcor::RGBD& f, double x, double y) {
                         return s.predict_point(f, x, y);
                       },
                       self, a, kw);
      },
      "predict_point(rgbd, pt) -> (probs, grips): grips around pt = (x, y, ...) over angles and plate "
      "offsets, scored in one classifier call");
  cls.def(
      "predict_point_crop",
      [](pyb::object self, pyb::args a, pyb::kwargs kw) {
        return predict(kPredictPointCrop, true,
                       [](GripScorer& s, const velcor::RGBD& f, double x, double y) {
                         return s.predict_point_crop(f, x, y);
                       },
                       self, a, kw);
      },
      "predict_point_crop(rgbd, pt) -> (probs, grips): predict_point on a window around pt = (x, y)");
}
