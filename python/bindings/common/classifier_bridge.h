#pragma once
// Host-side adapters of the patch classifier's building blocks: transforms and
// dataset factories that are Python callables, tensors as numpy arrays, and
// the way back for a host subclass that overrides a prediction. Header-only:
// the modules that include it register nothing themselves. The transform
// classes are registered by zorvex.platform.vision and the patch dataset
// classes by zorvex.dataset.gorlith; import those before casting.
#include <memory>
#include <string>
#include <vector>

#include "common/toolkit.h"
#include "classifier/patch_dataset.h"
#include "classifier/vision.h"

namespace zorvex::py {

// A channel-first tensor as a new (C, H, W) float32 array; an image as H x W (x C).
inline pyb::object item_to_py(const cv::Mat& m) {
  if (!vision::is_tensor(m)) return to_array(m);
  pyb::array_t<float> out({m.size[0], m.size[1], m.size[2]});
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  if (c.total() > 0) std::memcpy(out.mutable_data(), c.ptr<float>(), c.total() * sizeof(float));
  return std::move(out);
}

// A host array taken as a channel-first tensor (3 dims, converted to float32).
inline cv::Mat tensor_from_py(pyb::handle obj, const char* what) {
  pyb::object np = pyb::module_::import("numpy");
  pyb::array arr = np.attr("ascontiguousarray")(obj, np.attr("float32"));
  if (arr.ndim() != 3) raise_type_error(std::string(what) + " must give a channel-first (C, H, W) array");
  cv::Mat t = vision::make_tensor(static_cast<int>(arr.shape(0)), static_cast<int>(arr.shape(1)),
                                  static_cast<int>(arr.shape(2)));
  if (t.total() > 0) std::memcpy(t.ptr<float>(), arr.data(), t.total() * sizeof(float));
  return t;
}

// A host callable used as a transform: it receives the image (H x W x C
// array) or tensor ((C, H, W) float32 array) and must give an array; a
// 3-dimensional result is a tensor, a 2-dimensional one an image.
class PyCallableTransform : public vision::Transform {
 public:
  explicit PyCallableTransform(pyb::object fn) : fn_(std::move(fn)) {}
  ~PyCallableTransform() override {
    pyb::gil_scoped_acquire gil;
    fn_ = pyb::object();
  }
  cv::Mat apply(const cv::Mat& input) const override {
    pyb::gil_scoped_acquire gil;
    pyb::object r = fn_(item_to_py(input));
    pyb::array arr = pyb::array::ensure(r);
    if (!arr) raise_type_error("a transform must give an array");
    if (arr.ndim() == 3) return tensor_from_py(arr, "transform");
    return mat_from(arr, false, "transform result").clone();
  }
  std::string describe() const override {
    pyb::gil_scoped_acquire gil;
    return pyb::repr(fn_).cast<std::string>();
  }
  const pyb::object& callable() const { return fn_; }

 private:
  pyb::object fn_;
};

// None -> null; one of our transforms -> itself; any other callable -> wrapped.
inline vision::TransformPtr transform_from(pyb::handle obj) {
  if (!obj || obj.is_none()) return nullptr;
  try {
    return obj.cast<std::shared_ptr<vision::Transform>>();
  } catch (const pyb::cast_error&) {
  }
  if (!PyCallable_Check(obj.ptr())) raise_type_error("transform must be callable");
  return std::make_shared<PyCallableTransform>(pyb::reinterpret_borrow<pyb::object>(obj));
}

// The host's view of a transform: the callable it came from, or our object.
inline pyb::object transform_to_py(const vision::TransformPtr& t) {
  if (!t) return pyb::none();
  if (auto p = std::dynamic_pointer_cast<const PyCallableTransform>(t)) return p->callable();
  return pyb::cast(std::const_pointer_cast<vision::Transform>(t));
}

// A dataset object of the host: items are fetched one at a time with the
// interpreter lock; item i is obj[i][0] (or obj[i] when it is no tuple), and
// must be a channel-first array.
class PyItemsDataset : public PatchDataset {
 public:
  explicit PyItemsDataset(pyb::object obj) : obj_(std::move(obj)) { n_ = pyb::len(obj_); }
  ~PyItemsDataset() override {
    pyb::gil_scoped_acquire gil;
    obj_ = pyb::object();
  }
  size_t size() const override { return n_; }
  cv::Mat item(size_t i) const override {
    pyb::gil_scoped_acquire gil;
    pyb::object r = obj_[pyb::int_(i)];
    if (pyb::isinstance<pyb::tuple>(r) || pyb::isinstance<pyb::list>(r)) r = r[pyb::int_(0)];
    return tensor_from_py(r, "dataset item");
  }
  std::int64_t target(size_t i) const override {
    pyb::gil_scoped_acquire gil;
    pyb::object r = obj_[pyb::int_(i)];
    if (pyb::isinstance<pyb::tuple>(r) || pyb::isinstance<pyb::list>(r)) return r[pyb::int_(1)].cast<std::int64_t>();
    return -1;
  }
  bool concurrent_items() const override { return false; }

