// zorvex.processing.sirbane: the instance-mask grip detector and its viewer
// form.
//
//   det = GripMaskRCNNModel(args=params)      # params: attribute object (or mapping)
//   det.get_model()                           # det.model = MaskRCNNDetector(); loads it
//   im = det.find_grip_pose(rgbd, disp_mode="rgb")
//   gui = GripMaskRCNNGUiObj(args=params); gui.get_model()
//   im = gui.gui_process_single(rgbd, method_ind=0, filename="unnamed", disp_mode="rgb")
//
//   det.find_grip_loc(in_mask) -> None or (grip_poses, rects, grip_plats)
//   det.find_grip_pose_candidates(masks) -> {"grip_poses", "rects", "grip_plats", "fg_mask"}
//   det.select_pose(grip_poses, fg_mask, grip_plats, depth=None) -> {"best", "top_n", "loc", "removes"}
//
// The masks come from det.model.predict_array(rgbd.rgb, classes=args.classes)[1],
// looked up on the object at call time, so a model the host assigns, or a
// predict_array it overrides, is what runs; get_model makes the detector from
// this module's MaskRCNNDetector as it stands when called. A host subclass
// (or object) that replaces find_grip_loc, find_grip_pose_candidates or
// select_pose has find_grip_pose run them through the object, and
// find_grip_pose_candidates calls its find_grip_loc. The viewer form calls
// self.find_grip_pose on the workspace cut. Parameters are read from
// self.args at their point of use; the search and the drawing run with the
// interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <limits>
#include <optional>

#include "common/host_methods.h"
#include "common/toolkit.h"
#include "core/errors.h"
#include "detectors/sirbane.h"

namespace pyb = pybind11;
using namespace zorvex;
using sirbane::GripMaskRCNNGUiObj;
using sirbane::GripMaskRCNNModel;

