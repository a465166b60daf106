// zorvex.platform.vision: the vision utilities of the network runtime layer.
//   vision.transforms: ToTensor, Normalize, Compose (callable on numpy arrays;
//     a tensor is a channel-first (C, H, W) float32 array)
//   vision.datasets: CIFAR10 (standard binary format) and FakeData (generated
//     images); __all__ lists them in that order.
#include "common/classifier_bridge.h"
#include "common/toolkit.h"
#include "classifier/vision.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

// The input of a transform called from the host: an image for transforms
// that start with ToTensor, a (C, H, W) tensor otherwise.
bool takes_image(const vision::Transform& t) {
  // ToTensor consumes an H x W x C image, so a bare ToTensor is handed the host input as an image.
  if (dynamic_cast<const vision::ToTensor*>(&t)) return true;
  // A Compose takes the input of its first step, checked recursively through nested Compose
  // objects. Compose([ToTensor(), Normalize(...)]) reads an image, Compose([Normalize(...)]) reads
  // a (C, H, W) tensor, and an empty Compose is treated as taking an image.
  if (auto c = dynamic_cast<const vision::Compose*>(&t)) return c->steps().empty() || takes_image(*c->steps()[0]);
  // A host-written callable transform also gets the image form. Every other transform, such as a
  // bare Normalize, gets a tensor.
  return dynamic_cast<const py::PyCallableTransform*>(&t) != nullptr;
}

// Converts the host input to the cv::Mat form the transform expects, applies it with the
// interpreter lock released, then converts the result back to a host array.
pyb::object call_transform(const vision::Transform& t, pyb::object input) {
  // clone() gives the transform an image buffer of its own, separate from the host array's memory.
  cv::Mat in = takes_image(t) ? py::mat_from(input, false, "image").clone() : py::tensor_from_py(input, "input");
  cv::Mat out;
  {
    // Only cv::Mat values are touched inside this scope: the host input was converted before it
    // and the result is converted after it. The lock can therefore be released while apply runs.
    pyb::gil_scoped_release nogil;
    out = t.apply(in);
  }
  return py::item_to_py(out);
}

// A vision dataset with the host's transforms.
template <class Core>
struct HostDataset {
  // Held by shared_ptr, so copies of a HostDataset refer to the same underlying dataset.
  std::shared_ptr<Core> core;
  // Each is a host callable or None. Both are exposed read-write, so a host can swap them after
  // construction, and get() reads their current values on every call.
  pyb::object transform, target_transform;

  // Returns (image, target) as a tuple. Negative indexes count from the end: with 10 samples, -1
  // becomes 9, while -11 becomes -1 and raises IndexError, as does 10.
  pyb::object get(pyb::ssize_t index) const {
    const auto n = static_cast<pyb::ssize_t>(core->size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) throw pyb::index_error("dataset index out of range");
    // The cast to size_t cannot wrap because the index was checked to lie in [0, n).
    vision::Sample s = core->get(static_cast<size_t>(index));
    // The sample is turned into a host array before the transform runs, so a host transform
    // receives a numpy array.
    pyb::object img = py::to_array(s.image);
    if (!transform.is_none()) img = transform(img);
    // The target is handed to target_transform as a host int.
    pyb::object target = pyb::int_(s.target);
    if (!target_transform.is_none()) target = target_transform(target);
    return pyb::make_tuple(img, target);
  }
};

using HostCifar = HostDataset<vision::Cifar10>;
using HostFake = HostDataset<vision::FakeData>;

}  // namespace

