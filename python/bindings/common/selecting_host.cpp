#include "common/selecting_host.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/detections.h"
#include "common/region_detections.h"

namespace zorvex::py {

namespace {

// A coordinate as the host sees it: a real when `real`, else a whole pixel as an int.
pyb::object number(double v, bool real = false) {
  if (!real && v == std::floor(v) && std::abs(v) < 9e18) return pyb::int_(static_cast<long long>(v));
  return pyb::float_(v);
}

}  // namespace

// A host object that may be let go without the interpreter lock held.
struct Held {
  pyb::object obj;
  explicit Held(pyb::object o) : obj(std::move(o)) {}
  ~Held() {
    pyb::gil_scoped_acquire gil;
    obj = pyb::object();
  }
};

selecting::DetectionSource detection_source(pyb::object detect_rets) {
  auto rets = std::make_shared<Held>(std::move(detect_rets));
  auto boxes = std::make_shared<Held>(pyb::none());
  auto masks = std::make_shared<Held>(pyb::none());
  selecting::DetectionSource src;
  src.open = [rets, boxes, masks] {
    pyb::gil_scoped_acquire gil;
    boxes->obj = rets->obj["boxes"];
    masks->obj = rets->obj["masks"];
  };
  src.entry = [boxes, masks](size_t j) {
    pyb::gil_scoped_acquire gil;
    pyb::object entry = boxes->obj[pyb::int_(j)];
    auto class_masks = std::make_shared<Held>(masks->obj[pyb::int_(j)]);
    pyb::object np = pyb::module_::import("numpy");
    pyb::array_t<double> arr =
        np.attr("ascontiguousarray")(entry, np.attr("float64")).cast<pyb::array_t<double>>();
    selecting::ClassEntry e;
    // The class's number of rows is all that a skipped class needs; rows that
    // cannot hold a box and a score are refused only when they are visited.
    if (arr.ndim() == 0) throw std::invalid_argument("the boxes of a class must be an array of rows");
    const auto rows = arr.shape(0);
    if (rows > std::numeric_limits<int>::max()) throw std::invalid_argument("too many boxes in a class");
    if (arr.ndim() == 2 && arr.shape(1) >= 5)
      e.boxes = cv::Mat(static_cast<int>(rows), static_cast<int>(arr.shape(1)), CV_64F,
                        const_cast<double*>(arr.data()))
                    .clone();
    else
      e.boxes = cv::Mat(static_cast<int>(rows), 1, CV_64F, cv::Scalar(0));
    e.mask = [class_masks](int i) {
      pyb::gil_scoped_acquire gil;
      return mask_from(pyb::object(class_masks->obj[pyb::int_(i)]), "mask").clone();
    };
    return e;
  };
  return src;
}

pyb::tuple point_tuple(const search::PointD& p, Reals reals) {
  return pyb::make_tuple(number(p.row, reals.row), number(p.col, reals.col));
}

pyb::tuple pose_tuple(const selecting::GripPose& p, Reals reals) {
  pyb::object grip_h = p.grip_h_is_int ? pyb::object(pyb::int_(p.grip_h))
                                        : pyb::object(pyb::float_(static_cast<double>(p.grip_h)));
  pyb::object angle = p.angle_is_int ? pyb::object(pyb::int_(static_cast<long long>(p.angle)))
                                     : pyb::object(pyb::float_(p.angle));
  return pyb::make_tuple(number(p.x_c, reals.col), number(p.y_c, reals.row), p.width, grip_h, angle);
}

GripLists grip_lists(const std::vector<selecting::RegionGrip>& grips, Reals reals) {
  GripLists out;
  for (const auto& g : grips) {
    out.poses.append(pose_tuple(g.pose, reals));
    pyb::list rect, plat;
    for (const auto& c : g.rect) rect.append(point_tuple(c, reals));
    for (const auto& c : g.plates) plat.append(point_tuple(c, reals));
    out.rects.append(rect);
    out.plats.append(plat);
  }
  return out;
}

pyb::dict candidate_mapping(const selecting::Candidates& c) {
  GripLists l = grip_lists(c.grips);
  pyb::dict out;
  out["im"] = to_array(c.im);
  out["grip_poses"] = l.poses;
  out["rects"] = l.rects;
  out["grip_plats"] = l.plats;
  out["fg_mask"] = to_array(c.fg_mask);
  return out;
}

std::array<int, 4> crop_rect_of(pyb::handle self) {
  pyb::object r = self.attr("crop_rect");
  std::array<int, 4> out{};
  size_t k = 0;
  for (auto v : r) {
    if (k == 4) break;
    out[k++] = selecting::trunc_coord(pyb::float_(pyb::reinterpret_borrow<pyb::object>(v)).cast<double>());
  }
  if (k < 4) throw std::invalid_argument("crop_rect must hold top, left, bottom and right");
  return out;
}

selecting::FrameHooks frame_hooks(const pyb::object& self, const std::shared_ptr<PyParams>& params) {
  selecting::FrameHooks hooks;
  const CropRectHooks record = crop_rect_hooks(self, params);
  hooks.take_crop_rect = record.take;
  hooks.record_crop = record.whole_image;
  hooks.write_wcenter = [params](std::int64_t row, std::int64_t col) {
    pyb::gil_scoped_acquire gil;
    params->set_raw("wcenter", pyb::make_tuple(row, col));
  };
  return hooks;
}

namespace {
const Signature kSelectPose{"select_pose", {"self", "grip_poses", "fg_mask", "grip_plats", "depth"}, 4};

double coordinate(pyb::handle v) { return pyb::float_(pyb::reinterpret_borrow<pyb::object>(v)).cast<double>(); }
}  // namespace

pyb::object select_pose_method(pyb::args args, pyb::kwargs kwargs) {
  const auto bound = bind_arguments(kSelectPose, args, kwargs);
  const auto params = params_from(bound[0].attr("args"));
  pyb::sequence poses = pyb::reinterpret_borrow<pyb::sequence>(bound[1]);
  std::vector<std::array<double, 2>> centers;
  for (auto p : poses) {
    pyb::sequence s = pyb::reinterpret_borrow<pyb::sequence>(p);
    centers.push_back({coordinate(s[0]), coordinate(s[1])});
  }
  cv::Mat fg = mat_from(bound[2], false, "fg_mask");
  if (fg.channels() != 1) throw std::invalid_argument("fg_mask must be a 2-D array");
  if (fg.depth() != CV_8U) fg = fg.empty() ? cv::Mat(fg.rows, fg.cols, CV_8U) : cv::Mat(fg != 0);
  std::vector<std::vector<search::PointD>> plates;
  for (auto entry : bound[3]) {
    if (plates.size() == centers.size()) break;  // entries past the last pose are not read
    std::vector<search::PointD> pts;
    for (auto pt : entry) {
      pyb::sequence s = pyb::reinterpret_borrow<pyb::sequence>(pt);
      pts.push_back({coordinate(s[0]), coordinate(s[1])});
    }
    plates.push_back(std::move(pts));
  }
  selecting::Selection sel;
  {
    pyb::gil_scoped_release nogil;
    sel = selecting::select_pose(*params, centers, fg, plates);
  }
  pyb::array_t<std::int64_t> top({static_cast<pyb::ssize_t>(sel.top_n.size()), pyb::ssize_t(1)});
  for (size_t i = 0; i < sel.top_n.size(); ++i) top.mutable_at(i, 0) = sel.top_n[i];
  pyb::list removes;
  for (auto r : sel.removes) removes.append(r);
  pyb::sequence best_pose = poses[pyb::int_(sel.best)];
  pyb::dict out;
  out["best"] = pyb::int_(sel.best);
  out["top_n"] = top;
  out["loc"] = pyb::make_tuple(best_pose[0], best_pose[1]);
  out["removes"] = removes;
  return out;
}

namespace {

// One offset of a point: a host integer as a whole pixel (held within range),
// a real exactly as given, which makes the coordinates it moves reals.
struct Offset {
  double value = 0;
  bool real = false;
};
Offset offset_of(pyb::handle v) {
  if (PyIndex_Check(v.ptr())) return {static_cast<double>(selecting::trunc_coord(coordinate(v))), false};
  return {coordinate(v), true};
}

}  // namespace

pyb::object find_grip_loc_call(const std::shared_ptr<PyParams>& params, pyb::object in_mask,
                               pyb::handle ind, pyb::handle box_org, pyb::handle crop_owner) {
  const cv::Mat mask = mask_from(in_mask, "in_mask");
  // The index's text as the file system takes it (any text of the host).
  pyb::str ind_text(ind);
  PyObject* encoded = PyUnicode_EncodeFSDefault(ind_text.ptr());
  if (!encoded) throw pyb::error_already_set();
  const std::string text = pyb::reinterpret_steal<pyb::bytes>(encoded).cast<std::string>();
  pyb::sequence org = pyb::reinterpret_borrow<pyb::sequence>(box_org);
  const Offset row = offset_of(org[0]), col = offset_of(org[1]);
  std::vector<selecting::RegionGrip> grips;
  {
    pyb::gil_scoped_release nogil;
    grips = selecting::find_grip_loc(*params, mask, text, {row.value, col.value});
  }
  if (grips.empty()) return pyb::make_tuple(pyb::none(), pyb::none(), pyb::none(), in_mask);
  Reals reals{row.real, col.real};
  if (crop_owner) {
    // The crop origin (top, left) of the detector's workspace, added last.
    pyb::sequence crop = pyb::reinterpret_borrow<pyb::sequence>(crop_owner.attr("crop_rect"));
    const Offset top = offset_of(crop[0]), left = offset_of(crop[1]);
    const auto shift = [&](search::PointD& p) {
      p.row += top.value;
      p.col += left.value;
    };
    for (selecting::RegionGrip& g : grips) {
      for (auto& c : g.rect) shift(c);
      for (auto& c : g.plates) shift(c);
      g.pose.y_c += top.value;
      g.pose.x_c += left.value;
    }
    reals.row = reals.row || top.real;
    reals.col = reals.col || left.real;
  }
  GripLists l = grip_lists(grips, reals);
  return pyb::make_tuple(l.poses, l.rects, l.plats, in_mask);
}

std::shared_ptr<PyParams> params_of(pyb::handle self) {
  return params_from(pyb::reinterpret_borrow<pyb::object>(self).attr("args"));
}

pyb::dict run_collection(selecting::Collect mode, pyb::handle self, pyb::handle org_im,
                         pyb::object detect_rets) {
  const auto params = params_of(self);
  const std::array<int, 4> crop = crop_rect_of(self);
  const cv::Mat im = mat_from(org_im, false, "org_im");
  const selecting::DetectionSource source = detection_source(std::move(detect_rets));
  selecting::Candidates c;
  {
    pyb::gil_scoped_release nogil;
    c = selecting::collect(*params, mode, im, crop, source);
  }
  return candidate_mapping(c);
}

pyb::dict run_frame_road(FrameRoad road, const pyb::object& self, const pyb::object& inputs,
                         pyb::object detect_rets) {
  const auto params = params_of(self);
  const selecting::DetectionSource source = detection_source(std::move(detect_rets));
  selecting::FrameHooks hooks = frame_hooks(self, params);
  // The input is looked at where the road first needs it (after its banner
  // and have_depth), so a frame without "im" fails there.
  auto held = std::make_shared<Held>(inputs);
  auto picture = std::make_shared<Held>(pyb::none());
  hooks.has_depth = [held] {
    pyb::gil_scoped_acquire gil;
    const int found = PySequence_Contains(held->obj.ptr(), pyb::str("depth").ptr());
    if (found < 0) throw pyb::error_already_set();
    return found == 1;
  };
  hooks.image = [held, picture] {
    pyb::gil_scoped_acquire gil;
    picture->obj = held->obj["im"];  // kept: the matrix may be a view of its buffer
    return mat_from(picture->obj, false, "im");
  };
  selecting::PoseResult res;
  {
    pyb::gil_scoped_release nogil;
    res = road(*params, cv::Mat(), false, source, hooks);
  }
  pyb::dict out;
  out["im"] = to_array(res.im);
  out["pose"] = res.found ? pyb::object(pose_tuple(res.grips[res.selection.best].pose)) : pyb::none();
  return out;
}

}  // namespace zorvex::py
