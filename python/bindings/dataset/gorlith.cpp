// zorvex.dataset.gorlith: the patch dataset base GraspCifar10 of the patch
// classifiers, and the writer of patch folders.
//
// GraspCifar10(root=None, train=True, transform=None, target_transform=None,
//              download=False, im_shape=(32, 32, 3), data=None,
//              indexing=False, base_folder='cifar10')
// holds in-memory patches (`data`: a sequence of H x W x C arrays, unlabelled)
// or reads <root>/<base_folder>/{train,test}/<class>/*.png. Item i is
// (patch, target), or (patch, target, i) with `indexing`; the patch after
// `transform`, the target after `target_transform`. download=True raises
// RuntimeError: nothing is ever fetched.
#include "common/classifier_bridge.h"
#include "common/toolkit.h"
#include "classifier/patch_dataset.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

// Reads im_shape from any iterable of integers. A two-entry shape gets one channel appended, so
// (28, 28) becomes (28, 28, 1). Any other length throws invalid_argument, which pybind11 raises on
// the host as ValueError.
std::array<int, 3> shape_from(pyb::handle obj) {
  std::vector<int> v;
  for (auto item : obj) v.push_back(item.cast<int>());
  if (v.size() == 2) v.push_back(1);
  if (v.size() != 3) throw std::invalid_argument("im_shape must be (rows, columns, channels)");
  return {v[0], v[1], v[2]};
}

// Each patch is cloned so the dataset owns its pixels. mat_from may return a view into the
// caller's numpy buffer, and that view would dangle once the array is freed.
std::vector<cv::Mat> patches_from(pyb::handle data) {
  std::vector<cv::Mat> out;
  for (auto item : data) out.push_back(py::mat_from(item, false, "patch").clone());
  return out;
}

// Does every host access (fspath, transform lookup, shape and patch reads) while the interpreter
// lock is held. Only then does it release the lock for the core construction, which may read image
// folders. target_transform is not a setting: __getitem__ reads it from the instance.
std::shared_ptr<GraspCifar10> make_dataset(pyb::object root, bool train, pyb::object transform, bool download,
                                           pyb::object im_shape, pyb::object data, bool indexing,
                                           const std::string& base_folder) {
  PatchDatasetSettings s;
  s.has_root = !root.is_none();
  // Passing root through os.fspath lets path-like objects work as well as plain strings.
  if (s.has_root) s.root = pyb::str(pyb::module_::import("os").attr("fspath")(root)).cast<std::string>();
  s.train = train;
  s.transform = py::transform_from(transform);
  s.download = download;
  s.im_shape = shape_from(im_shape);
  s.has_data = !data.is_none();
  if (s.has_data) s.data = patches_from(data);
  s.indexing = indexing;
  s.base_folder = base_folder;
  // Safe to drop the lock here because `s` now holds only C++ values and cloned matrices, with no
  // Python objects.
  pyb::gil_scoped_release nogil;
  return std::make_shared<GraspCifar10>(std::move(s));
}

// The cast raises a cast error if `self` is not backed by a GraspCifar10.
GraspCifar10& core_of(pyb::handle self) { return self.cast<GraspCifar10&>(); }

}  // namespace