namespace {

const py::Signature kGetModel{"get_model", {"self"}, 1};
const py::Signature kFindGripLoc{"find_grip_loc", {"self", "in_mask"}, 2};
const py::Signature kCandidates{"find_grip_pose_candidates", {"self", "masks"}, 2};
const py::Signature kSelectPose{"select_pose", {"self", "grip_poses", "fg_mask", "grip_plats", "depth"}, 4};
const py::Signature kFindGripPose{"find_grip_pose", {"self", "rgbd", "disp_mode"}, 2};
const py::Signature kGuiProcess{
    "gui_process_single", {"self", "rgbd", "method_ind", "filename", "disp_mode"}, 2};

// The name of an object's type, as Python's own messages give it.
std::string type_name(pyb::handle h) {
  return pyb::str(pyb::type::handle_of(h).attr("__name__")).cast<std::string>();
}

// The detector a method is called on; TypeError for anything else handed in
// as self (a call on the class).
GripMaskRCNNModel& detector(pyb::handle self, const py::Signature& sig) {
  if (!pyb::isinstance<GripMaskRCNNModel>(self))
    throw zorvex::TypeError(sig.name + "() needs a GripMaskRCNNModel as self, not " + type_name(self));
  return self.cast<GripMaskRCNNModel&>();
}

// A text argument (`fallback` when left out); TypeError for anything else.
std::string text_or(const pyb::object& o, const char* name, const char* fallback) {
  if (!o) return fallback;
  if (!PyUnicode_Check(o.ptr()))
    throw zorvex::TypeError(std::string(name) + " must be a text, not " + type_name(o));
  return o.cast<std::string>();
}

const velcor::RGBD& frame_of(const pyb::object& o) {
  if (!pyb::isinstance<velcor::RGBD>(o))
    throw zorvex::TypeError(std::string("rgbd must be an RGBD frame, not ") + type_name(o));
  return o.cast<const velcor::RGBD&>();
}

// The host's replacement of method `name` on `self`, bound to it, or a null
// object when the method is this module's own.
pyb::object host_override(pyb::handle self, const char* name) { return py::own_methods().override_of(self, name); }

// The display-image maker of a host's frame class that replaces the frame
// library's disp, or an empty function.
std::function<cv::Mat(const std::string&)> host_display(const pyb::object& rgbd_obj) {
  pyb::object own = pyb::module_::import("zorvex.platform.velcor").attr("RGBD").attr("disp");
  const pyb::object theirs = pyb::type::handle_of(rgbd_obj).attr("disp");
  if (theirs.is(own)) return {};
  const pyb::handle frame = rgbd_obj;  // the caller keeps it alive while the function is used
  return [frame](const std::string& mode) {
    pyb::gil_scoped_acquire gil;
    return py::mat_from(frame.attr("disp")(pyb::arg("mode") = mode), false, "the display image").clone();
  };
}

// A whole number handed back by a host method: a selection index (one
// outside the int range names no candidate, -1) or, with `strict`, a corner
// of a rectangle to draw (ValueError outside that range).
int index_from(pyb::handle h, const char* what, bool strict = false) {
  PyObject* i = PyNumber_Index(h.ptr());
  if (!i) {
    PyErr_Clear();
    throw zorvex::TypeError(std::string(what) + " must be whole numbers");
  }
  const long long v = PyLong_AsLongLong(i);
  Py_DECREF(i);
  const bool overflow = v == -1 && PyErr_Occurred();
  if (overflow) PyErr_Clear();
  if (overflow || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    if (strict) throw std::invalid_argument(std::string(what) + " out of range");
    return -1;  // far outside the candidates: names none of them
  }
  return static_cast<int>(v);
}

// A point (row, column) of a host's rectangle, as whole pixels.
search::Point point_from(pyb::handle h) {
  pyb::sequence q = pyb::reinterpret_borrow<pyb::sequence>(h);
  return {index_from(q[0], "rectangle corners", true), index_from(q[1], "rectangle corners", true)};
}

// A mask as the search takes it: 2-D, 8-bit, non-zero where the given array
// is above 0 (8-bit arrays are used as they are).
cv::Mat mask_from(pyb::handle obj, const char* what) {
  pyb::object np = pyb::module_::import("numpy");
  pyb::array arr = np.attr("asarray")(obj);
  if (arr.ndim() != 2) throw std::invalid_argument(std::string(what) + " must be a 2-D array");
  if (!arr.dtype().is(pyb::dtype::of<uint8_t>()))
    arr = np.attr("greater")(arr, 0).attr("astype")("uint8");
  return py::mat_from(arr, false, what).clone();
}

// The masks of a sequence; `dtype`, when given, receives the element type of
// the first one (None when there is none).
std::vector<cv::Mat> masks_from(pyb::handle seq, pyb::object* dtype = nullptr) {
  std::vector<cv::Mat> out;
  if (dtype) *dtype = pyb::none();
  for (auto m : seq) {
    if (dtype && out.empty()) *dtype = pyb::module_::import("numpy").attr("asarray")(m).attr("dtype");
    out.push_back(mask_from(m, "an instance mask"));
  }
  return out;
}

pyb::tuple point(const search::Point& p) { return pyb::make_tuple(p.row, p.col); }

// A pose tuple; its plate height is the host's own grip_h object.
pyb::tuple pose_tuple(const sirbane::GripPose& p, const pyb::object& grip_h) {
  pyb::object angle = p.angle_is_int ? pyb::object(pyb::int_(static_cast<long long>(p.angle)))
                                     : pyb::object(pyb::float_(p.angle));
  return pyb::make_tuple(p.x_c, p.y_c, p.width, grip_h, angle);
}

// The three aligned lists of a set of candidates (grip_h read from the
// detector's parameters for each pose, as the search reads it).
void append_candidates(const GripMaskRCNNModel& det, const std::vector<sirbane::Candidate>& grips,
                       pyb::list& poses, pyb::list& rects, pyb::list& plats) {
  const auto& params = dynamic_cast<const py::PyParams&>(det.params());
  for (const auto& c : grips) {
    poses.append(pose_tuple(c.pose, params.raw("grip_h")));
    pyb::list rect, plat;
    for (const auto& q : c.rect) rect.append(point(q));
    for (const auto& q : c.plates) plat.append(point(q));
    rects.append(rect);
    plats.append(plat);
  }
}

pyb::object get_model(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kGetModel, args, kwargs);
  const pyb::object& self = bound[0];
  const GripMaskRCNNModel& det = detector(self, kGetModel);
  pyb::object cls = pyb::module_::import("zorvex.processing.sirbane").attr("MaskRCNNDetector");
  pyb::object model = cls();
  self.attr("model") = model;
  // The call's parts in the order they are written: the method, then the keys.
  pyb::object load = self.attr("model").attr("get_model");
  const auto& params = dynamic_cast<const py::PyParams&>(det.params());
  pyb::object config_file = params.raw("config_file");
  pyb::object checkpoint_file = params.raw("checkpoint_file");
  load(pyb::arg("config_file") = config_file, pyb::arg("checkpoint_file") = checkpoint_file);
  return pyb::none();
}