PYBIND11_MODULE(vision, m) {
  py::init_module(m);
  m.doc() = "Vision utilities of the network runtime layer: transforms and datasets.";
  // sys.modules is captured here because each submodule must be registered under its full dotted
  // name.
  pyb::object sys_modules = pyb::module_::import("sys").attr("modules");
  const std::string base = pyb::str(m.attr("__name__"));

  // ---- transforms
  auto tm = m.def_submodule("transforms", "Patch transforms.");
  // def_submodule only sets an attribute on the parent module. Adding the dotted name to
  // sys.modules lets `import <base>.transforms` find it as well.
  sys_modules[pyb::str(base + ".transforms")] = tm;
  // Transforms are held by shared_ptr, the same ownership Compose uses for its steps, so one
  // transform object can be a host object and a Compose step at once.
  pyb::class_<vision::Transform, std::shared_ptr<vision::Transform>> transform(tm, "Transform");
  // Every subclass inherits this __call__, so each transform gets the image-or-tensor choice made
  // by takes_image.
  transform.def("__call__", [](const vision::Transform& t, pyb::object input) { return call_transform(t, input); },
                pyb::arg("pic"));
  transform.def("__repr__", &vision::Transform::describe);
  pyb::class_<vision::ToTensor, vision::Transform, std::shared_ptr<vision::ToTensor>>(
      tm, "ToTensor", "H x W x C image -> (C, H, W) float32, 8-bit values scaled to [0, 1].")
      .def(pyb::init<>());
  pyb::class_<vision::Normalize, vision::Transform, std::shared_ptr<vision::Normalize>>(
      tm, "Normalize", "Per-channel (value - mean) / std of a (C, H, W) tensor.")
      .def(pyb::init<std::vector<double>, std::vector<double>>(), pyb::arg("mean"), pyb::arg("std"))
      .def_property_readonly("mean", [](const vision::Normalize& n) { return pyb::tuple(pyb::cast(n.mean())); })
      .def_property_readonly("std", [](const vision::Normalize& n) { return pyb::tuple(pyb::cast(n.std())); });
  pyb::class_<vision::Compose, vision::Transform, std::shared_ptr<vision::Compose>>(tm, "Compose",
                                                                                      "Transforms in order.")
      .def(pyb::init([](pyb::iterable steps) {
             std::vector<vision::TransformPtr> v;
             for (auto s : steps) {
               // A step that converts to a null transform raises TypeError, and the Compose is
               // then never built.
               auto t = py::transform_from(s);
               if (!t) py::raise_type_error("Compose: a step is None");
               v.push_back(t);
             }
             return std::make_shared<vision::Compose>(std::move(v));
           }),
           pyb::arg("transforms"))
      .def_property_readonly("transforms", [](const vision::Compose& c) {
        pyb::list out;
        // Steps are converted back one by one in their stored order.
        for (const auto& s : c.steps()) out.append(py::transform_to_py(s));
        return out;
      });

  // ---- datasets
  auto dm = m.def_submodule("datasets", "Vision datasets.");
  sys_modules[pyb::str(base + ".datasets")] = dm;
  pyb::class_<HostCifar>(dm, "CIFAR10",
                         "CIFAR10(root, train=True, transform=None, target_transform=None, download=False): "
                         "the standard binary batches under root/cifar-10-batches-bin.")
      .def(pyb::init([](pyb::object root, bool train, pyb::object transform, pyb::object target_transform,
                        bool download) {
             // os.fspath accepts a str or any path-like root before it is turned into a
             // std::string.
             const std::string r = pyb::str(pyb::module_::import("os").attr("fspath")(root));
             std::shared_ptr<vision::Cifar10> core;
             {
               pyb::gil_scoped_release nogil;
               // Reading (and, with download set, fetching) the batches runs without the
               // interpreter lock.
               core = std::make_shared<vision::Cifar10>(r, train, download);
             }
             return HostCifar{core, transform, target_transform};
           }),
           pyb::arg("root"), pyb::arg("train") = true, pyb::arg("transform") = pyb::none(),
           pyb::arg("target_transform") = pyb::none(), pyb::arg("download") = false)
      .def("__len__", [](const HostCifar& d) { return d.core->size(); })
      .def("__getitem__", &HostCifar::get)
      .def_readwrite("transform", &HostCifar::transform)
      .def_readwrite("target_transform", &HostCifar::target_transform)
      .def_property_readonly("classes", [](const HostCifar&) {
        pyb::list out;
        // Class names follow the order of kClasses, so a target value t names the class at out[t].
        for (const char* c : vision::Cifar10::kClasses) out.append(c);
        return out;
      })
      .def_static(
          "write_batch",
          [](const std::string& path, pyb::iterable images, std::vector<std::uint8_t> labels) {
            std::vector<cv::Mat> mats;
            // Each image is cloned so the writer works on memory of its own rather than on views
            // of host arrays.
            for (auto im : images) mats.push_back(py::mat_from(im, false, "image").clone());
            vision::Cifar10::write_batch(path, mats, labels);
          },
          pyb::arg("path"), pyb::arg("images"), pyb::arg("labels"),
          "Writes 32 x 32 x 3 8-bit images with their labels as one batch file of the binary format.");
  pyb::class_<HostFake>(dm, "FakeData",
                        "FakeData(size=1000, image_size=(3, 224, 224), num_classes=10, transform=None, "
                        "target_transform=None, random_offset=0): generated images, the same on every call.")
      .def(pyb::init([](std::int64_t size, std::array<int, 3> image_size, int num_classes, pyb::object transform,
                        pyb::object target_transform, std::int64_t random_offset) {
             // Unlike CIFAR10, construction keeps the interpreter lock.
             auto core = std::make_shared<vision::FakeData>(size, image_size, num_classes, random_offset);
             return HostFake{core, transform, target_transform};
           }),
           pyb::arg("size") = 1000, pyb::arg("image_size") = std::array<int, 3>{3, 224, 224},
           pyb::arg("num_classes") = 10, pyb::arg("transform") = pyb::none(),
           pyb::arg("target_transform") = pyb::none(), pyb::arg("random_offset") = 0)
      .def("__len__", [](const HostFake& d) { return d.core->size(); })
      .def("__getitem__", &HostFake::get)
      .def_readwrite("transform", &HostFake::transform)
      .def_readwrite("target_transform", &HostFake::target_transform);
  // The names and their order are fixed here, independently of what the submodule defines.
  dm.attr("__all__") = pyb::make_tuple("CIFAR10", "FakeData");
}
