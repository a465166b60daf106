/*
 * Converts between host values and the C++ forms of the pose types. Numbers keep whether they were
 * integers or reals, and points, plate pairs, score sequences and colours are read and rebuilt.
 * Score sequences and plate pairs remember their container kind, so a round trip gives back a
 * list, tuple or array as received. Images share a host array's memory when possible, keeping that
 * array alive through a deleter that takes the lock. Workspaces are either the frame library's
 * WorkSpace or any host object answering the same calls. Readers raise TypeError or ValueError
 * with `what` in the message.
 */
#include "common/pose_host.h"

#include <cstring>

#include "core/errors.h"
#include "platform/velcor/workspace.h"

namespace zorvex::py {

namespace {

pyb::module_ numpy() { return pyb::module_::import("numpy"); }

std::string type_name(pyb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// The numpy kind letter of a numpy scalar or array, or 0 for anything else.
char numpy_kind(pyb::handle h) {
  // Works on any object with dtype.kind. For example, numpy.int32(3) gives 'i', while a Python
  // float, having no dtype, gives 0.
  if (!PyObject_HasAttrString(h.ptr(), "dtype")) return 0;
  pyb::object dt = h.attr("dtype");
  if (!PyObject_HasAttrString(dt.ptr(), "kind")) return 0;
  const std::string k = dt.attr("kind").cast<std::string>();
  return k.empty() ? 0 : k[0];
}

}  // namespace

// ---- numbers and points -------------------------------------------------------

Num num_from(pyb::handle h, const char* what) {
  PyObject* o = h.ptr();
  // bool is tested before int because it is an int subclass; True becomes integer 1, not a real.
  if (PyBool_Check(o)) return Num::integer(o == Py_True ? 1 : 0);
  if (PyLong_Check(o)) {
    const long long v = PyLong_AsLongLong(o);
    // A -1 result with an error set means the integer does not fit in long long, and that
    // OverflowError is raised.
    if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    return Num::integer(v);
  }
  if (PyFloat_Check(o)) return Num::real(PyFloat_AsDouble(o));
  const char kind = numpy_kind(h);
  // A numpy scalar or 0-d array of bool, signed or unsigned kind is read through item(). Any array
  // with axes is rejected even if it holds one element.
  if (kind == 'b' || kind == 'i' || kind == 'u') {
    if (PyObject_HasAttrString(o, "ndim") && h.attr("ndim").cast<int>() != 0)
      throw TypeError(std::string(what) + " must be a number, not an array");
    return Num::integer(pyb::int_(h.attr("item")()).cast<long long>());
  }
  if (kind == 'f') {
    if (PyObject_HasAttrString(o, "ndim") && h.attr("ndim").cast<int>() != 0)
      throw TypeError(std::string(what) + " must be a number, not an array");
    return Num::real(pyb::float_(h.attr("item")()).cast<double>());
  }
  // Objects with __index__ that are not numpy or built-in numbers count as integers.
  if (PyIndex_Check(o)) return Num::integer(pyb::int_(pyb::reinterpret_borrow<pyb::object>(h)).cast<long long>());
  // Other numeric objects go through float(). Sequences are excluded so an array-like is not
  // turned into a number. A failed float() has its error cleared and ends in the TypeError below.
  if (PyNumber_Check(o) && !PySequence_Check(o)) {
    PyObject* f = PyNumber_Float(o);
    if (f) {
      const double d = PyFloat_AsDouble(f);
      Py_DECREF(f);
      return Num::real(d);
    }
    PyErr_Clear();
  }
  throw TypeError(std::string(what) + " must be a number, not " + type_name(h));
}

std::optional<Num> opt_num_from(pyb::handle h, const char* what) {
  if (!h || h.is_none()) return std::nullopt;
  return num_from(h, what);
}

pyb::object num_obj(const Num& n) {
  if (n.is_int) {
    // Whole numbers beyond int64 are held only as doubles. For example, 2^63 becomes the host
    // integer 9223372036854775808 through PyLong_FromDouble.
    if (Num::fits_int64(n.v)) return pyb::int_(static_cast<long long>(n.v));
    // A whole number past 64 bits (a sum of two large ones): the host's own
    // integer of the same value.
    PyObject* big = PyLong_FromDouble(n.v);
    if (!big) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::object>(big);
  }
  return pyb::float_(n.v);
}

pyb::object opt_num_obj(const std::optional<Num>& n) {
  if (!n) return pyb::none();
  return num_obj(*n);
}

std::int64_t index_from(pyb::handle h, const char* what) {
  PyObject* o = h.ptr();
  // True and False are refused even though bool has __index__. Other values need __index__ or a
  // numpy integer kind.
  if (!PyIndex_Check(o) || PyBool_Check(o)) {
    const char kind = numpy_kind(h);
    if (!(kind == 'i' || kind == 'u'))
      throw TypeError(std::string(what) + " must be an integer, not " + type_name(h));
  }
  PyObject* i = PyNumber_Index(o);
  if (!i) throw pyb::error_already_set();
  const long long v = PyLong_AsLongLong(i);
  Py_DECREF(i);
  if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
  return v;
}

std::vector<std::int64_t> indices_from(pyb::handle h, const char* what) {
  std::vector<std::int64_t> out;
  if (pyb::isinstance<pyb::array>(h)) {
    pyb::array a = pyb::reinterpret_borrow<pyb::array>(h);
    const char kind = a.dtype().kind();
    // An empty array of any dtype gives an empty list, while a non-empty one must have an integer
    // kind. ravel flattens first, so a 2×3 index array gives six indices in row order.
    if (a.size() > 0 && !(kind == 'i' || kind == 'u'))
      throw TypeError(std::string(what) + " must hold integer indices");
    pyb::array_t<std::int64_t, pyb::array::c_style | pyb::array::forcecast> v =
        numpy().attr("ravel")(a).attr("astype")("int64");
    out.assign(v.data(), v.data() + v.size());
    return out;
  }
  // Strings are sequences to the host but are refused here, so "12" is not read as two indices.
  if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()))
    throw TypeError(std::string(what) + " must be a sequence of indices, not " + type_name(h));
  for (pyb::handle item : h) out.push_back(index_from(item, what));
  return out;
}