pyb::object find_grip_loc(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripLoc, args, kwargs);
  const GripMaskRCNNModel& det = detector(bound[0], kFindGripLoc);
  const cv::Mat in_mask = mask_from(bound[1], "in_mask");
  std::optional<std::vector<sirbane::Candidate>> found;
  {
    pyb::gil_scoped_release nogil;
    found = det.find_grip_loc(in_mask);
  }
  if (!found) return pyb::none();
  pyb::list poses, rects, plats;
  append_candidates(det, *found, poses, rects, plats);
  return pyb::make_tuple(poses, rects, plats);
}

pyb::object find_grip_pose_candidates(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kCandidates, args, kwargs);
  const pyb::object& self = bound[0];
  const GripMaskRCNNModel& det = detector(self, kCandidates);
  pyb::object dtype;
  const std::vector<cv::Mat> masks = masks_from(bound[1], &dtype);
  pyb::list poses, rects, plats;
  sirbane::Candidates c;
  if (pyb::object loc = host_override(self, "find_grip_loc")) {
    // The host's search: its results go into the lists as it gives them.
    const sirbane::LocFn host_loc = [&](const cv::Mat& in_mask) {
      pyb::gil_scoped_acquire gil;
      std::optional<std::vector<sirbane::Candidate>> found;
      pyb::object r = loc(in_mask.empty() ? pyb::array_t<uint8_t>(std::vector<pyb::ssize_t>{0, 0})
                                          : py::to_array(in_mask));
      if (r.is_none()) return found;
      std::vector<pyb::object> items;
      for (pyb::handle item : r) {
        if (items.size() == 3) throw std::invalid_argument("too many values to unpack (expected 3)");
        items.push_back(pyb::reinterpret_borrow<pyb::object>(item));
      }
      if (items.size() < 3)
        throw std::invalid_argument("not enough values to unpack (expected 3, got " +
                                    std::to_string(items.size()) + ")");
      const size_t before = pyb::len(poses);
      poses.attr("extend")(items[0]);
      rects.attr("extend")(items[1]);
      plats.attr("extend")(items[2]);
      found.emplace(pyb::len(poses) - before);
      return found;
    };
    pyb::gil_scoped_release nogil;
    c = sirbane::find_grip_pose_candidates(det.params(), masks, host_loc);
  } else {
    {
      pyb::gil_scoped_release nogil;
      c = det.find_grip_pose_candidates(masks);
    }
    append_candidates(det, c.grips, poses, rects, plats);
  }
  pyb::dict out;
  out["grip_poses"] = poses;
  out["rects"] = rects;
  out["grip_plats"] = plats;
  // The foreground in the masks' own element type (0 and 1).
  out["fg_mask"] = c.fg_mask.empty() ? pyb::object(pyb::none())
                                     : pyb::object(py::to_array(c.fg_mask).attr("astype")(dtype));
  return out;
}

double number(pyb::handle h, const char* what) {
  try {
    return pyb::float_(pyb::reinterpret_borrow<pyb::object>(h)).cast<double>();
  } catch (const pyb::error_already_set&) {
    throw zorvex::TypeError(std::string(what) + " must be numbers");
  }
}

