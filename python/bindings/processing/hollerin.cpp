// zorvex.processing.hollerin: the edge-pair grip proposal.
//
//   grips = EdgePairFinder().find_grip_candidates_from_edges(rgbd, args, use_ray=False)
//   grips = find_grip_pts(args, rgbd_pad, pad_mask, angles, pad_x, pad_y, center)
//   task  = find_grip_pts_ray.remote(args, rgbd_pad, pad_mask, angles, pad_x, pad_y, center)
//
// The finder returns a list of GRIP in frame pixels, each with one classifier
// patch, or None (after "No grip candidates found ...") when nothing lies in
// the workspace. The search runs in C++ with the interpreter lock released;
// the pool path never calls into Python from its workers.
#include <pybind11/pybind11.h>

#include "common/pool_bridge.h"
#include "common/pose_host.h"
#include "common/toolkit.h"
#include "detectors/hollerin.h"
#include "search/edge_pair.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

struct EdgePairFinder {};

const py::Signature kFindGripPts{
    "find_grip_pts", {"args", "rgbd_pad", "pad_mask", "angles", "pad_x", "pad_y", "center"}, 7};
const py::Signature kFindGripPtsRay{
    "find_grip_pts_ray", {"args", "rgbd_pad", "pad_mask", "angles", "pad_x", "pad_y", "center"}, 7};
const py::Signature kFindCandidates{
    "find_grip_candidates_from_edges", {"self", "rgbd", "args", "use_ray"}, 3};

cv::Mat mask_from(pyb::handle h) {
  cv::Mat m = py::mat_from(h, false, "pad_mask");
  if (m.channels() != 1) throw std::invalid_argument("pad_mask must be a 2-D array");
  cv::Mat out;
  m.convertTo(out, CV_8U);  // also a private copy the search may read without the lock
  return out;
}

struct AngleArgs {
  std::vector<double> values;
  bool integral = true;
};
AngleArgs angles_from(pyb::handle h) {
  AngleArgs a;
  for (auto v : h) {
    const Num n = py::num_from(v, "angles");
    a.integral = a.integral && n.is_int;
    a.values.push_back(n.v);
  }
  return a;
}

PointXY center_from(pyb::handle h) {
  pyb::sequence s = pyb::reinterpret_borrow<pyb::sequence>(h);
  if (pyb::len(s) < 2) throw std::invalid_argument("center must be a pair (x, y)");
  return {py::num_from(s[0], "center").v, py::num_from(s[1], "center").v};
}

pyb::list grips_obj(const std::vector<GripPtr>& grips) {
  pyb::list out;
  for (const auto& g : grips) out.append(pyb::cast(g));
  return out;
}

// The seven search arguments read with the lock held, ready for a thread
// that must not touch the host.
struct SearchCall {
  search::EdgePairConfig cfg;
  std::shared_ptr<velcor::RGBD> pad;
  cv::Mat mask;
  std::vector<double> angles;
  search::SearchFrame frame;
};
SearchCall search_call(const std::vector<pyb::object>& v, bool through_store) {
  auto arg = [&](size_t i) { return through_store ? py::resolve(v[i]) : v[i]; };
  SearchCall c;
  const auto params = py::params_from(arg(0));
  c.cfg = search::edge_pair_config(*params);
  c.pad = py::frame_from(arg(1), "rgbd_pad");
  c.mask = mask_from(arg(2));
  const AngleArgs angles = angles_from(arg(3));
  c.angles = angles.values;
  c.cfg.integral_angles = angles.integral;
  c.frame.pad_x = py::num_from(arg(4), "pad_x").v;
  c.frame.pad_y = py::num_from(arg(5), "pad_y").v;
  c.frame.center = center_from(arg(6));
  return c;
}

std::vector<GripPtr> run(const SearchCall& c) {
  return search::find_grip_pts(c.cfg, *c.pad, c.mask, c.angles, c.frame).grips;
}

pyb::object find_grip_pts(pyb::args args, pyb::kwargs kwargs) {
  const SearchCall c = search_call(py::bind_arguments(kFindGripPts, args, kwargs), false);
  std::vector<GripPtr> grips;
  {
    pyb::gil_scoped_release nogil;
    grips = run(c);
  }
  return grips_obj(grips);
}

pyb::object find_grip_candidates(pyb::args args, pyb::kwargs kwargs) {
  const auto v = py::bind_arguments(kFindCandidates, args, kwargs);
  const auto frame = py::frame_from(v[1], "rgbd");
  const auto params = py::params_from(v[2]);
  bool use_ray = false;
  if (v[3]) {
    const int truth = PyObject_IsTrue(v[3].ptr());  // the host's own truth test, errors included
    if (truth < 0) throw pyb::error_already_set();
    use_ray = truth != 0;
  }
  std::optional<std::vector<GripPtr>> grips;
  {
    pyb::gil_scoped_release nogil;
    grips = hollerin::find_grip_candidates_from_edges(*frame, *params, use_ray);
  }
  if (!grips) return pyb::none();
  return grips_obj(*grips);
}

}  // namespace

PYBIND11_MODULE(hollerin, m) {
  py::init_module(m);
  m.doc() = "Edge-pair grip proposal: grip candidates from paired depth edges over turned frames.";
  // The components the proposal is made of, in the order its host expects them.
  m.attr("np") = pyb::module_::import("numpy");
  m.attr("cv2") = pyb::module_::import("cv2");
  py::bind_mask_rotation(m);
  const pyb::module_ velcor = pyb::module_::import("zorvex.platform.velcor");
  m.attr("ArrayUtils") = velcor.attr("ArrayUtils");
  m.attr("ProcUtils") = velcor.attr("ProcUtils");
  m.attr("GRIP") = pyb::module_::import("zorvex.utils.pellatrix").attr("GRIP");
  m.attr("ray") = pyb::module_::import("zorvex.platform.pool");

  m.def("find_grip_pts", &find_grip_pts,
        "find_grip_pts(args, rgbd_pad, pad_mask, angles, pad_x, pad_y, center) -> list of GRIP "
        "(crop pixels, search order)");
  m.attr("find_grip_pts_ray") = py::make_remote_function(
      "find_grip_pts_ray", [](const pyb::args& a, const pyb::kwargs& kw) -> py::Job {
        auto call = std::make_shared<SearchCall>(
            search_call(py::bind_arguments(kFindGripPtsRay, a, kw), true));
        return [call]() -> py::Finisher {
          auto grips = std::make_shared<std::vector<GripPtr>>(run(*call));
          return [grips] { return pyb::object(grips_obj(*grips)); };
        };
      });

  // A plain class: no constructor arguments, and the host may hang its own
  // attributes on an instance.
  pyb::class_<EdgePairFinder>(m, "EdgePairFinder", pyb::dynamic_attr())
      .def(pyb::init([](const pyb::args& a, const pyb::kwargs& kw) {
        if (pyb::len(a) || pyb::len(kw)) py::raise_type_error("EdgePairFinder() takes no arguments");
        return EdgePairFinder{};
      }))
      .def("find_grip_candidates_from_edges",
           [](pyb::object self, pyb::args a, pyb::kwargs kw) {
             pyb::list full;
             full.append(self);
             for (auto x : a) full.append(x);
             return find_grip_candidates(pyb::tuple(full), kw);
           },
           "find_grip_candidates_from_edges(rgbd, args, use_ray=False) -> list of GRIP in frame "
           "pixels, or None");
}