 private:
  pyb::object obj_;
  size_t n_ = 0;
};

// One of our patch datasets made from the host side, kept together with its
// host object so that both are released under the interpreter lock.
class HeldDataset : public PatchDataset {
 public:
  HeldDataset(std::shared_ptr<GraspCifar10> ds, pyb::object owner) : ds_(std::move(ds)), owner_(std::move(owner)) {}
  ~HeldDataset() override {
    pyb::gil_scoped_acquire gil;
    ds_.reset();
    owner_ = pyb::object();
  }
  size_t size() const override { return ds_->size(); }
  cv::Mat item(size_t i) const override { return ds_->item(i); }
  std::int64_t target(size_t i) const override { return ds_->target(i); }
  std::vector<std::string> classes() const override { return ds_->classes(); }
  bool concurrent_items() const override { return ds_->concurrent_items(); }

 private:
  std::shared_ptr<GraspCifar10> ds_;
  pyb::object owner_;
};

// A host callable used as the dataset factory (the registry function Dataset,
// or a host's own): called as fn(name, data=[arrays], train=False,
// transform=..., im_shape=(rows, cols, channels)).
class PyDatasetFactory : public DatasetFactory {
 public:
  explicit PyDatasetFactory(pyb::object fn) : fn_(std::move(fn)) {}
  ~PyDatasetFactory() override {
    pyb::gil_scoped_acquire gil;
    fn_ = pyb::object();
  }
  std::shared_ptr<PatchDataset> create(const std::string& name, const PatchDatasetSettings& s) const override {
    pyb::gil_scoped_acquire gil;
    pyb::dict kw;
    if (s.has_data) {
      pyb::list data;
      for (const auto& m : s.data) data.append(to_array(m, true));  // patches: H x W x C
      kw["data"] = data;
    }
    if (s.has_root) kw["root"] = s.root;
    kw["train"] = s.train;
    kw["transform"] = transform_to_py(s.transform);
    kw["im_shape"] = pyb::make_tuple(s.im_shape[0], s.im_shape[1], s.im_shape[2]);
    if (!s.has_data) kw["base_folder"] = s.base_folder;
    pyb::object ds = fn_(name, **kw);
    if (ds.is_none()) raise_type_error("the dataset factory gave None instead of a dataset");
    try {
      auto cpp = ds.cast<std::shared_ptr<GraspCifar10>>();
      return std::make_shared<HeldDataset>(std::move(cpp), ds);
    } catch (const pyb::cast_error&) {
    }
    return std::make_shared<PyItemsDataset>(ds);
  }
  const pyb::object& callable() const { return fn_; }

 private:
  pyb::object fn_;
};

// The host's view of a dataset factory handed over by C++ code: the callable
// it came from, else the registry function zorvex.dataset.dataset.Dataset.
inline pyb::object dataset_factory_to_py(const DatasetFactory* f) {
  if (auto p = dynamic_cast<const PyDatasetFactory*>(f)) return p->callable();
  return pyb::module_::import("zorvex.dataset.dataset").attr("Dataset");
}

}  // namespace zorvex::py