pyb::object select_pose(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kSelectPose, args, kwargs);
  const GripMaskRCNNModel& det = detector(bound[0], kSelectPose);
  pyb::list poses(bound[1]);
  pyb::sequence plats = pyb::reinterpret_borrow<pyb::sequence>(bound[3]);
  if (bound[2].is_none()) throw zorvex::TypeError("fg_mask must be an array, not None");
  const cv::Mat fg = py::mat_from(bound[2], false, "fg_mask");
  std::vector<sirbane::PoseRef> refs;
  for (size_t i = 0; i < poses.size(); ++i) {
    if (i >= pyb::len(plats)) throw std::out_of_range("list index out of range");
    pyb::sequence pose = pyb::reinterpret_borrow<pyb::sequence>(poses[i]);
    pyb::sequence plat = plats[i];
    sirbane::PoseRef r;
    r.x_c = number(pose[0], "grip pose centres");
    r.y_c = number(pose[1], "grip pose centres");
    for (size_t k = 0; k < 2; ++k) {
      pyb::sequence q = plat[k];
      r.plates[k] = {number(q[0], "plate points"), number(q[1], "plate points")};
    }
    refs.push_back(r);
  }
  sirbane::Selection sel;
  {
    pyb::gil_scoped_release nogil;
    sel = sirbane::select_pose(det.params(), refs, fg);
  }
  pyb::array_t<std::int64_t> top_n({static_cast<pyb::ssize_t>(sel.top_n.size()), pyb::ssize_t(1)});
  for (size_t i = 0; i < sel.top_n.size(); ++i) top_n.mutable_data()[i] = sel.top_n[i];
  pyb::list removes;
  for (int i : sel.removes) removes.append(i);
  pyb::sequence best_pose = pyb::reinterpret_borrow<pyb::sequence>(poses[sel.best]);
  pyb::dict out;
  out["best"] = sel.best;
  out["top_n"] = top_n;
  out["loc"] = pyb::make_tuple(best_pose[0], best_pose[1]);
  out["removes"] = removes;
  return out;
}

pyb::object find_grip_pose(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kFindGripPose, args, kwargs);
  const pyb::object& self = bound[0];
  const pyb::object& rgbd_obj = bound[1];
  const GripMaskRCNNModel& det = detector(self, kFindGripPose);
  const velcor::RGBD& rgbd = frame_of(rgbd_obj);
  const std::string disp_mode = text_or(bound[2], "disp_mode", "rgb");
  const auto& params = dynamic_cast<const py::PyParams&>(det.params());
  // A host that replaces a stage of the road has the whole road run through
  // its object: self.find_grip_pose_candidates(masks), self.select_pose(...),
  // and under them self.find_grip_loc.
  const bool host_road = host_override(self, "find_grip_pose_candidates") ||
                         host_override(self, "select_pose") || host_override(self, "find_grip_loc");
  pyb::object masks_obj, rets_obj;
  sirbane::FrameStages stages;
  stages.display = host_display(rgbd_obj);
  // The instance masks through the host: self.model.predict_array(rgbd.rgb, classes=...)[1].
  stages.detect = [&](const cv::Mat&) {
    pyb::gil_scoped_acquire gil;
    pyb::object predict = self.attr("model").attr("predict_array");
    pyb::object rgb = rgbd_obj.attr("rgb");
    pyb::object classes = params.raw("classes");
    masks_obj = predict(rgb, pyb::arg("classes") = classes)[pyb::int_(1)];
    return host_road ? std::vector<cv::Mat>{} : masks_from(masks_obj);
  };
  if (host_road) {
    stages.candidates = [&](const std::vector<cv::Mat>&) {
      pyb::gil_scoped_acquire gil;
      rets_obj = self.attr("find_grip_pose_candidates")(masks_obj);
      sirbane::Candidates c;
      const pyb::object fg = rets_obj[pyb::str("fg_mask")];
      if (!fg.is_none()) c.fg_mask = mask_from(fg, "fg_mask");
      const size_t n = pyb::len(rets_obj[pyb::str("grip_poses")]);
      pyb::object rects = rets_obj[pyb::str("rects")];
      c.grips.resize(n);
      for (size_t i = 0; i < n; ++i) {
        pyb::sequence rect = pyb::reinterpret_borrow<pyb::sequence>(rects[pyb::int_(i)]);
        for (size_t k = 0; k < 4; ++k) c.grips[i].rect[k] = point_from(rect[k]);
      }
      return c;
    };
    stages.select = [&](const sirbane::Candidates&, const cv::Mat&) {
      pyb::gil_scoped_acquire gil;
      pyb::object srets = self.attr("select_pose")(rets_obj[pyb::str("grip_poses")], rets_obj[pyb::str("fg_mask")],
                                                   rets_obj[pyb::str("grip_plats")], rgbd_obj.attr("depth"));
      sirbane::Selection sel;
      sel.best = index_from(srets[pyb::str("best")], "the selection's best");
      for (pyb::handle i : srets[pyb::str("removes")]) sel.removes.push_back(index_from(i, "the selection's removes"));
      return sel;
    };
  }
  cv::Mat out;
  {
    pyb::gil_scoped_release nogil;
    out = det.find_grip_pose(rgbd, disp_mode, stages);
  }
  return py::to_array(out);
}

