// zorvex.processing.corvanel: the multiscale suction detector SuctionDetector,
// a patch classifier (BasCifarClassfier) that scores a grid of workspace
// points at several window sizes. ZORVEX_NEEDS_TORCH
//
//   det = SuctionDetector(cfg_path="data/samples/corvanel.cfg")   # or args=
//   res = det.find_suction_pose_rgb_depth(rgb, depth, bbox=None, ws_pts=None, mask_det=None)
//   res: a SUCTIONS (zorvex.utils.calverd), or (frame, None) without candidates
//   im = det.show_suctions_rgb_depth(rgb, depth, res)
//   det.find_suction_pose_multiscale(rgbd, mask_det=None)
//   det.get_suction_candidates(rgbd, mask=None, locs=None) -> [SUCTION] or None
//   get_suctions_(args, rgbd_crop, edge_crop, array_scales, coor_scales, X, Y, ind_range, org=(0, 0))
//   get_suctions.remote(...)   the same as a task of zorvex.platform.pool
//
// The patches are scored through self.predict_arrays(ims=..., Dataset=...),
// so a host subclass that overrides predict_arrays is what scores them. The
// search runs with the interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/classifier_binding.h"
#include "common/pool_bridge.h"
#include "common/pose_host.h"
#include "common/toolkit.h"
#include "core/sink.h"
#include "detectors/corvanel.h"
#include "pose/suctions.h"

namespace pyb = pybind11;
using namespace zorvex;
using corvanel::SuctionDetector;

namespace {

// Sends the search's call of get_suction_candidates to a host subclass's
// override, as self.get_suction_candidates(rgbd=frame, locs=(Y, X)), handing
// it the very frame object the host passed in. The override gives a list of
// SUCTION or None.
class Tramp : public py::ClassifierTrampoline<SuctionDetector> {
 public:
  using ClassifierTrampoline::ClassifierTrampoline;

  // Called by the search while the lock is released. The lock is taken only to look for a host
  // override; when there is none, the lock scope closes and the base version runs.
  std::optional<std::vector<SuctionPtr>> get_suction_candidates(const velcor::RGBD& rgbd, const cv::Mat* mask,
                                                                const corvanel::Locations* locs) override {
    {
      pyb::gil_scoped_acquire gil;
      // The cast to the base pointer is needed so get_override can find the host object bound to
      // this C++ instance.
      pyb::function ov = pyb::get_override(static_cast<const SuctionDetector*>(this), "get_suction_candidates");
      if (ov) {
        pyb::object frame;
        // Finds the host frame object that a FrameScope registered for this exact C++ frame
        // address, so the override receives the object the host passed in. If several entries
        // match, the last one found wins.
        for (const auto& [ptr, obj] : frames_)
          if (ptr == &rgbd) frame = obj;
        // When no scope registered this frame, a new host object is cast from the C++ frame.
        if (!frame) frame = pyb::cast(rgbd);
        pyb::dict kw;
        kw["rgbd"] = frame;
        // Mask and locs are passed only when the search supplied them, so the override's own
        // defaults apply otherwise.
        if (mask) kw["mask"] = py::to_array(*mask);
        if (locs) {
          // Each array_t is built from a size and a data pointer with no base object, so pybind11
          // copies the indexes into a new array.
          pyb::array_t<std::int64_t> Y(static_cast<pyb::ssize_t>(locs->Y.size()), locs->Y.data());
          pyb::array_t<std::int64_t> X(static_cast<pyb::ssize_t>(locs->X.size()), locs->X.data());
          kw["locs"] = pyb::make_tuple(Y, X);
        }
        pyb::object r = ov(**kw);
        if (r.is_none()) return std::nullopt;
        // Only a list or a tuple is accepted; a generator, for example, raises TypeError.
        if (!PyList_Check(r.ptr()) && !PyTuple_Check(r.ptr()))
          py::raise_type_error("get_suction_candidates must give a list of SUCTION or None, not " +
                               std::string(Py_TYPE(r.ptr())->tp_name));
        std::vector<SuctionPtr> out;
        for (pyb::handle item : r) {
          std::shared_ptr<Suction> p;
          // A failed cast is swallowed so that a None item and a wrong-typed item raise the same
          // TypeError below, which names the item's type.
          try {
            if (!item.is_none()) p = item.cast<std::shared_ptr<Suction>>();
          } catch (const pyb::cast_error&) {
          }
          if (!p)
            py::raise_type_error("get_suction_candidates must give SUCTION poses, not " +
                                 std::string(Py_TYPE(item.ptr())->tp_name));
          out.push_back(std::move(p));
        }
        return out;
      }
    }
    return SuctionDetector::get_suction_candidates(rgbd, mask, locs);
  }

