// zorvex.processing.wistmoor: the image-scanning edge-pair proposal.
//
//   find_grip_pts(args, rgbd_pad, pad_mask, angles, pad_x, pad_y, center, debug_mode=False)
//       the search over the padded square: a list of pellatrix GRIPs in crop
//       pixels, or None when no angle gave a candidate and some had no edges
//   find_grip_pts_ray.remote(...)   the same as a task of zorvex.platform.pool
//       (arguments may be object-store handles); gather with pool.get
//   EdgePairFinder().find_grip_candidates_from_edges(rgbd, args, debug_mode=False)
//       the proposal on a velcor.RGBD with its workspace: GRIPs in frame
//       pixels, or None; on the worker pool unless debug_mode is true
// The searches run with the interpreter lock released.
#include "common/pool_bridge.h"
#include "common/toolkit.h"
#include "core/errors.h"
#include "detectors/wistmoor.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

// What one search call needs, read on the calling thread (lock held).
struct SearchCall {
  search::EdgePairConfig cfg;
  velcor::RGBD rgbd_pad;
  std::shared_ptr<const cv::Mat> pad_mask;
  std::vector<double> angles;
  bool integral = true;
  int pad_x = 0, pad_y = 0;
  PointXY center;
  bool debug = false;
};

int int_of(pyb::handle h, const char* what) {
  if (!PyIndex_Check(h.ptr())) throw TypeError(std::string(what) + " must be an integer");
  const long long v = pyb::int_(pyb::reinterpret_borrow<pyb::object>(h)).cast<long long>();
  if (v < -1000000000LL || v > 1000000000LL) throw std::invalid_argument(std::string(what) + " is out of range");
  return static_cast<int>(v);
}

// A frame argument (TypeError for anything else, None included).
velcor::RGBD frame_of(pyb::handle h, const char* what) {
  if (!pyb::isinstance<velcor::RGBD>(h)) throw TypeError(std::string(what) + " must be an RGBD frame");
  return h.cast<const velcor::RGBD&>();
}

double real_of(pyb::handle h, const char* what) {
  try {
    return pyb::float_(pyb::reinterpret_borrow<pyb::object>(h)).cast<double>();
  } catch (const pyb::error_already_set&) {
    throw TypeError(std::string(what) + " must be a number");
  }
}

SearchCall read_call(const std::vector<pyb::object>& v) {
  SearchCall c;
  const pyb::object args = py::resolve(v[0]);
  c.cfg = wistmoor::config(*py::params_from(args));
  c.rgbd_pad = frame_of(py::resolve(v[1]), "rgbd_pad");
  c.pad_mask = py::resolve_mat(v[2], "pad_mask");
  for (auto a : pyb::iter(py::resolve(v[3]))) {
    c.integral = c.integral && PyIndex_Check(a.ptr());
    c.angles.push_back(real_of(a, "angles"));
  }
  c.pad_x = int_of(v[4], "pad_x");
  c.pad_y = int_of(v[5], "pad_y");
  const pyb::tuple centre = pyb::tuple(py::resolve(v[6]));
  if (centre.size() != 2) throw TypeError("center must be (x, y)");
  c.center = {real_of(centre[0], "center"), real_of(centre[1], "center")};
  c.debug = v[7] && pyb::bool_(v[7]);
  return c;
}

std::optional<std::vector<GripPtr>> run(const SearchCall& c) {
  return wistmoor::find_grip_pts(c.cfg, c.rgbd_pad, *c.pad_mask, c.angles, c.integral, c.pad_x, c.pad_y, c.center,
                                 c.debug);
}

pyb::object grips_obj(const std::optional<std::vector<GripPtr>>& grips) {
  if (!grips) return pyb::none();
  pyb::list out;
  for (const auto& g : *grips) out.append(pyb::cast(g));
  return std::move(out);
}

// The entry class: no state, no constructor arguments.
struct EdgePairFinder {};

const py::Signature kSearchSig{
    "find_grip_pts", {"args", "rgbd_pad", "pad_mask", "angles", "pad_x", "pad_y", "center", "debug_mode"}, 7};

}  // namespace

PYBIND11_MODULE(wistmoor, m) {
  py::init_module(m);
  m.doc() = "Image-scanning edge-pair proposal: edge pairs in turned copies of the workspace.";
  // The components the proposal is made of, under the names it uses, in the
  // order its host expects them.
  m.attr("np") = pyb::module_::import("numpy");
  m.attr("cv2") = pyb::module_::import("cv2");
  py::bind_mask_rotation(m);
  py::take_over_names(m, "zorvex.platform.velcor");
  m.attr("ray") = pyb::module_::import("zorvex.platform.pool");
  m.attr("os") = pyb::module_::import("os");
  m.attr("GRIP") = pyb::module_::import("zorvex.utils.pellatrix").attr("GRIP");

  m.def("find_grip_pts", [](pyb::args a, pyb::kwargs kw) {
    const SearchCall c = read_call(py::bind_arguments(kSearchSig, pyb::tuple(a), pyb::dict(kw)));
    std::optional<std::vector<GripPtr>> grips;
    {
      pyb::gil_scoped_release nogil;
      grips = run(c);
    }
    return grips_obj(grips);
  });

  m.attr("find_grip_pts_ray") = py::make_remote_function(
      "find_grip_pts_ray", [](const pyb::args& a, const pyb::kwargs& kw) -> py::Job {
        py::Signature sig = kSearchSig;
        sig.name = "find_grip_pts_ray";
        auto c = std::make_shared<SearchCall>(read_call(py::bind_arguments(sig, pyb::tuple(a), pyb::dict(kw))));
        c->debug = false;  // tasks run on workers: they never open windows
        return [c]() -> py::Finisher {
          auto grips = std::make_shared<std::optional<std::vector<GripPtr>>>(run(*c));
          return [grips] { return grips_obj(*grips); };
        };
      });

  pyb::class_<EdgePairFinder> finder(m, "EdgePairFinder");
  // made without arguments, like a class that has no constructor of its own
  finder.def(pyb::init([](const pyb::args& a, const pyb::kwargs& kw) {
    if (!a.empty() || !kw.empty()) py::raise_type_error("EdgePairFinder() takes no arguments");
    return EdgePairFinder{};
  }));
  static const py::Signature entry_sig{"find_grip_candidates_from_edges", {"self", "rgbd", "args", "debug_mode"}, 3};
  finder.def("find_grip_candidates_from_edges", [](pyb::object self, pyb::args a, pyb::kwargs kw) {
    auto v = py::bind_method(entry_sig, self, a, kw);
    const velcor::RGBD rgbd = frame_of(v[1], "rgbd");
    const auto args = py::params_from(v[2]);
    const bool debug = v[3] && pyb::bool_(v[3]);
    std::optional<std::vector<GripPtr>> grips;
    {
      pyb::gil_scoped_release nogil;
      grips = wistmoor::find_grip_candidates_from_edges(rgbd, *args, debug);
    }
    return grips_obj(grips);
  });
}