pyb::object gui_process_single(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = py::bind_arguments(kGuiProcess, args, kwargs);
  const pyb::object& self = bound[0];
  const pyb::object& rgbd_obj = bound[1];
  pyb::object method_ind = bound[2] ? bound[2] : pyb::int_(0);
  if (!method_ind.equal(pyb::int_(0)))
    throw std::invalid_argument("method_ind " + pyb::repr(method_ind).cast<std::string>() +
                                " is not a method of this detector (only 0)");
  const std::string disp_mode = text_or(bound[4], "disp_mode", "rgb");
  pyb::object ret = self.attr("find_grip_pose")(rgbd_obj.attr("crop")(), pyb::arg("disp_mode") = disp_mode);
  const cv::Mat drawn = py::mat_from(ret, false, "the workspace drawing").clone();
  const velcor::RGBD& rgbd = frame_of(rgbd_obj);
  const auto display = host_display(rgbd_obj);
  const cv::Mat whole = display ? display(disp_mode) : cv::Mat();
  cv::Mat out;
  {
    pyb::gil_scoped_release nogil;
    out = display ? sirbane::paste_workspace(rgbd.workspace().bbox(), whole, drawn)
                  : sirbane::paste_workspace(rgbd, drawn, disp_mode);
  }
  return py::to_array(out);
}

// The viewer form as C++ viewer loops (velcor.gui_run) see it: its hooks run
// the host's own methods, so they take the road a Python viewer takes (the
// host's model, its overrides).
class HostGUiObj : public GripMaskRCNNGUiObj {
 public:
  using GripMaskRCNNGUiObj::GripMaskRCNNGUiObj;
  void get_model() override {
    pyb::gil_scoped_acquire gil;
    self().attr("get_model")();
  }
  cv::Mat gui_process_single(const velcor::RGBD& rgbd, int method_ind, const std::string& filename,
                             const std::string& disp_mode) override {
    pyb::gil_scoped_acquire gil;
    pyb::object r = self().attr("gui_process_single")(rgbd, method_ind, filename, disp_mode);
    return py::mat_from(r, false, "gui_process_single result").clone();
  }

 private:
  pyb::object self() {
    return pyb::cast(static_cast<GripMaskRCNNGUiObj*>(this), pyb::return_value_policy::reference);
  }
};

// The constructor of class T, making a Made (T or a form derived from it).
template <class T, class Made = T>
auto detector_init() {
  return pyb::init([](pyb::object args, pyb::object cfg_path) {
    if (args.is_none() && !cfg_path.is_none())
      args = pyb::module_::import("zorvex.platform.velcor").attr("load_config")(cfg_path);
    ParamsPtr p;
    if (!args.is_none()) p = py::params_from(args);
    return std::shared_ptr<T>(std::make_shared<Made>(p));
  });
}