  // While the host's frame object is handed in, its C++ copy stands for it
  // (touched only with the interpreter lock held).
  struct FrameScope {
    Tramp* t;
    const velcor::RGBD* ptr;
    // Registers the (pointer, host object) pair on construction. When t is null, because the
    // detector is not a Tramp, the scope does nothing.
    FrameScope(Tramp* tr, const velcor::RGBD* p, pyb::object obj) : t(tr), ptr(p) {
      if (t) t->frames_.emplace_back(ptr, std::move(obj));
    }
    // Searching from the back and erasing the last entry with this pointer removes this scope's
    // own entry even if other scopes appended entries later. std::next(it).base() is the forward
    // iterator to the element it points at.
    ~FrameScope() {  // its own entry, whatever other threads added since
      if (!t) return;
      auto& f = t->frames_;
      for (auto it = f.rbegin(); it != f.rend(); ++it)
        if (it->first == ptr) {
          f.erase(std::next(it).base());
          break;
        }
    }
    // The scope is non-copyable, so each entry is pushed once and erased once.
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;
  };

 private:
  // Pairs of a C++ frame address and the host object it came from; read and changed only while the
  // lock is held.
  std::vector<std::pair<const velcor::RGBD*, pyb::object>> frames_;
};

// The trailing count is how many leading parameters must be given, here self and rgbd. When mask
// or locs is left out, its entry is null, which the method checks alongside None.
const py::Signature kCandidates{"get_suction_candidates", {"self", "rgbd", "mask", "locs"}, 2};
const py::Signature kMultiscale{"find_suction_pose_multiscale", {"self", "rgbd", "mask_det"}, 2};
const py::Signature kRgbDepth{
    "find_suction_pose_rgb_depth", {"self", "rgb", "depth", "bbox", "ws_pts", "mask_det", "disp_mode"}, 3};
const py::Signature kShow{"show_suctions", {"self", "rgbd", "Suctions", "disp_mode"}, 3};
const py::Signature kShowRgbDepth{
    "show_suctions_rgb_depth", {"self", "rgb", "depth", "Suctions", "bbox", "ws_pts", "disp_mode"}, 4};
const py::Signature kGetSuctions{
    "get_suctions_",
    {"args", "rgbd_crop", "edge_crop", "array_scales", "coor_scales", "X", "Y", "ind_range", "org"},
    8};

// Left-out optional arguments come back as null handles; these map them to the host defaults None
// and "rgb".
pyb::object or_none(const pyb::object& v) { return v ? v : pyb::none(); }
pyb::object or_rgb(const pyb::object& v) { return v ? v : pyb::str("rgb"); }

// Importing velcor first makes sure the RGBD type is registered before the isinstance check. A
// null, None or non-RGBD value raises TypeError naming `what`; the frame is returned by value.
velcor::RGBD frame_of(pyb::handle h, const char* what) {
  pyb::module_::import("zorvex.platform.velcor");
  if (!h || h.is_none() || !pyb::isinstance<velcor::RGBD>(h))
    py::raise_type_error(std::string(what) + " must be an RGBD frame");
  return h.cast<velcor::RGBD>();
}

// The frame of the array entries, built by the frame library's own classes.
pyb::object build_frame(pyb::handle self, const pyb::object& rgb, const pyb::object& depth,
                        const pyb::object& bbox, const pyb::object& ws_pts) {
  pyb::module_ velcor = pyb::module_::import("zorvex.platform.velcor");
  pyb::object args = pyb::reinterpret_borrow<pyb::object>(self).attr("args");
  // depth_min and depth_max are taken raw from the parameter set, so the host's own values reach
  // RGBD unchanged.
  const auto params = py::params_from(args);
  pyb::object depth_min = params->raw("depth_min");
  pyb::object depth_max = params->raw("depth_max");
  pyb::object ws = velcor.attr("WorkSpace")(pyb::arg("bbox") = bbox, pyb::arg("pts") = ws_pts);
  return velcor.attr("RGBD")(pyb::arg("rgb") = rgb, pyb::arg("depth") = depth,
                             pyb::arg("depth_min") = depth_min, pyb::arg("depth_max") = depth_max,
                             pyb::arg("workspace") = ws);
}

pyb::list suction_list(const std::vector<SuctionPtr>& v) {
  pyb::list out;
  for (const SuctionPtr& s : v) out.append(pyb::cast(s));
  return out;
}

corvanel::Locations locations_from(pyb::handle locs) {
  // locs must be a sequence of exactly two entries, the row indexes first and the column indexes
  // second; anything else raises ValueError.
  if (!PySequence_Check(locs.ptr()) || pyb::len(locs) != 2)
    throw std::invalid_argument("locs must be a pair (rows, columns)");
  pyb::sequence pair = pyb::reinterpret_borrow<pyb::sequence>(locs);
  corvanel::Locations out;
  out.Y = py::indices_from(pair[0], "locs");
  out.X = py::indices_from(pair[1], "locs");
  return out;
}

// The stacked detections: "masks" (N x H x W) first, then "boxes" (N rows of
// x1, y1, x2, y2, ...). `keep` holds the host arrays the masks view.
corvanel::MaskDetections detections_from(pyb::handle mask_det, std::vector<pyb::object>& keep) {
  pyb::object np = pyb::module_::import("numpy");
  pyb::object masks = mask_det["masks"];
  pyb::object boxes = mask_det["boxes"];
  corvanel::MaskDetections d;
  // The masks are made contiguous and kept alive, because each cv::Mat made below views this
  // memory.
  pyb::array m = np.attr("ascontiguousarray")(masks);
  keep.push_back(m);
  // An empty masks array of any shape yields no masks: np.zeros((0,)) passes, and a (0, H, W)
  // array loops zero times. A non-empty array must be 3-D.
  if (m.size() > 0 || m.ndim() == 3) {
    if (m.ndim() != 3) throw std::invalid_argument("mask_det['masks'] must be N x H x W");
    for (pyb::ssize_t i = 0; i < m.shape(0); ++i) {
      // Each row slice is a separate host object, kept so that its Mat's memory outlives this
      // call.
      pyb::object one = m[pyb::int_(i)];
      keep.push_back(one);
      d.masks.push_back(py::mat_from(one, false, "mask"));
    }
  }
  // asarray with float64 and forcecast give contiguous doubles. Only the first four columns are
  // read, so a row [x1, y1, x2, y2, score] ignores the score.
  pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast> b =
      np.attr("asarray")(boxes, pyb::arg("dtype") = "float64");
  if (b.size() > 0) {
    // std::out_of_range reaches the host as IndexError through pybind11's exception translation.
    if (b.ndim() != 2 || b.shape(1) < 4)
      throw std::out_of_range("mask_det['boxes'] must be rows of x1, y1, x2, y2");
    for (pyb::ssize_t i = 0; i < b.shape(0); ++i)
      d.boxes.emplace_back(b.at(i, 0), b.at(i, 1), b.at(i, 2), b.at(i, 3));
  }
  return d;
}

// ---- get_suctions_ and its task form ---------------------------------------------------

struct SuctionsJob {
  // A job holds everything the search needs as C++ values, so it can run without the interpreter,
  // either at once or later as a pool task.
  corvanel::Windows windows;
  corvanel::CandidateInputs in;
  corvanel::Locations locs;
  // The locations searched are the half-open range first <= k < end.
  std::int64_t first = 0, end = 0;
  // Default-constructed as (0, 0) when org is not given.
  cv::Point_<std::int64_t> org;
};

cv::Mat owned_from(pyb::handle h, const char* what) {
  // Cloned so the job owns its arrays and does not depend on host buffers, which can change before
  // a queued task runs.
  return py::mat_from(py::resolve(h), false, what).clone();
}

SuctionsJob bind_get_suctions(const pyb::tuple& a, const pyb::dict& kw) {
  // Every host argument is read and converted here, while the interpreter lock is held.
  const auto v = py::bind_arguments(kGetSuctions, a, kw);
  SuctionsJob job;
  const auto params = py::params_from(py::resolve(v[0]));
  job.windows = corvanel::read_windows(*params);
  job.in.rgbd_crop = frame_of(py::resolve(v[1]), "rgbd_crop");
  job.in.edge_crop = owned_from(v[2], "edge_crop");
  for (auto arr : py::resolve(v[3])) job.in.array_scales.push_back(owned_from(arr, "array_scales"));
  for (auto f : py::resolve(v[4])) {
    pyb::sequence pair = pyb::reinterpret_borrow<pyb::sequence>(f);
    // Each entry must be an (fx, fy) pair, for example [(0.5, 0.5), (0.25, 0.25)].
    if (pyb::len(pair) != 2) throw std::invalid_argument("coor_scales must be pairs (fx, fy)");
    job.in.coor_scales.emplace_back(py::num_from(pair[0], "coor_scales").v, py::num_from(pair[1], "coor_scales").v);
  }
  // At least one array and one scale pair are needed per window size; extra entries are accepted.
  // Three window sizes with only two arrays raise IndexError.
  if (job.in.array_scales.size() < job.windows.sizes.size() || job.in.coor_scales.size() < job.windows.sizes.size())
    throw std::out_of_range("list index out of range: one array and one scale pair per window size");
  // The argument order puts X (v[5]) before Y (v[6]), whereas the locs tuple handed to overrides
  // is (Y, X).
  job.locs.X = py::indices_from(py::resolve(v[5]), "X");
  job.locs.Y = py::indices_from(py::resolve(v[6]), "Y");
  pyb::sequence range = pyb::reinterpret_borrow<pyb::sequence>(py::resolve(v[7]));
  if (pyb::len(range) != 2) throw std::invalid_argument("ind_range must be a pair (first, end)");
  job.first = py::index_from(range[0], "ind_range");
  job.end = py::index_from(range[1], "ind_range");
  // org is optional: a null or None value keeps (0, 0).
  if (v[8] && !v[8].is_none()) {
    pyb::sequence org = pyb::reinterpret_borrow<pyb::sequence>(py::resolve(v[8]));
    if (pyb::len(org) != 2) throw std::invalid_argument("org must be a pair (x, y)");
    job.org = cv::Point_<std::int64_t>(py::index_from(org[0], "org"), py::index_from(org[1], "org"));
  }
  return job;
}

std::vector<SuctionPtr> run_job(const SuctionsJob& job) {
  return corvanel::get_suctions(job.windows, job.in, job.locs, job.first, job.end, job.org);
}

}  // namespace

