#include "common/toolkit.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "core/errors.h"
#include "core/sink.h"

namespace zorvex::py {

namespace {

void install_sink() {
  set_sink([](const std::string& text) {
    pyb::gil_scoped_acquire gil;
    pyb::module_ sys = pyb::module_::import("sys");
    pyb::object out = sys.attr("stdout");
    if (out.is_none()) return;
    out.attr("write")(text);
  });
}

void install_translators() {
  pyb::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const zorvex::KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, pyb::str(e.key).ptr());
    } catch (const zorvex::AttributeError& e) {
      PyErr_SetString(PyExc_AttributeError, e.what());
    } catch (const zorvex::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const zorvex::OSError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const zorvex::SystemExit& e) {
      PyErr_SetObject(PyExc_SystemExit, pyb::int_(e.code).ptr());
    } catch (const cv::Exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

// The shared base of every bound class creates an instance of whatever type it
// is called on. Called on a type with no C++ class behind it (the base itself,
// as pickling with protocols 0 and 1 does through copyreg) the allocation fails
// with a C++ exception inside the interpreter, which ends the process. The
// guard refuses such types with TypeError and leaves every other call as it was.
constexpr const char* kBaseNewKey = "zorvex_base_tp_new";

PyObject* guarded_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    if (pyb::detail::all_type_info(type).empty()) {
      PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
      return nullptr;
    }
  } catch (pyb::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
    return nullptr;
  }
  auto base_new = reinterpret_cast<newfunc>(pyb::get_shared_data(kBaseNewKey));
  return base_new(type, args, kwargs);
}

// Installed once per process (the modules share the base type); the original
// allocation function is kept in the data the modules share.
void guard_base_new() {
  if (pyb::get_shared_data(kBaseNewKey)) return;
  auto* base = reinterpret_cast<PyTypeObject*>(pyb::detail::get_internals().instance_base);
  pyb::set_shared_data(kBaseNewKey, reinterpret_cast<void*>(base->tp_new));
  base->tp_new = guarded_base_new;
  PyType_Modified(base);
}

}  // namespace

void init_module(pyb::module_&) {
  // Each module carries its own copy of this toolkit; the sink itself lives in
  // the shared core, so installing it again from another module is harmless.
  static std::once_flag once;
  std::call_once(once, [] {
    guard_base_new();
    install_sink();
    install_translators();
    // The sink captures the interpreter; drop it before the interpreter goes.
    pyb::module_::import("atexit").attr("register")(
        pyb::cpp_function([] { set_sink({}); }));
  });
}

void take_over_names(pyb::module_& m, const char* from) {
  pyb::module_ src = pyb::module_::import(from);
  pyb::object names = pyb::hasattr(src, "__all__") ? src.attr("__all__") : pyb::object();
  if (!names) {
    pyb::list pub;
    for (auto k : src.attr("__dict__")) {
      const std::string n = pyb::str(k);
      if (n.empty() || n[0] != '_') pub.append(k);
    }
    names = pub;
  }
  for (auto name : names) {
    const std::string n = pyb::str(name);
    m.attr(n.c_str()) = src.attr(n.c_str());
  }
}

[[noreturn]] void raise_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw pyb::error_already_set();
}

// ---- values ----------------------------------------------------------------

namespace {

// An integer of the host; one beyond 64 bits becomes the whole real nearest
// it (held within the range of a double), which every integer read refuses
// as too large, naming its key.
Value integer_value(PyObject* o) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
  if (overflow == 0) return Value(v);
  double d = PyLong_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    d = std::numeric_limits<double>::max();
  }
  return Value(overflow < 0 ? -std::abs(d) : std::abs(d));
}

// One value of a list or of a row: a number, as the host's arithmetic on it
// would find (a text or a nested list is refused naming its type).
double list_number(pyb::handle item) {
  PyObject* f = PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()) ? nullptr : PyNumber_Float(item.ptr());
  if (!f) {
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_OverflowError)) throw pyb::error_already_set();
    PyErr_Clear();
    throw zorvex::TypeError("list values must be numbers, got " + std::string(Py_TYPE(item.ptr())->tp_name));
  }
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

}  // namespace