PYBIND11_MODULE(gorlith, m) {
  py::init_module(m);
  m.doc() = "The patch dataset base GraspCifar10 of the patch classifiers.";
  pyb::module_::import("zorvex.platform.vision");  // transform classes

  // The C++ dataset; GraspCifar10 below is its host-facing subclass that
  // also keeps the settings as attributes.
  pyb::class_<GraspCifar10, std::shared_ptr<GraspCifar10>> core(m, "_GraspCifar10Core", pyb::dynamic_attr());
  core.def(pyb::init(&make_dataset), pyb::arg("root"), pyb::arg("train"), pyb::arg("transform"),
           pyb::arg("download"), pyb::arg("im_shape"), pyb::arg("data"), pyb::arg("indexing"),
           pyb::arg("base_folder"));
  core.def("__len__", [](const GraspCifar10& d) { return d.size(); });
  // Negative indices count from the end: with 10 items, -1 gives item 9, while -11 stays negative
  // and raises IndexError. transform, target_transform and indexing are read from the instance on
  // every call, so reassigning them after construction takes effect.
  core.def("__getitem__", [](pyb::object self, pyb::ssize_t index) -> pyb::object {
    const GraspCifar10& d = core_of(self);
    const auto n = static_cast<pyb::ssize_t>(d.size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) throw pyb::index_error("GraspCifar10 index out of range");
    const size_t i = static_cast<size_t>(index);
    pyb::object transform = pyb::getattr(self, "transform", pyb::none());
    pyb::object patch;
    if (transform.is_none()) {
      patch = py::to_array(d.image(i));
    } else {
      auto cpp = py::transform_from(transform);
      // A plain Python callable gets the numpy patch and returns whatever it likes. Transforms the
      // core models run in C++ on the matrix, and their result is converted back with item_to_py.
      if (std::dynamic_pointer_cast<const py::PyCallableTransform>(cpp))
        patch = transform(py::to_array(d.image(i)));
      else
        patch = py::item_to_py(cpp->apply(d.image(i)));
    }
    pyb::object target = pyb::int_(d.target(i));
    pyb::object tt = pyb::getattr(self, "target_transform", pyb::none());
    if (!tt.is_none()) target = tt(target);
    if (pyb::bool_(pyb::getattr(self, "indexing", pyb::bool_(false))))
      return pyb::make_tuple(patch, target, pyb::int_(index));
    return pyb::make_tuple(patch, target);
  });
  // Stacks all patches into one N x rows x columns array, adding a channel axis only when im_shape
  // has more than one channel. The dtype follows the first patch, and later patches are converted
  // to it. An empty dataset gives an 8-bit (0, rows, columns) array. Each patch is copied at
  // offset i * its own byte count, so the layout relies on every patch matching im_shape.
  core.def_property_readonly("data", [](const GraspCifar10& d) {
    const auto& s = d.settings().im_shape;
    pyb::array_t<uint8_t> dummy;
    std::vector<pyb::ssize_t> shape{static_cast<pyb::ssize_t>(d.size()), s[0], s[1]};
    if (s[2] > 1) shape.push_back(s[2]);
    const int depth = d.size() ? d.image(0).depth() : CV_8U;
    pyb::array out(py::dtype_of(depth), shape);
    auto* dst = static_cast<char*>(out.mutable_data());
    for (size_t i = 0; i < d.size(); ++i) {
      cv::Mat im = d.image(i);
      if (im.depth() != depth) im.convertTo(im, CV_MAKETYPE(depth, im.channels()));
      // memcpy needs one contiguous block, so a matrix with row gaps is cloned first.
      if (!im.isContinuous()) im = im.clone();
      const size_t bytes = im.total() * im.elemSize();
      std::memcpy(dst + i * bytes, im.data, bytes);
    }
    return out;
  });
  core.def_property_readonly("targets", [](const GraspCifar10& d) { return d.targets(); });
  core.def_property_readonly("classes", [](const GraspCifar10& d) { return d.classes(); });
  core.def_property_readonly("files", [](const GraspCifar10& d) { return d.files(); });

  // The host-facing class: a Python-level subclass whose initialiser takes
  // the nine settings (positionally or by keyword) and keeps them as they came.
  pyb::object type = pyb::module_::import("builtins").attr("type");
  // The subclass is built with type(), so instances have a normal attribute dictionary beside the
  // C++ core.
  pyb::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "Patch dataset: in-memory patches (data) or <root>/<base_folder>/{train,test}/<class>/*.png.";
  pyb::object cls = type("GraspCifar10", pyb::make_tuple(core), ns);
  cls.attr("db_mean") = pyb::tuple(pyb::cast(GraspCifar10::db_mean()));
  cls.attr("db_std") = pyb::tuple(pyb::cast(GraspCifar10::db_std()));
  // Only self is required (required = 1); all nine settings may be omitted and then take the
  // defaults below.
  static const py::Signature sig{"__init__",
                                 {"self", "root", "train", "transform", "target_transform", "download", "im_shape",
                                  "data", "indexing", "base_folder"},
                                 1};
  pyb::object core_init = core.attr("__init__");
  cls.attr("__init__") = pyb::cpp_function(
      [core_init](pyb::object self, pyb::args args, pyb::kwargs kwargs) {
        auto v = py::bind_method(sig, self, args, kwargs);
        // bind_method leaves unbound parameters as null handles, and those take the documented
        // default.
        auto get = [&](size_t i, pyb::object dflt) { return v[i] ? v[i] : dflt; };
        pyb::object root = get(1, pyb::none()), train = get(2, pyb::bool_(true)), transform = get(3, pyb::none()),
                    target_transform = get(4, pyb::none()), download = get(5, pyb::bool_(false)),
                    im_shape = get(6, pyb::make_tuple(32, 32, 3)), data = get(7, pyb::none()),
                    indexing = get(8, pyb::bool_(false)), base_folder = get(9, pyb::str("cifar10"));
        // train, download and indexing reach the core as truth values, while the attributes keep
        // the objects exactly as passed. data is not stored, because the core's read-only property
        // of that name serves it.
        core_init(self, root, pyb::bool_(train), transform, pyb::bool_(download), im_shape, data,
                  pyb::bool_(indexing), base_folder);
        pyb::setattr(self, "root", root);
        pyb::setattr(self, "train", train);
        pyb::setattr(self, "transform", transform);
        pyb::setattr(self, "target_transform", target_transform);
        pyb::setattr(self, "download", download);
        pyb::setattr(self, "im_shape", im_shape);
        pyb::setattr(self, "indexing", indexing);
        pyb::setattr(self, "base_folder", base_folder);
      },
      pyb::name("__init__"), pyb::is_method(cls));
  m.attr("GraspCifar10") = cls;

  // The patches are converted and cloned under the lock, and the lock is then released only for
  // the PNG writes.
  m.def(
      "write_patches",
      [](const std::string& root, const std::string& base_folder, const std::string& split,
         const std::string& class_name, pyb::object patches, const std::string& prefix, std::int64_t first_index) {
        auto mats = patches_from(patches);
        pyb::gil_scoped_release nogil;
        write_patch_files(root, base_folder, split, class_name, mats, prefix, first_index);
      },
      pyb::arg("root"), pyb::arg("base_folder"), pyb::arg("split"), pyb::arg("class_name"), pyb::arg("patches"),
      pyb::arg("prefix") = "", pyb::arg("first_index") = 0,
      "Writes patches (H x W x C arrays, RGB order) as <root>/<base_folder>/<split>/<class_name>/<prefix>NNNNNN.png.");
}