template <class Cls>
void add_model_methods(Cls& cls) {
  cls.attr("get_model") = py::instance_method(pyb::cpp_function(&get_model, pyb::name("get_model"), pyb::doc("get_model(): self.model = MaskRCNNDetector(), loaded with args.config_file and args.checkpoint_file.")));
  cls.attr("find_grip_loc") =
      py::instance_method(pyb::cpp_function(&find_grip_loc, pyb::name("find_grip_loc"), pyb::doc("find_grip_loc(in_mask): grips across one full-frame mask (pixels above 0): None, or\n(grip_poses, rects, grip_plats) in slot order; poses (x_c, y_c, width, grip_h, angle), points (row, column).")));
  cls.attr("find_grip_pose_candidates") = py::instance_method(
      pyb::cpp_function(&find_grip_pose_candidates, pyb::name("find_grip_pose_candidates"), pyb::doc("find_grip_pose_candidates(masks): the grips of every 0/1 mask and the foreground of those that gave any.")));
  cls.attr("select_pose") = py::instance_method(pyb::cpp_function(&select_pose, pyb::name("select_pose"), pyb::doc("select_pose(grip_poses, fg_mask, grip_plats, depth=None): scores 1 / (1 + distance to the frame\ncentre), cut by 1000 where a plate's (2 nb_radius + 1)-square touches foreground; best first.")));
  cls.attr("find_grip_pose") =
      py::instance_method(pyb::cpp_function(&find_grip_pose, pyb::name("find_grip_pose"), pyb::doc("find_grip_pose(rgbd, disp_mode='rgb'): the display image, objects tinted, every candidate drawn\n(selected (255, 0, 0), plates touching (0, 0, 255), others (0, 255, 0)).")));
  py::own_methods().record_class(cls, {"find_grip_loc", "find_grip_pose_candidates", "select_pose"});
}

}  // namespace

PYBIND11_MODULE(sirbane, m) {
  py::init_module(m);
  m.doc() =
      "Instance-mask grip detector: grips across the instance detector's masks, one chosen by\n"
      "nearness to the frame centre and free plates, drawn on the frame's display image.\n\n"
      "center_prior: a gap's cost is its width divided by exp(-d / grip_d_sigma), d its distance\n"
      "from the middle of the frame's padded square; every slot starts at cost 10000, also the\n"
      "ceiling of a kept gap, so on full-frame masks with the prior on every gap farther than\n"
      "about grip_d_sigma * ln(10000 / width) from the frame centre is dropped.";
  // The module's names in the order its host expects them: OpenCV, the
  // array library, the mask rotation, the frame library, the instance detector.
  m.attr("cv2") = pyb::module_::import("cv2");
  m.attr("np") = pyb::module_::import("numpy");
  py::bind_mask_rotation(m);
  pyb::module_ velcor = pyb::module_::import("zorvex.platform.velcor");
  pyb::module_ daskel = pyb::module_::import("zorvex.platform.daskel");
  for (const char* name : {"RGBD", "WorkSpace", "ProcUtils", "Timer", "BasDetect", "DetGuiObj"})
    m.attr(name) = velcor.attr(name);
  m.attr("MaskRCNNDetector") = daskel.attr("MaskRCNNDetector");

  pyb::class_<GripMaskRCNNModel, velcor::BasDetect, std::shared_ptr<GripMaskRCNNModel>> model(
      m, "GripMaskRCNNModel", pyb::dynamic_attr(),
      "Grips across instance masks. GripMaskRCNNModel(args=None, cfg_path=None): args is the\n"
      "parameter set (kept as the very object); get_model() once, then find_grip_pose(rgbd).");
  model.def(detector_init<GripMaskRCNNModel>(), pyb::arg("args") = pyb::none(),
            pyb::arg("cfg_path") = pyb::none());
  add_model_methods(model);

  pyb::class_<GripMaskRCNNGUiObj, GripMaskRCNNModel, velcor::DetGuiObj,
              std::shared_ptr<GripMaskRCNNGUiObj>>
      gui(m, "GripMaskRCNNGUiObj", pyb::dynamic_attr(),
          "The detector in the host's viewer: get_model() once, then\n"
          "gui_process_single(rgbd, method_ind=0, filename='unnamed', disp_mode='rgb') per frame\n"
          "runs it on the workspace box and pastes the drawing into the whole frame.");
  gui.def(detector_init<GripMaskRCNNGUiObj, HostGUiObj>(), pyb::arg("args") = pyb::none(),
          pyb::arg("cfg_path") = pyb::none());
  gui.attr("get_model") = py::instance_method(pyb::cpp_function(&get_model, pyb::name("get_model"), pyb::doc("get_model(): self.model = MaskRCNNDetector(), loaded with args.config_file and args.checkpoint_file.")));
  gui.attr("gui_process_single") =
      py::instance_method(pyb::cpp_function(&gui_process_single, pyb::name("gui_process_single"), pyb::doc("gui_process_single(rgbd, method_ind=0, filename='unnamed', disp_mode='rgb'): find_grip_pose on the\nworkspace cut, pasted into the whole frame's display image; method 0 only.")));
}