Value to_value(pyb::handle h) {
  if (h.is_none()) return Value();
  PyObject* o = h.ptr();
  if (PyBool_Check(o)) return Value(o == Py_True);
  if (PyLong_Check(o)) return integer_value(o);
  if (PyFloat_Check(o)) return Value(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) return Value(h.cast<std::string>());
  // A path object stands for its text (os.fspath).
  if (pyb::hasattr(h, "__fspath__")) {
    pyb::object text = pyb::module_::import("os").attr("fspath")(h);
    if (PyUnicode_Check(text.ptr())) return Value(text.cast<std::string>());
  }
  // A numpy array of any dimension, or a numpy scalar, is read as the host's
  // own values it holds: a 2-D array as its list of lists, a 1-D array as
  // its list, a 0-d array or a scalar as one number (a truth value for bool).
  if (pyb::isinstance<pyb::array>(h) || pyb::isinstance(h, pyb::module_::import("numpy").attr("generic")))
    return to_value(h.attr("tolist")());
  // other numbers (an object with the index slot that is no sequence is one
  // integer)
  if (PyIndex_Check(o) && !PySequence_Check(o))
    return integer_value(pyb::int_(pyb::reinterpret_borrow<pyb::object>(h)).ptr());
  if (PyNumber_Check(o) && !PySequence_Check(o)) return Value(pyb::float_(pyb::reinterpret_borrow<pyb::object>(h)).cast<double>());
  if (pyb::isinstance<pyb::sequence>(h)) {
    // A list of lists (or of arrays) is rows of numbers.
    bool nested = pyb::len(h) > 0;
    for (auto item : h)
      if (PyUnicode_Check(item.ptr()) ||
          !(pyb::isinstance<pyb::sequence>(item) || pyb::isinstance<pyb::array>(item))) {
        nested = false;
        break;
      }
    if (nested) {
      Rows rows;
      for (auto item : h) {
        std::vector<double> row;
        for (auto x : item) row.push_back(list_number(x));
        rows.push_back(std::move(row));
      }
      return Value(std::move(rows));
    }
    std::vector<double> out;
    for (auto item : h) out.push_back(list_number(item));
    return Value(std::move(out));
  }
  throw zorvex::TypeError("unsupported parameter value of type " +
                          std::string(Py_TYPE(o)->tp_name));
}

pyb::object from_value(const Value& v) {
  if (v.is_none()) return pyb::none();
  if (v.is_bool()) return pyb::bool_(std::get<bool>(v.v));
  if (v.is_int()) return pyb::int_(std::get<std::int64_t>(v.v));
  if (v.is_real()) return pyb::float_(std::get<double>(v.v));
  if (v.is_str()) return pyb::str(std::get<std::string>(v.v));
  if (v.is_rows()) {
    pyb::list rows;
    for (const auto& row : std::get<Rows>(v.v)) {
      pyb::list r;
      for (double d : row) r.append(pyb::float_(d));
      rows.append(pyb::tuple(r));
    }
    return std::move(rows);
  }
  pyb::list l;
  for (double d : std::get<std::vector<double>>(v.v)) l.append(pyb::float_(d));
  return pyb::tuple(l);
}

// ---- parameter sets -----------------------------------------------------------

PyParams::PyParams(pyb::object obj) : obj_(std::move(obj)) {
  mapping_ = pyb::hasattr(obj_, "keys") && pyb::hasattr(obj_, "__getitem__");
}

PyParams::~PyParams() {
  pyb::gil_scoped_acquire gil;
  obj_ = pyb::object();
}

bool PyParams::has(const std::string& key) const {
  pyb::gil_scoped_acquire gil;
  if (mapping_) return obj_.attr("__contains__")(key).cast<bool>();
  return pyb::hasattr(obj_, key.c_str());
}

pyb::object PyParams::raw(const std::string& key) const {
  pyb::gil_scoped_acquire gil;
  if (mapping_) return obj_[pyb::str(key)];
  return obj_.attr(key.c_str());
}

void PyParams::set_raw(const std::string& key, pyb::object value) {
  pyb::gil_scoped_acquire gil;
  if (mapping_ && update_) {
    pyb::dict entry;
    entry[pyb::str(key)] = value;
    obj_.attr("update")(entry);
  } else if (mapping_) {
    obj_[pyb::str(key)] = value;
  } else
    pyb::setattr(obj_, key.c_str(), value);
}

Value PyParams::get(const std::string& key) const {
  pyb::gil_scoped_acquire gil;
  try {
    return to_value(raw(key));
  } catch (const zorvex::TypeError& e) {
    throw zorvex::TypeError("parameter '" + key + "': " + e.what());
  }
}

