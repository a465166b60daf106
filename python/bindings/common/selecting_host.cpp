#include "common/selecting_host.h"

#include <algorithm>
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

selecting::FrameHooks frame_hooks(const pyb::object& self, std::function<std::shared_ptr<PyParams>()> params) {
  selecting::FrameHooks hooks;
  const CropRectHooks record = crop_rect_hooks(self, params);
  hooks.take_crop_rect = record.take;
  hooks.record_crop = record.whole_image;
  hooks.write_wcenter = [params](std::int64_t row, std::int64_t col) {
    pyb::gil_scoped_acquire gil;
    params()->set_raw("wcenter", pyb::make_tuple(row, col));
  };
  return hooks;
}

cv::Mat foreground_of(pyb::handle obj) {
  cv::Mat fg = mat_from(obj, false, "fg_mask");
  if (fg.channels() != 1) throw std::invalid_argument("fg_mask must be a 2-D array");
  if (fg.depth() != CV_8U) fg = fg.empty() ? cv::Mat(fg.rows, fg.cols, CV_8U) : cv::Mat(fg != 0);
  return fg;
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
  const cv::Mat fg = foreground_of(bound[2]);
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

namespace {

// What a host's replacements made of a frame's candidates: the host's very
// entries, held for the result, and let go with the interpreter lock taken.
struct HostEntries {
  bool lists = false;  // poses, rects and plats hold the candidates' entries
  pyb::object poses, rects, plats;
  pyb::object mapping;      // the candidate mapping of a host's collection
  bool im_in_place = false;  // the road drew on the mapping's "im" itself
  HostEntries() : poses(pyb::list()), rects(pyb::list()), plats(pyb::list()) {}
  ~HostEntries() {
    pyb::gil_scoped_acquire gil;
    poses = rects = plats = mapping = pyb::object();
  }
};

// One grip of a host's lists as the road draws and chooses it: the centre,
// the four corners and the two plate points.
selecting::RegionGrip host_grip(pyb::handle pose, pyb::handle rect, pyb::handle plat) {
  selecting::RegionGrip g;
  pyb::sequence p = pyb::reinterpret_borrow<pyb::sequence>(pose);
  g.pose.x_c = host_number(p[0]).value;
  g.pose.y_c = host_number(p[1]).value;
  g.rect = host_points<4>(rect, host_point, "a grip rectangle has four corners");
  g.plates = host_points<2>(plat, host_point, "a grip has two plate points");
  return g;
}

// The grips of three parallel host lists; with `keep`, their entries are
// appended to the held lists as they are.
std::vector<selecting::RegionGrip> host_grips(pyb::handle poses, pyb::handle rects, pyb::handle plats,
                                              HostEntries* keep) {
  pyb::sequence P = pyb::reinterpret_borrow<pyb::sequence>(poses);
  pyb::sequence R = pyb::reinterpret_borrow<pyb::sequence>(rects);
  pyb::sequence L = pyb::reinterpret_borrow<pyb::sequence>(plats);
  const size_t n = pyb::len(P);
  if (pyb::len(R) < n || pyb::len(L) < n)
    throw std::invalid_argument("grip_poses, rects and grip_plats must be of one length");
  std::vector<selecting::RegionGrip> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(host_grip(P[i], R[i], L[i]));
    if (keep) {
      keep->poses.attr("append")(P[i]);
      keep->rects.attr("append")(R[i]);
      keep->plats.attr("append")(L[i]);
    }
  }
  return out;
}

// The collection's region search as a host replaced it: called as
// self.find_grip_loc(mask, ind, (row, col)), its four items read back.
selecting::RegionSearch host_search(pyb::object method, std::shared_ptr<HostEntries> keep) {
  keep->lists = true;
  return [method, keep](const cv::Mat& mask, std::int64_t ind, search::PointD box_org) {
    pyb::gil_scoped_acquire gil;
    const pyb::tuple res(method(to_array(mask), ind, point_tuple(box_org)));
    if (res.size() != 4) throw std::invalid_argument("find_grip_loc must return four items");
    if (res[0].is_none()) return std::vector<selecting::RegionGrip>();
    return host_grips(res[0], res[1], res[2], keep.get());
  };
}

// The selection a host's select_pose returned: "best" as a position among
// `n` poses (from the end when negative), "removes" as positions.
selecting::Selection host_selection(pyb::handle srets, size_t n) {
  const auto position = [](pyb::handle v) {
    const pyb::object i = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(v.ptr()));
    if (!i) throw pyb::error_already_set();
    const long long x = PyLong_AsLongLong(i.ptr());
    if (x == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    return static_cast<std::int64_t>(x);
  };
  selecting::Selection sel;
  sel.best = position(srets[pyb::str("best")]);
  if (sel.best < 0) sel.best += static_cast<std::int64_t>(n);
  if (sel.best < 0 || sel.best >= static_cast<std::int64_t>(n)) throw pyb::index_error("list index out of range");
  for (auto r : srets[pyb::str("removes")]) sel.removes.push_back(position(r));
  std::sort(sel.removes.begin(), sel.removes.end());
  return sel;
}

}  // namespace