pyb::list int_list(const std::vector<std::int64_t>& v) {
  pyb::list out;
  for (std::int64_t x : v) out.append(pyb::int_(static_cast<long long>(x)));
  return out;
}

namespace {
// The whole iterable is read before counting. The messages follow the host's own unpacking errors,
// for example "too many values to unpack (expected 2) (pts)" for a three-item point.
std::vector<pyb::object> items_of(pyb::handle h, size_t expected, const char* what) {
  if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()))
    throw TypeError(std::string("cannot unpack non-iterable ") + type_name(h) + " object (" + what + ")");
  std::vector<pyb::object> items;
  for (pyb::handle item : h) items.push_back(pyb::reinterpret_borrow<pyb::object>(item));
  if (items.size() > expected)
    throw std::invalid_argument(std::string("too many values to unpack (expected ") +
                                std::to_string(expected) + ") (" + what + ")");
  if (items.size() < expected)
    throw std::invalid_argument(std::string("not enough values to unpack (expected ") +
                                std::to_string(expected) + ", got " + std::to_string(items.size()) +
                                ") (" + what + ")");
  return items;
}
}  // namespace

PointN point_from(pyb::handle h, const char* what) {
  const auto items = items_of(h, 2, what);
  return {num_from(items[0], what), num_from(items[1], what)};
}

std::optional<PointN> opt_point_from(pyb::handle h, const char* what) {
  if (!h || h.is_none()) return std::nullopt;
  return point_from(h, what);
}

pyb::tuple point_obj(const PointN& p) { return pyb::make_tuple(num_obj(p.x), num_obj(p.y)); }

// Whether the outer container was a tuple is kept so plates_obj gives back the same kind. The
// inner points always come back as tuples.
PlatePoints plates_from(pyb::handle h) {
  const auto items = items_of(h, 2, "pts");
  return {point_from(items[0], "pts"), point_from(items[1], "pts"),
          static_cast<bool>(PyTuple_Check(h.ptr()))};
}