bool PyParams::get_bool(const std::string& key) const {
  pyb::gil_scoped_acquire gil;
  pyb::object v = raw(key);
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw pyb::error_already_set();
  return t == 1;
}

std::vector<std::string> PyParams::get_str_list(const std::string& key) const {
  pyb::gil_scoped_acquire gil;
  pyb::object v = raw(key);
  if (PyUnicode_Check(v.ptr())) return Params::get_str_list(key);
  if (!pyb::isinstance<pyb::sequence>(v))
    throw zorvex::TypeError("parameter '" + key + "' must be a list of names");
  std::vector<std::string> out;
  for (auto item : v) {
    if (!PyUnicode_Check(item.ptr()))
      throw zorvex::TypeError("parameter '" + key + "' must be a list of names");
    out.push_back(item.cast<std::string>());
  }
  return out;
}

void PyParams::set(const std::string& key, const Value& value) {
  pyb::gil_scoped_acquire gil;
  set_raw(key, from_value(value));
}

std::vector<std::string> PyParams::keys() const {
  pyb::gil_scoped_acquire gil;
  std::vector<std::string> out;
  pyb::object ks = mapping_ ? obj_.attr("keys")()
                            : pyb::module_::import("builtins").attr("vars")(obj_).attr("keys")();
  for (auto k : ks)
    if (PyUnicode_Check(k.ptr())) out.push_back(k.cast<std::string>());
  return out;
}

std::shared_ptr<PyParams> params_from(pyb::object obj) {
  return std::make_shared<PyParams>(std::move(obj));
}

std::shared_ptr<PyParams> params_of(pyb::handle self) {
  return params_from(pyb::reinterpret_borrow<pyb::object>(self).attr("args"));
}

SelfParams::SelfParams(pyb::object owner, bool by_update) : owner_(std::move(owner)), by_update_(by_update) {}

SelfParams::~SelfParams() {
  pyb::gil_scoped_acquire gil;
  owner_ = pyb::object();
  params_.reset();
}

std::shared_ptr<PyParams> SelfParams::resolve() const {
  pyb::gil_scoped_acquire gil;
  if (!params_) {
    params_ = params_from(owner_.attr("args"));
    params_->write_by_update(by_update_);
  }
  return params_;
}

bool SelfParams::has(const std::string& key) const { return resolve()->has(key); }
Value SelfParams::get(const std::string& key) const { return resolve()->get(key); }
void SelfParams::set(const std::string& key, const Value& value) { resolve()->set(key, value); }
std::vector<std::string> SelfParams::keys() const { return resolve()->keys(); }
bool SelfParams::get_bool(const std::string& key) const { return resolve()->get_bool(key); }
std::vector<std::string> SelfParams::get_str_list(const std::string& key) const {
  return resolve()->get_str_list(key);
}

// ---- arrays -------------------------------------------------------------------

pyb::dtype dtype_of(int depth) {
  switch (depth) {
    case CV_8U: return pyb::dtype::of<uint8_t>();
    case CV_8S: return pyb::dtype::of<int8_t>();
    case CV_16U: return pyb::dtype::of<uint16_t>();
    case CV_16S: return pyb::dtype::of<int16_t>();
    case CV_32S: return pyb::dtype::of<int32_t>();
    case CV_32F: return pyb::dtype::of<float>();
    case CV_64F: return pyb::dtype::of<double>();
    default: throw zorvex::TypeError("unsupported matrix depth");
  }
}

namespace {
int cv_depth_of(const pyb::dtype& dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'b') return CV_8U;
  if (kind == 'u' && size == 1) return CV_8U;
  if (kind == 'i' && size == 1) return CV_8S;
  if (kind == 'u' && size == 2) return CV_16U;
  if (kind == 'i' && size == 2) return CV_16S;
  if (kind == 'i' && size == 4) return CV_32S;
  if (kind == 'f' && size == 4) return CV_32F;
  if (kind == 'f' && size == 8) return CV_64F;
  return -1;
}
}  // namespace

