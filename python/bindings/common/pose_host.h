#pragma once
// What the pose modules (pellatrix, calverd, osterly, yevolt) share on the
// host side:
//
// - conversions between host values and the core's numbers, points, score
//   sequences, colours and images (whole numbers stay whole, an image handed
//   in is viewed without a copy and kept alive by the pose);
// - host views: a pose or a set remembers the very host objects it was handed
//   (`g.depth is arr`, `s.grips is my_list`) and hands them back for as long
//   as the core's value is the one they show; once the core replaces a value
//   (a trimmed patch, a recoloured set) a new host object is made, once, and
//   kept in turn;
// - sets keep the caller's containers: before every call the core's copy is
//   refreshed from them, so edits made through the caller's own reference
//   are seen, and growing a set grows the caller's list;
// - the workspace and parameter set behind the core's interfaces: the frame
//   library's WorkSpace is used directly, any other object through its
//   contain_points / center_bias / get_bound_mask_pts methods.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/toolkit.h"
#include "platform/velcor/rgbd.h"
#include "pose/grip.h"
#include "pose/image.h"
#include "pose/num.h"
#include "pose/pose_set.h"
#include "pose/workspace_query.h"

namespace zorvex::py {

namespace pyb = pybind11;

// ---- numbers and points -------------------------------------------------------
Num num_from(pyb::handle h, const char* what = "value");
std::optional<Num> opt_num_from(pyb::handle h, const char* what = "value");
pyb::object num_obj(const Num& n);
pyb::object opt_num_obj(const std::optional<Num>& n);
std::int64_t index_from(pyb::handle h, const char* what = "index");
std::vector<std::int64_t> indices_from(pyb::handle h, const char* what = "inds");
pyb::list int_list(const std::vector<std::int64_t>& v);

// (x, y): exactly two numbers.
PointN point_from(pyb::handle h, const char* what = "point");
pyb::tuple point_obj(const PointN& p);
std::optional<PointN> opt_point_from(pyb::handle h, const char* what = "point");

// Two plate points (a list, a tuple or a 2 x 2 array).
PlatePoints plates_from(pyb::handle h);
pyb::object plates_obj(const PlatePoints& p);

// ---- score sequences and colours ---------------------------------------------------
ScoreSeq scores_from(pyb::handle h, const char* what = "scores");
pyb::object scores_obj(const ScoreSeq& s);
Color color_from(pyb::handle h);
std::vector<Color> colors_from(pyb::handle h);
pyb::tuple color_obj(const Color& c);
pyb::list colors_obj(const std::vector<Color>& c);

// ---- images ----------------------------------------------------------------------
// A host array as an image field: viewed without a copy when its layout
// allows (the array is then kept alive by the image), else copied. `lenient`
// accepts an object that is no array (kept only on the host side).
Image image_from(pyb::handle h, bool lenient, const char* what);
// A writable numpy view of the image's matrix (None for no image);
// `channel_axis` as for to_array.
pyb::object image_obj(const Image& im, bool channel_axis = false);
std::optional<ImageList> images_from(pyb::handle h, const char* what);
// A pose's classifier patches (`arrays`) as a list of views, each rows x
// columns x channels as the frame's `array` gives it, one channel included
// (None for no list).
pyb::object patches_obj(const std::optional<ImageList>& patches);

// Keeps a host object alive from core data; lets it go with the lock held.
std::shared_ptr<const void> hold(pyb::object obj);

// ---- host views ------------------------------------------------------------------
struct MatSig {
  const void* data = nullptr;
  int rows = 0, cols = 0, type = 0;
  size_t step = 0;
  bool present = false;
  bool operator==(const MatSig& o) const {
    return data == o.data && rows == o.rows && cols == o.cols && type == o.type &&
           step == o.step && present == o.present;
  }
};
MatSig sig_of(const Image& im);
std::optional<std::vector<MatSig>> sig_of(const std::optional<ImageList>& l);

// A host object together with the core value it shows.
template <class Sig>
struct View {
  pyb::object obj;
  Sig sig{};
  bool valid = false;
  void set(pyb::object o, const Sig& s) {
    obj = std::move(o);
    sig = s;
    valid = true;
  }
  template <class Build>
  pyb::object get(const Sig& now, Build build) {
    if (valid && sig == now) return obj;
    set(build(), now);
    return obj;
  }
};

// A host container of a set, valid while the core's container generation is
// the one it was made or refreshed at.
struct Slot {
  pyb::object obj;
  std::uint64_t gen = 0;
  bool valid = false;
  void set(pyb::object o, std::uint64_t g) {
    obj = std::move(o);
    gen = g;
    valid = true;
  }
  bool live(std::uint64_t g) const { return valid && gen == g; }
};

// The host state of a core object: made on first use, released with the lock.
template <class H, class Core>
H& host_of(Core& core) {
  if (!core.host) {
    core.host = std::shared_ptr<H>(new H(), [](H* p) {
      pyb::gil_scoped_acquire gil;
      delete p;
    });
  }
  return *static_cast<H*>(core.host.get());
}

// ---- sets ---------------------------------------------------------------------
// Host views of a candidate set's containers.
struct SetHost {
  Slot items, scores, exp_scores, colors;
};

// Poses of a host list or tuple; a pose that is no P raises TypeError.
// One pose of the set's kind; None (which the caster would let through as a
// null pointer) is refused like any other object.
template <class P>
std::shared_ptr<P> pose_from(pyb::handle item, const char* what) {
  std::shared_ptr<P> p;
  try {
    if (!item.is_none()) p = item.cast<std::shared_ptr<P>>();
  } catch (const pyb::cast_error&) {
  }
  if (!p)
    throw TypeError(std::string(what) + " must hold " + what + " poses, not " +
                    std::string(Py_TYPE(item.ptr())->tp_name));
  return p;
}

template <class P>
std::vector<std::shared_ptr<P>> poses_from(pyb::handle seq, const char* what) {
  std::vector<std::shared_ptr<P>> out;
  for (pyb::handle item : seq) out.push_back(pose_from<P>(item, what));
  return out;
}

template <class P>
pyb::object poses_obj(const std::vector<std::shared_ptr<P>>& v, SeqForm form) {
  pyb::list out;
  for (const auto& p : v) out.append(pyb::cast(p));
  if (form == SeqForm::Tuple) return pyb::tuple(out);
  return std::move(out);
}

inline bool is_list_or_tuple(pyb::handle h) {
  return PyList_Check(h.ptr()) || PyTuple_Check(h.ptr());
}

// Brings the core's containers up to date with the caller's host containers
// (edits made through the caller's own reference).
template <class P, class S>
void refresh_set(S& s, const char* what) {
  if (!s.host) return;
  SetHost& h = *static_cast<SetHost*>(s.host.get());
  if (h.items.live(s.items_gen())) {
    s.set_items(poses_from<P>(h.items.obj, what), PyTuple_Check(h.items.obj.ptr()) ? SeqForm::Tuple : SeqForm::List);
    h.items.gen = s.items_gen();
  }
  if (h.scores.live(s.scores_gen())) {
    s.set_score_seq(scores_from(h.scores.obj));
    h.scores.gen = s.scores_gen();
  }
  if (h.colors.live(s.colors_gen())) {
    s.set_colors(colors_from(h.colors.obj));
    h.colors.gen = s.colors_gen();
  }
}

template <class P, class S>
pyb::object items_get(S& s) {
  SetHost& h = host_of<SetHost>(s);
  if (!h.items.live(s.items_gen())) h.items.set(poses_obj(s.items(), s.items_form()), s.items_gen());
  return h.items.obj;
}
template <class S>
pyb::object scores_get(S& s) {
  if (!s.scores()) return pyb::none();
  SetHost& h = host_of<SetHost>(s);
  if (!h.scores.live(s.scores_gen())) h.scores.set(scores_obj(*s.scores()), s.scores_gen());
  return h.scores.obj;
}
template <class S>
pyb::object colors_get(S& s) {
  if (!s.colors()) return pyb::none();
  SetHost& h = host_of<SetHost>(s);
  if (!h.colors.live(s.colors_gen())) h.colors.set(colors_obj(*s.colors()), s.colors_gen());
  return h.colors.obj;
}

// Keeps the given host containers as the set's own (after construction or
// an assignment).
template <class S>
void adopt(S& s, pyb::handle items, pyb::handle scores, pyb::handle colors) {
  SetHost& h = host_of<SetHost>(s);
  if (items && is_list_or_tuple(items))
    h.items.set(pyb::reinterpret_borrow<pyb::object>(items), s.items_gen());
  if (scores && !scores.is_none() && s.scores())
    h.scores.set(pyb::reinterpret_borrow<pyb::object>(scores), s.scores_gen());
  if (colors && !colors.is_none() && s.colors())
    h.colors.set(pyb::reinterpret_borrow<pyb::object>(colors), s.colors_gen());
}

// ---- workspace and parameters --------------------------------------------------------
// None gives nullptr; the frame library's WorkSpace is used directly.
std::unique_ptr<WorkspaceQuery> workspace_from(pyb::handle h);

// Imports the frame library's host module (for its WorkSpace and base
// classes) once.
void import_frame_library();

// The frame behind a host argument; TypeError "<what> must be an RGBD frame,
// not <type>" for anything else (None included).
std::shared_ptr<velcor::RGBD> frame_from(pyb::handle h, const char* what = "rgbd");

}  // namespace zorvex::py