pyb::object plates_obj(const PlatePoints& p) {
  if (p.as_tuple) return pyb::make_tuple(point_obj(p.p1), point_obj(p.p2));
  pyb::list out;
  out.append(point_obj(p.p1));
  out.append(point_obj(p.p2));
  return std::move(out);
}

// ---- score sequences and colours ---------------------------------------------------

ScoreSeq scores_from(pyb::handle h, const char* what) {
  // An array must be 1-D and numeric. Its values are copied as float64, and its dtype name (such
  // as "int32") is kept so scores_obj can cast back.
  if (pyb::isinstance<pyb::array>(h)) {
    pyb::array a = pyb::reinterpret_borrow<pyb::array>(h);
    if (a.ndim() != 1) throw TypeError(std::string(what) + " must be one-dimensional");
    const char kind = a.dtype().kind();
    if (!(kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'))
      throw TypeError(std::string(what) + " must hold numbers");
    pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast> v =
        numpy().attr("asarray")(a, pyb::arg("dtype") = "float64");
    return ScoreSeq::array(std::vector<double>(v.data(), v.data() + v.size()),
                           pyb::str(a.dtype()).cast<std::string>());
  }
  if (!is_list_or_tuple(h))
    throw TypeError(std::string(what) + " must be a list, a tuple or an array, not " + type_name(h));
  ScoreSeq s;
  // A list or tuple form is remembered, and each item keeps its own integer or real kind through
  // num_from.
  s.form = PyTuple_Check(h.ptr()) ? SeqForm::Tuple : SeqForm::List;
  for (pyb::handle item : h) s.push_back(num_from(item, what));
  return s;
}

pyb::object scores_obj(const ScoreSeq& s) {
  if (s.form == SeqForm::Array) {
    // The copy is skipped for an empty sequence, whose data pointer may be null. A dtype other
    // than float64 is restored by astype, so int32 scores come back as int32.
    pyb::array_t<double> a(static_cast<pyb::ssize_t>(s.v.size()));
    if (!s.v.empty()) std::memcpy(a.mutable_data(), s.v.data(), s.v.size() * sizeof(double));
    if (s.dtype == "float64") return std::move(a);
    return a.attr("astype")(s.dtype);
  }
  pyb::list out;
  for (std::int64_t i = 0; i < s.size(); ++i) out.append(num_obj(s.at(i)));
  if (s.form == SeqForm::Tuple) return pyb::tuple(out);
  return std::move(out);
}

Color color_from(pyb::handle h) {
  const auto items = items_of(h, 3, "colour");
  Color c{};
  // Exactly three items are required, and each is truncated to int through to_int.
  for (int i = 0; i < 3; ++i) c[i] = static_cast<int>(num_from(items[i], "colour").to_int());
  return c;
}

std::vector<Color> colors_from(pyb::handle h) {
  if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()))
    throw TypeError("disp_colors must be a sequence of colours, not " + type_name(h));
  std::vector<Color> out;
  for (pyb::handle item : h) out.push_back(color_from(item));
  return out;
}

pyb::tuple color_obj(const Color& c) { return pyb::make_tuple(c[0], c[1], c[2]); }

pyb::list colors_obj(const std::vector<Color>& c) {
  pyb::list out;
  for (const Color& x : c) out.append(color_obj(x));
  return out;
}

// ---- images ----------------------------------------------------------------------

std::shared_ptr<const void> hold(pyb::object obj) {
  // The deleter takes the lock, so the last owner of the shared image may let it go on a thread
  // that does not hold it.
  return std::shared_ptr<const void>(new pyb::object(std::move(obj)), [](const void* p) {
    pyb::gil_scoped_acquire gil;
    delete static_cast<const pyb::object*>(p);
  });
}