namespace {
// True when the (numpy) integer does not fit in 32 bits; any size of integer.
bool outside_int32(const pyb::object& v) {
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(pyb::int_(v).ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw pyb::error_already_set();
  return overflow != 0 || x < std::numeric_limits<int32_t>::min() ||
         x > std::numeric_limits<int32_t>::max();
}
}  // namespace

cv::Mat mat_from(pyb::handle obj, bool writable_view, const char* what) {
  pyb::array arr = pyb::array::ensure(obj);
  if (!arr) raise_type_error(std::string(what) + " must be an array");
  if (arr.ndim() < 2 || arr.ndim() > 3)
    raise_type_error(std::string(what) + " must have 2 or 3 dimensions");
  // Matrix sizes are ints: a larger extent (a broadcast view, say) is refused
  // before it can wrap around.
  for (pyb::ssize_t i = 0; i < arr.ndim(); ++i)
    if (arr.shape(i) > std::numeric_limits<int>::max())
      throw std::invalid_argument(std::string(what) + ": an extent of " + std::to_string(arr.shape(i)) +
                                  " is too large");
  const int rows = static_cast<int>(arr.shape(0)), cols = static_cast<int>(arr.shape(1));
  const int chans = arr.ndim() == 3 ? static_cast<int>(arr.shape(2)) : 1;
  if (chans < 1 || chans > CV_CN_MAX) raise_type_error(std::string(what) + ": bad channel count");
  if (writable_view && !arr.writeable())
    throw std::invalid_argument(std::string(what) + " is read-only");
  pyb::object np = pyb::module_::import("numpy");
  // Bytes in the other order than the machine's would be read as garbage by a
  // view: such an array is converted to the machine's order first (a copy).
  if (!arr.dtype().attr("isnative").cast<bool>()) {
    if (writable_view)
      raise_type_error(std::string(what) + " must be an array in the machine's byte order");
    arr = np.attr("ascontiguousarray")(arr, arr.dtype().attr("newbyteorder")("="));
  }
  int depth = cv_depth_of(arr.dtype());
  const bool contiguous = (arr.flags() & pyb::array::c_style) != 0;
  if (depth >= 0 && contiguous) {
    cv::Mat view(rows, cols, CV_MAKETYPE(depth, chans), const_cast<void*>(arr.data()));
    // A view is only safe over the caller's own array; an array made here from
    // a list (say) dies with this function, so hand out a copy of it.
    if (arr.ptr() != obj.ptr()) {
      if (writable_view) raise_type_error(std::string(what) + " must be a numpy array");
      return view.clone();
    }
    return view;
  }
  if (writable_view)
    raise_type_error(std::string(what) + " must be a C-contiguous array of a supported type");
  if (depth >= 0) {
    // A strided view of a type OpenCV has (a patch sliced out of a bigger
    // array, a channel-reversed image): a packed copy of the same type.
    pyb::array packed = np.attr("ascontiguousarray")(arr);
    cv::Mat view(rows, cols, CV_MAKETYPE(depth, chans), const_cast<void*>(packed.data()));
    return view.clone();
  }
  // Converted copy.
  const char kind = arr.dtype().kind();
  pyb::array conv;
  if (kind == 'i' || kind == 'u') {
    // wide integers: must fit in int32
    if (arr.size() > 0 && (outside_int32(np.attr("min")(arr)) || outside_int32(np.attr("max")(arr))))
      throw std::invalid_argument(std::string(what) + ": integer values out of range");
    conv = np.attr("ascontiguousarray")(arr, np.attr("int32"));
    depth = CV_32S;
  } else if (kind == 'f') {
    conv = np.attr("ascontiguousarray")(arr, np.attr("float64"));
    depth = CV_64F;
  } else if (kind == 'b') {
    conv = np.attr("ascontiguousarray")(arr, np.attr("uint8"));
    depth = CV_8U;
  } else {
    raise_type_error(std::string(what) + ": unsupported dtype");
  }
  cv::Mat view(rows, cols, CV_MAKETYPE(depth, chans), const_cast<void*>(conv.data()));
  return view.clone();
}

pyb::array to_array(const cv::Mat& m_in, bool channel_axis) {
  const cv::Mat m = m_in.isContinuous() ? m_in : m_in.clone();
  std::vector<pyb::ssize_t> shape{m.rows, m.cols};
  if (channel_axis || m.channels() > 1) shape.push_back(m.channels());
  pyb::array out(dtype_of(m.depth()), shape);
  if (m.total() > 0) std::memcpy(out.mutable_data(), m.data, m.total() * m.elemSize());
  return out;
}

pyb::array view_array(const cv::Mat& m, bool writable, pyb::object owner, bool channel_axis) {
  std::vector<pyb::ssize_t> shape{m.rows, m.cols};
  std::vector<pyb::ssize_t> strides{static_cast<pyb::ssize_t>(m.step[0]),
                                    static_cast<pyb::ssize_t>(m.elemSize())};
  if (channel_axis || m.channels() > 1) {
    shape.push_back(m.channels());
    strides.push_back(static_cast<pyb::ssize_t>(m.elemSize1()));
  }
  if (m.empty()) return pyb::array(dtype_of(m.depth()), shape);
  if (!owner) {
    auto* keep = new cv::Mat(m);
    owner = pyb::capsule(keep, [](void* p) { delete static_cast<cv::Mat*>(p); });
  }
  pyb::array view(dtype_of(m.depth()), shape, strides, m.data, owner);
  if (!writable) view.attr("setflags")(pyb::arg("write") = false);
  return view;
}

// ---- argument binding ------------------------------------------------------------

std::vector<pyb::object> bind_arguments(const Signature& sig, const pyb::tuple& positional,
                                        const pyb::dict& named) {
  const size_t nargs = positional.size();
  const size_t max = sig.params.size();
  const std::string name = sig.name.substr(0, 200);
  auto count_error = [&](size_t count, size_t given, const char* word) {
    raise_type_error(name + "() takes " + std::string(word).substr(0, 8) + " " +
                     std::to_string(count) + " positional argument" + (count == 1 ? "" : "s") +
                     " (" + std::to_string(given) + " given)");
  };
  const char* word_max = sig.required < max ? "at most" : "exactly";
  const char* word_min = sig.required < max ? "at least" : "exactly";
  if (nargs > max) count_error(max, nargs, word_max);

  std::vector<pyb::object> out(max);
  for (size_t i = 0; i < nargs; ++i) out[i] = positional[i];
  size_t consumed = 0;
  for (size_t i = nargs; i < max; ++i) {
    pyb::str key(sig.params[i]);
    if (named.contains(key)) {
      out[i] = named[key];
      ++consumed;
    } else if (i < sig.required) {
      count_error(sig.required, i, word_min);
    }
  }
  // The key goes into the message as the host's own text (any character,
  // a NUL or a lone surrogate included).
  auto key_error = [&](const char* format, PyObject* key) {
    PyErr_Format(PyExc_TypeError, format, sig.name.c_str(), key);
    throw pyb::error_already_set();
  };
  if (consumed < named.size()) {
    for (auto item : named) {
      PyObject* key = item.first.ptr();
      if (!PyUnicode_Check(key)) raise_type_error(name + "() keywords must be strings");
      size_t idx = max;
      for (size_t i = 0; i < max; ++i) {
        const int same = PyUnicode_Compare(key, pyb::str(sig.params[i]).ptr());
        if (same == -1 && PyErr_Occurred()) throw pyb::error_already_set();
        if (same == 0) idx = i;
      }
      if (idx == max) key_error("%s() got an unexpected keyword argument '%U'", key);
      if (idx < nargs) key_error("%s() got multiple values for keyword argument '%U'", key);
    }
  }
  return out;
}

pyb::object keep_params(const Signature& sig, const pyb::args& args, const pyb::kwargs& kwargs) {
  const auto bound = bind_arguments(sig, args, kwargs);
  bound[0].attr("args") = bound[1];
  return pyb::none();
}

pyb::object instance_method(pyb::cpp_function fn) {
  PyObject* m = PyInstanceMethod_New(fn.ptr());
  if (!m) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(m);
}

std::vector<pyb::object> bind_method(const Signature& sig, pyb::handle self, const pyb::args& args,
                                     const pyb::kwargs& kwargs) {
  pyb::list all;
  all.append(self);
  for (auto a : args) all.append(a);
  return bind_arguments(sig, pyb::tuple(all), kwargs);
}

void bind_mask_rotation(pyb::module_& m) {
  m.attr("rotate") = pyb::module_::import("zorvex.platform.toolkit").attr("rotate_mask");
}

void bind_clock(pyb::module_& m) { m.attr("time") = pyb::module_::import("time").attr("time"); }

void bind_path_functions(pyb::module_& m, std::initializer_list<const char*> order) {
  pyb::module_ os = pyb::module_::import("os");
  for (const std::string name : order) {
    if (name == "makedirs")
      m.attr("makedirs") = os.attr("makedirs");
    else if (name == "join" || name == "exists")
      m.attr(name.c_str()) = os.attr("path").attr(name.c_str());
    else
      throw std::logic_error("no path function " + name);
  }
}

}  // namespace zorvex::py