pyb::dict run_collection(const SelectingClass& cls, pyb::handle self, pyb::handle org_im,
                         pyb::object detect_rets) {
  const auto params = params_of(self);
  params->write_by_update(cls.writes_by_update);
  const std::array<int, 4> crop = crop_rect_of(self);
  const cv::Mat im = mat_from(org_im, false, "org_im");
  const selecting::DetectionSource source = detection_source(std::move(detect_rets));
  auto host = std::make_shared<HostEntries>();
  selecting::RegionSearch search;
  if (pyb::object loc = cls.own->override_of(self, "find_grip_loc")) search = host_search(loc, host);
  selecting::Candidates c;
  {
    pyb::gil_scoped_release nogil;
    c = selecting::collect(*params, cls.mode, im, crop, source, search);
  }
  pyb::dict out = candidate_mapping(c);
  if (host->lists) {
    out["grip_poses"] = host->poses;
    out["rects"] = host->rects;
    out["grip_plats"] = host->plats;
  }
  return out;
}

pyb::dict run_frame_road(const SelectingClass& cls, FrameRoad road, const pyb::object& self,
                         const pyb::object& inputs, pyb::object detect_rets) {
  // The parameter set is found where the road first reads it (after its banner).
  auto params = std::make_shared<SelfParams>(self, cls.writes_by_update);
  auto held_dets = std::make_shared<Held>(detect_rets);
  const selecting::DetectionSource source = detection_source(std::move(detect_rets));
  selecting::FrameHooks hooks = frame_hooks(self, [params] { return params->resolve(); });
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

  // The steps a host replaced, called through the object.
  auto host = std::make_shared<HostEntries>();
  const selecting::Collect mode = cls.mode;
  if (pyb::object collect = cls.own->override_of(self, "find_grip_pose_candidates")) {
    hooks.collect = [collect, host, held, held_dets, mode](const cv::Mat&, const std::array<int, 4>& crop) {
      pyb::gil_scoped_acquire gil;
      pyb::object im = held->obj["im"];
      if (mode == selecting::Collect::Cropping) {
        const pyb::object all = pyb::reinterpret_steal<pyb::object>(PySlice_New(nullptr, nullptr, nullptr));
        im = im[pyb::make_tuple(pyb::slice(crop[0], crop[2], 1), pyb::slice(crop[1], crop[3], 1), all)];
      }
      pyb::object rets = collect(im, held_dets->obj);
      host->mapping = rets;
      host->poses = rets["grip_poses"];
      host->rects = rets["rects"];
      host->plats = rets["grip_plats"];
      host->lists = true;
      selecting::Candidates c;
      c.grips = host_grips(host->poses, host->rects, host->plats, nullptr);
      c.fg_mask = foreground_of(rets["fg_mask"]);
      // The road draws on the collection's own image where it can (an 8-bit
      // colour array it may write in place), on a copy otherwise.
      pyb::object drawing = rets["im"];
      if (pyb::isinstance<pyb::array>(drawing)) {
        pyb::array a = pyb::reinterpret_borrow<pyb::array>(drawing);
        host->im_in_place = a.ndim() == 3 && a.shape(2) == 3 && a.writeable() &&
                            a.dtype().is(pyb::dtype::of<std::uint8_t>()) &&
                            (a.flags() & pyb::array::c_style);
      }
      c.im = host->im_in_place ? mat_from(drawing, true, "im") : mat_from(drawing, false, "im").clone();
      return c;
    };
  } else if (pyb::object loc = cls.own->override_of(self, "find_grip_loc")) {
    hooks.find_grip_loc = host_search(loc, host);
  }
  if (pyb::object select = cls.own->override_of(self, "select_pose")) {
    hooks.select = [select, host, held, mode](const std::vector<selecting::RegionGrip>& grips,
                                              const cv::Mat& fg_mask, bool have_depth) {
      pyb::gil_scoped_acquire gil;
      if (!host->lists) {
        // the detector's own candidates, in the forms its collection hands out
        GripLists l = grip_lists(grips);
        host->poses = l.poses;
        host->rects = l.rects;
        host->plats = l.plats;
        host->lists = true;
      }
      // the selecting detector hands on the collection's own mask; the
      // cropping one a new one of the frame's size
      pyb::object fg = mode == selecting::Collect::Selecting && host->mapping ? pyb::object(host->mapping["fg_mask"])
                                                                             : pyb::object(to_array(fg_mask));
      pyb::object srets = have_depth ? select(host->poses, fg, host->plats, held->obj["depth"])
                                     : select(host->poses, fg, host->plats);
      return host_selection(srets, grips.size());
    };
  }

  selecting::PoseResult res;
  {
    pyb::gil_scoped_release nogil;
    res = road(*params, cv::Mat(), false, source, hooks);
  }
  pyb::dict out;
  // The drawing: the collection's own image where the road drew on it or
  // returns it untouched, else a new array.
  const bool collection_image =
      host->mapping && (res.found ? host->im_in_place && mode == selecting::Collect::Selecting : true);
  out["im"] = collection_image ? pyb::object(host->mapping["im"]) : pyb::object(to_array(res.im));
  if (!res.found)
    out["pose"] = pyb::none();
  else if (host->lists)
    out["pose"] = host->poses[pyb::int_(res.selection.best)];
  else
    out["pose"] = pose_tuple(res.grips[res.selection.best].pose);
  return out;
}

}  // namespace zorvex::py
