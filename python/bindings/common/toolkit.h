#pragma once
// Host toolkit shared by every extension module: parameter sets over Python
// objects, numpy <-> cv::Mat, argument binding with CPython's own TypeError
// texts, the stdout sink and the exception mapping.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <initializer_list>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/params.h"

namespace zorvex::py {

namespace pyb = pybind11;

// Call first in every PYBIND11_MODULE: points the core's text sink at the
// host's sys.stdout (looked up on every write, so redirection works) and
// registers the exception mapping. Safe to call from every module.
void init_module(pyb::module_& m);

// ---- parameter sets ------------------------------------------------------
// Reads and writes the caller's own mapping (obj[key]) or attribute object
// (getattr), keeping the very object. A missing key raises the host's
// KeyError / AttributeError at the read. Every access takes the interpreter
// lock, so core code may read parameters while the lock is released.
class PyParams : public Params {
 public:
  explicit PyParams(pyb::object obj);
  ~PyParams() override;

  bool has(const std::string& key) const override;
  Value get(const std::string& key) const override;
  void set(const std::string& key, const Value& value) override;
  std::vector<std::string> keys() const override;
  bool get_bool(const std::string& key) const override;
  // A list or tuple of texts as it is; a text as in Params.
  std::vector<std::string> get_str_list(const std::string& key) const override;

  // The stored Python object itself (for values the core does not model).
  pyb::object raw(const std::string& key) const;
  void set_raw(const std::string& key, pyb::object value);
  // Writes into a mapping as update({key: value}) from now on (so a mapping
  // that overrides update sees them), instead of by item.
  void write_by_update(bool on) { update_ = on; }
  const pyb::object& object() const { return obj_; }
  bool is_mapping() const { return mapping_; }

 private:
  pyb::object obj_;
  bool mapping_;
  bool update_ = false;
};

std::shared_ptr<PyParams> params_from(pyb::object obj);
// The parameter set of a detector object: self.args.
std::shared_ptr<PyParams> params_of(pyb::handle self);

// The parameter set of a detector object, `owner.args`, looked up at the
// first read (so a detector never handed its set fails with the host's
// AttributeError where the set is first needed, not before).
class SelfParams : public Params {
 public:
  // `by_update`: the set, once found, writes with update (PyParams::write_by_update).
  explicit SelfParams(pyb::object owner, bool by_update = false);
  ~SelfParams() override;

  bool has(const std::string& key) const override;
  Value get(const std::string& key) const override;
  void set(const std::string& key, const Value& value) override;
  std::vector<std::string> keys() const override;
  bool get_bool(const std::string& key) const override;
  std::vector<std::string> get_str_list(const std::string& key) const override;

  // owner.args (read once; takes the interpreter lock).
  std::shared_ptr<PyParams> resolve() const;

 private:
  pyb::object owner_;
  bool by_update_;
  mutable std::shared_ptr<PyParams> params_;
};

// Conversions between host values and core values.
Value to_value(pyb::handle h);
pyb::object from_value(const Value& v);

// ---- arrays ----------------------------------------------------------------
// A cv::Mat over the array's own buffer (no copy) when it is C-contiguous and
// of a depth OpenCV has; a packed copy of the same type when it is strided;
// otherwise a converted copy (int64 checked for range, bool as 8-bit). 2-D arrays give one channel, H x W x C arrays C channels.
// `writable_view` demands the zero-copy form and raises TypeError otherwise.
// A view points into `obj`'s buffer: keep `obj` alive as long as the matrix.
cv::Mat mat_from(pyb::handle obj, bool writable_view = false, const char* what = "array");
// A new numpy array holding a copy of the matrix (H x W, or H x W x C).
// `channel_axis` keeps the axis of a single channel (H x W x 1): the form of
// a classifier array (the frame's `array`) and of every patch cut from one.
pyb::array to_array(const cv::Mat& m, bool channel_axis = false);
// A numpy array over the matrix's own memory (no copy). `owner` keeps that
// memory alive; without one, the array holds a reference to the matrix data
// (enough for matrices that own their data). Read-only unless `writable`.
// `channel_axis` as for to_array.
pyb::array view_array(const cv::Mat& m, bool writable = false, pyb::object owner = pyb::object(),
                      bool channel_axis = false);
// The numpy dtype matching an OpenCV depth.
pyb::dtype dtype_of(int cv_depth);

// ---- argument binding ------------------------------------------------------
// Binds positional and named arguments to `params` (in order) the way CPython's
// keyword parser does, raising TypeError with its texts:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//   "%s() got an unexpected keyword argument '%U'"
//   "%s() got multiple values for keyword argument '%U'"
//   "%.200s() keywords must be strings"
// The first `required` parameters must be bound; the rest may be left out and
// come back as null handles. For a method, pass `self` as the first
// positional value and name it first in `params`.
struct Signature {
  std::string name;
  std::vector<std::string> params;
  size_t required;
};
std::vector<pyb::object> bind_arguments(const Signature& sig, const pyb::tuple& positional,
                                        const pyb::dict& named);
// Same, with `self` put in front of args.
std::vector<pyb::object> bind_method(const Signature& sig, pyb::handle self, const pyb::args& args,
                                     const pyb::kwargs& kwargs);

// A plain function placed in a class as an instance method (methods whose
// arguments bind_arguments binds): looked up on an instance it is bound to
// it; looked up on the class it takes what it is given, self included, by
// position or by name.
pyb::object instance_method(pyb::cpp_function fn);

// load_params(args) / __int__(args) of the detectors: binds (self, args) by
// `sig` and keeps the very mapping as self.args; returns None.
pyb::object keep_params(const Signature& sig, const pyb::args& args, const pyb::kwargs& kwargs);

// Every public name of the module `from` (its __all__, else each name not
// beginning with an underscore) bound in `m`, as a star import binds them.
void take_over_names(pyb::module_& m, const char* from);

// The mask rotation bound as `rotate`.
void bind_mask_rotation(pyb::module_& m);
// The wall clock bound as `time` (the function time.time).
void bind_clock(pyb::module_& m);
// The path and folder functions `join`, `exists` and `makedirs`
// (os.path.join, os.path.exists, os.makedirs), bound in the order given.
void bind_path_functions(pyb::module_& m, std::initializer_list<const char*> order);

// Raises the host's TypeError with exactly `text`.
[[noreturn]] void raise_type_error(const std::string& text);

}  // namespace zorvex::py