// None gives an absent Image. If the value cannot be read as a matrix, strict mode rethrows;
// lenient mode returns an Image marked present with no matrix.
Image image_from(pyb::handle h, bool lenient, const char* what) {
  if (!h || h.is_none()) return Image();
  pyb::object obj = pyb::reinterpret_borrow<pyb::object>(h);
  cv::Mat m;
  try {
    m = mat_from(obj, false, what);
  } catch (const pyb::error_already_set&) {
    if (!lenient) throw;
    Image opaque;
    opaque.present = true;
    return opaque;
  }
  pyb::array arr = pyb::array::ensure(obj);
  // Equal data pointers mean mat_from wrapped the array's memory without copying. The pose then
  // shares that memory, keeping the array alive, unless the array is read-only, in which case it
  // gets its own copy.
  if (arr && m.data && arr.size() > 0 && m.data == arr.data()) {
    // Parts of a pose are handed back as writable views (a trimmed patch, a
    // crop): over an array the caller cannot write, the pose keeps a copy.
    if (!arr.writeable()) return Image(m.clone());
    return Image(m, hold(arr));
  }
  // An empty array is cloned rather than shared.
  if (arr && arr.size() == 0) return Image(m.clone());
  return Image(m);  // a converted copy of its own
}

pyb::object image_obj(const Image& im, bool channel_axis) {
  if (im.is_none()) return pyb::none();
  const cv::Mat& m = im.mat;
  // Absent images, non-2-D matrices and a default-constructed Mat (no rows, columns or data, type
  // 0) give None. An empty but typed matrix, such as 0×5, becomes an empty array with no owner.
  if (m.dims != 2 || (m.empty() && m.rows == 0 && m.cols == 0 && !m.data && m.type() == 0))
    return pyb::none();
  if (m.empty()) return view_array(m, false, pyb::object(), channel_axis);
  // A heap copy of the Image owned by the capsule keeps the matrix, and any host array behind it,
  // alive while the writable view exists.
  auto* keep = new Image(im);
  pyb::capsule owner(keep, [](void* p) { delete static_cast<Image*>(p); });
  return view_array(keep->mat, true, owner, channel_axis);
}

pyb::object patches_obj(const std::optional<ImageList>& patches) {
  if (!patches) return pyb::none();
  pyb::list out;
  for (const Image& im : *patches) out.append(image_obj(im, true));
  return std::move(out);
}

std::optional<ImageList> images_from(pyb::handle h, const char* what) {
  if (!h || h.is_none()) return std::nullopt;
  // A lone array counts as a sequence to the host but is wrapped here as one image. Any
  // non-sequence is also wrapped as one. Every item is read leniently.
  if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()) || pyb::isinstance<pyb::array>(h)) {
    // A single array or another object: kept on the host side only.
    ImageList one;
    one.push_back(image_from(h, true, what));
    return one;
  }
  ImageList out;
  for (pyb::handle item : h) out.push_back(image_from(item, true, what));
  return out;
}

// Records buffer address, size, type and row stride, with a stride of 0 for a matrix that is not
// 2-D. Two images share equal fields only when those all match.
MatSig sig_of(const Image& im) {
  MatSig s;
  s.present = im.present;
  s.data = im.mat.data;
  s.rows = im.mat.rows;
  s.cols = im.mat.cols;
  s.type = im.mat.type();
  s.step = im.mat.dims == 2 ? im.mat.step[0] : 0;
  return s;
}

std::optional<std::vector<MatSig>> sig_of(const std::optional<ImageList>& l) {
  if (!l) return std::nullopt;
  std::vector<MatSig> out;
  for (const Image& im : *l) out.push_back(sig_of(im));
  return out;
}

// ---- workspace -----------------------------------------------------------------------

namespace {

// ws_ is declared before q_, so it is initialised first and the shared WorkSpace outlives q_,
// which is built from *ws_.
class OwnedFrameWorkspace : public WorkspaceQuery {
 public:
  explicit OwnedFrameWorkspace(std::shared_ptr<velcor::WorkSpace> ws) : ws_(std::move(ws)), q_(*ws_) {}
  bool contains(const PointN& p) const override { return q_.contains(p); }
  double center_bias_pt(const PointN& p) const override { return q_.center_bias_pt(p); }
  std::unique_ptr<BoundPoints> bound_points() const override { return q_.bound_points(); }