PYBIND11_MODULE(corvanel, m) {
  py::init_module(m);
  m.doc() = "Multiscale suction detector SuctionDetector.";
  pyb::module_ classifier = pyb::module_::import("zorvex.platform._daskel_classifier");
  pyb::module_ calverd = pyb::module_::import("zorvex.utils.calverd");
  pyb::module_ dataset = pyb::module_::import("zorvex.dataset.dataset");
  // The module's names in the order its host expects them.
  m.attr("BasCifarClassfier") = classifier.attr("BasCifarClassfier");
  m.attr("np") = pyb::module_::import("numpy");
  m.attr("cv2") = pyb::module_::import("cv2");
  py::take_over_names(m, "zorvex.platform.velcor");
  m.attr("ray") = pyb::module_::import("zorvex.platform.pool");
  m.attr("SUCTIONS") = calverd.attr("SUCTIONS");
  m.attr("SUCTION") = calverd.attr("SUCTION");
  m.attr("Dataset") = dataset.attr("Dataset");

  m.def(
      "get_suctions_",
      [](pyb::args a, pyb::kwargs kw) {
        // Arguments are bound with the lock held, then the search runs with the lock released.
        const SuctionsJob job = bind_get_suctions(a, kw);
        std::vector<SuctionPtr> out;
        {
          pyb::gil_scoped_release nogil;
          out = run_job(job);
        }
        return suction_list(out);
      },
      "The suctions of the locations ind_range[0] <= k < ind_range[1], centred at "
      "(X[k] + org[0], Y[k] + org[1]).");
  m.attr("get_suctions") = py::make_remote_function("get_suctions", [](const pyb::args& a, const pyb::kwargs& kw) {
    // Binding happens at submission, in the caller's thread, so bad arguments raise there rather
    // than inside the task. The job is shared and const so the task only reads it.
    auto job = std::make_shared<const SuctionsJob>(bind_get_suctions(a, kw));
    return py::Job([job]() -> py::Finisher {
      // The task itself touches no host objects; turning its result into a host list is left to
      // the Finisher it returns.
      auto out = std::make_shared<std::vector<SuctionPtr>>(run_job(*job));
      return [out] { return pyb::object(suction_list(*out)); };
    });
  });

  // Tramp is the alias class that routes get_suction_candidates to host overrides. dynamic_attr
  // lets instances carry extra attributes.
  pyb::class_<SuctionDetector, BasCifarClassfier, Tramp, std::shared_ptr<SuctionDetector>> cls(
      m, "SuctionDetector", pyb::dynamic_attr());
  py::def_classifier_init<SuctionDetector, Tramp>(cls);

  cls.def_property(
      "gidx",
      [](const SuctionDetector& d) -> pyb::object {
        // Reading gidx raises AttributeError while it is below zero. The setter accepts any int,
        // so setting -1 makes the next read raise again.
        if (d.gidx < 0) throw pyb::attribute_error("'SuctionDetector' object has no attribute 'gidx'");
        return pyb::int_(d.gidx);
      },
      [](SuctionDetector& d, int v) { d.gidx = v; });

  cls.def("get_suction_candidates", [](pyb::object self, pyb::args a, pyb::kwargs kw) -> pyb::object {
    const auto v = py::bind_method(kCandidates, self, a, kw);
    SuctionDetector& d = self.cast<SuctionDetector&>();
    const velcor::RGBD frame = frame_of(v[1], "rgbd");
    const bool has_locs = v[3] && !v[3].is_none();
    corvanel::Locations locs;
    if (has_locs) locs = locations_from(v[3]);
    cv::Mat mask;
    // locs take precedence: when locs is given, mask is ignored even if it was passed.
    const bool has_mask = !has_locs && v[2] && !v[2].is_none();
    if (has_mask) mask = py::mat_from(v[2], false, "mask");
    std::optional<std::vector<SuctionPtr>> out;
    {
      pyb::gil_scoped_release nogil;
      // the detector's own candidates (a host override calling its base lands here)
      out = d.SuctionDetector::get_suction_candidates(frame, has_mask ? &mask : nullptr, has_locs ? &locs : nullptr);
    }
    // A nullopt from the base becomes None, as the host contract allows.
    if (!out) return pyb::none();
    return suction_list(*out);
  });

  cls.def("find_suction_pose_multiscale", [](pyb::object self, pyb::args a, pyb::kwargs kw) -> pyb::object {
    const auto v = py::bind_method(kMultiscale, self, a, kw);
    SuctionDetector& d = self.cast<SuctionDetector&>();
    const velcor::RGBD frame = frame_of(v[1], "rgbd");
    std::vector<pyb::object> keep;
    std::optional<corvanel::MaskDetections> det;
    // det stays empty when mask_det is left out or None; keep holds the host arrays its masks
    // view.
    if (v[2] && !v[2].is_none()) det = detections_from(v[2], keep);
    corvanel::SearchResult r;
    {
      // The scope is declared before nogil, so nogil is destroyed first: the lock is reacquired
      // before the scope's destructor changes frames_. A host override called during the search
      // receives v[1] itself, and when d is not a Tramp the cast yields null and the scope does
      // nothing.
      const Tramp::FrameScope scope(dynamic_cast<Tramp*>(&d), &frame, v[1]);
      pyb::gil_scoped_release nogil;
      r = d.find_suction_pose_multiscale(frame, det ? &*det : nullptr, [](const SuctionsPtr&) {});
    }
    // With nothing found, the host's own frame object comes back paired with None.
    if (!r.found()) return pyb::make_tuple(v[1], pyb::none());
    pyb::object out = pyb::cast(r.suctions);
    // The result's host repr is printed before it is returned.
    print_line(pyb::repr(out).cast<std::string>());
    return out;
  });

  cls.def("find_suction_pose_rgb_depth", [](pyb::object self, pyb::args a, pyb::kwargs kw) -> pyb::object {
    const auto v = py::bind_method(kRgbDepth, self, a, kw);
    pyb::object frame = build_frame(self, v[1], v[2], or_none(v[3]), or_none(v[4]));
    // Called through self.attr, so a subclass override of find_suction_pose_multiscale is the one
    // that runs.
    return self.attr("find_suction_pose_multiscale")(pyb::arg("rgbd") = frame,
                                                     pyb::arg("mask_det") = or_none(v[5]));
  });

  cls.def("show_suctions", [](pyb::object self, pyb::args a, pyb::kwargs kw) -> pyb::object {
    const auto v = py::bind_method(kShow, self, a, kw);
    SuctionDetector& d = self.cast<SuctionDetector&>();
    const velcor::RGBD frame = frame_of(v[1], "rgbd");
    pyb::module_::import("zorvex.utils.calverd");
    const std::string mode = pyb::str(or_rgb(v[3]));
    cv::Mat im;
    if (pyb::isinstance<Suctions>(v[2])) {
      Suctions& s = v[2].cast<Suctions&>();
      // The set is refreshed with the lock held, before the lock is released for drawing.
      py::refresh_set<Suction>(s, "suctions");
      pyb::gil_scoped_release nogil;
      im = d.show_suctions(frame, s, mode);
    } else {
      // any other set: its suctions and disp_colors walked together
      if (v[2].is_none() || !pyb::hasattr(v[2], "suctions") || !pyb::hasattr(v[2], "disp_colors"))
        py::raise_type_error("Suctions must be a suction set (with suctions and disp_colors), not " +
                             std::string(Py_TYPE(v[2].ptr())->tp_name));
      std::vector<std::optional<PointN>> centers;
      std::vector<Color> colors;
      // zip stops at the shorter sequence, so three suctions with two colours draw two markers.
      pyb::object pairs = pyb::module_::import("builtins").attr("zip")(v[2].attr("suctions"), v[2].attr("disp_colors"));
      for (pyb::handle pair : pairs) {
        centers.push_back(py::opt_point_from(pyb::reinterpret_borrow<pyb::tuple>(pair)[0].attr("im_center"), "im_center"));
        colors.push_back(py::color_from(pyb::reinterpret_borrow<pyb::tuple>(pair)[1]));
      }
      pyb::gil_scoped_release nogil;
      im = d.show_markers(frame, centers, colors, mode);
    }
    return py::to_array(im);
  });

  cls.def("show_suctions_rgb_depth", [](pyb::object self, pyb::args a, pyb::kwargs kw) -> pyb::object {
    const auto v = py::bind_method(kShowRgbDepth, self, a, kw);
    pyb::object frame = build_frame(self, v[1], v[2], or_none(v[4]), or_none(v[5]));
    // Called through self.attr with positional arguments, so a subclass's show_suctions is used.
    return self.attr("show_suctions")(frame, v[3], or_rgb(v[6]));
  });
}