 private:
  std::shared_ptr<velcor::WorkSpace> ws_;
  FrameWorkspace q_;
};

double real_of(pyb::handle h, const char* what) { return num_from(h, what).v; }

// Any host object with the workspace's methods.
class HostWorkspace : public WorkspaceQuery {
 public:
  explicit HostWorkspace(pyb::object obj) : obj_(std::move(obj)) {}
  // The point is sent as a one-element list to contain_points, and the truth of element 0 is the
  // answer. The lock is acquired because the caller may be running without it.
  bool contains(const PointN& p) const override {
    pyb::gil_scoped_acquire gil;
    pyb::list pts;
    pts.append(point_obj(p));
    pyb::object r = obj_.attr("contain_points")(pyb::arg("pts") = pts);
    return pyb::bool_(r[pyb::int_(0)]);
  }
  double center_bias_pt(const PointN& p) const override {
    pyb::gil_scoped_acquire gil;
    return real_of(obj_.attr("center_bias")(pyb::arg("pt") = point_obj(p)), "center_bias");
  }
  // This variant passes `pts` as a one-element list and reads element 0, while center_bias_pt
  // passes a single `pt` and reads the whole result as a number.
  double center_bias_pts(const PointN& p) const override {
    pyb::gil_scoped_acquire gil;
    pyb::list pts;
    pts.append(point_obj(p));
    pyb::object r = obj_.attr("center_bias")(pyb::arg("pts") = pts);
    return real_of(r[pyb::int_(0)], "center_bias");
  }
  std::string center_bias_text(const PointN& p) const override {
    pyb::gil_scoped_acquire gil;
    return pyb::str(obj_.attr("center_bias")(pyb::arg("pt") = point_obj(p))).cast<std::string>();
  }
  class HostBound : public BoundPoints {
   public:
    explicit HostBound(pyb::object pts) : pts_(std::move(pts)) {}
    // The host point collection is dropped under the lock, since the destructor may run on a
    // thread without it.
    ~HostBound() override {
      pyb::gil_scoped_acquire gil;
      pts_ = pyb::object();
    }
    bool contains(const PointN& p) const override {
      pyb::gil_scoped_acquire gil;
      // Membership is tested with the point as an (x, y) tuple, so the host collection must hold
      // comparable tuples. A -1 result raises the host's error.
      const int r = PySequence_Contains(pts_.ptr(), point_obj(p).ptr());
      if (r < 0) throw pyb::error_already_set();
      return r == 1;
    }

   private:
    pyb::object pts_;
  };
  std::unique_ptr<BoundPoints> bound_points() const override {
    pyb::gil_scoped_acquire gil;
    return std::make_unique<HostBound>(obj_.attr("get_bound_mask_pts")());
  }

 private:
  pyb::object obj_;
};

}  // namespace

void import_frame_library() { pyb::module_::import("zorvex.platform.velcor"); }

// None and a non-RGBD value fall into the same TypeError; a cast failure is swallowed so that
// message is the one raised.
std::shared_ptr<velcor::RGBD> frame_from(pyb::handle h, const char* what) {
  std::shared_ptr<velcor::RGBD> f;
  try {
    if (!h.is_none()) f = h.cast<std::shared_ptr<velcor::RGBD>>();
  } catch (const pyb::cast_error&) {
  }
  if (!f) raise_type_error(std::string(what) + " must be an RGBD frame, not " + Py_TYPE(h.ptr())->tp_name);
  return f;
}

// None gives no workspace. The frame library is imported so the WorkSpace class is registered
// before the isinstance test. A WorkSpace is shared by pointer, and any other object is queried
// through its methods.
std::unique_ptr<WorkspaceQuery> workspace_from(pyb::handle h) {
  if (!h || h.is_none()) return nullptr;
  import_frame_library();
  if (pyb::isinstance<velcor::WorkSpace>(h))
    return std::make_unique<OwnedFrameWorkspace>(h.cast<std::shared_ptr<velcor::WorkSpace>>());
  return std::make_unique<HostWorkspace>(pyb::reinterpret_borrow<pyb::object>(h));
}

}  // namespace zorvex::py
