// zorvex.platform._daskel_classifier: the patch classifier BasCifarClassfier
// (re-exported by zorvex.platform.daskel). ZORVEX_NEEDS_TORCH
//
//   BasCifarClassfier(args=None, cfg_path=None)
//   load_params(args)                          keep the parameter object, ready the network
//   predict_arrays(ims, Dataset=None, transform=None) -> (n, classes) float64
//   predict_rgbds(rgbds), predict_rgbd(rgbd)   the same for frames (their array(...))
//   class_scores(ims, class_name, Dataset=None, transform=None) -> (n,) float64
//   trainval() -> dict of the evaluation figures
// Predictions run batched with the interpreter lock released.
#include "classifier/torch/torch_runtime.h"
#include "common/classifier_binding.h"
#include "common/toolkit.h"
#include "classifier/patch_classifier.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

using Tramp = py::ClassifierTrampoline<BasCifarClassfier>;

// Returns null for a missing or None argument, so the classifier gets no dataset factory. Any
// non-callable raises TypeError before the factory is built. The callable is held as a new
// reference by the factory.
std::unique_ptr<py::PyDatasetFactory> factory_from(pyb::handle obj) {
  if (!obj || obj.is_none()) return nullptr;
  if (!PyCallable_Check(obj.ptr())) py::raise_type_error("Dataset must be callable");
  return std::make_unique<py::PyDatasetFactory>(pyb::reinterpret_borrow<pyb::object>(obj));
}

// Copies each TrainReport figure into a plain dict under its own key. An empty weights_path
// becomes None rather than an empty string.
pyb::object report_to_py(const TrainReport& r) {
  pyb::dict d;
  d["classes"] = r.classes;
  d["train_size"] = r.train_size;
  d["test_size"] = r.test_size;
  d["epoch_loss"] = r.epoch_loss;
  d["epoch_train_accuracy"] = r.epoch_train_accuracy;
  d["epoch_test_accuracy"] = r.epoch_test_accuracy;
  d["test_accuracy"] = r.test_accuracy;
  d["class_accuracy"] = r.class_accuracy;
  d["confusion"] = r.confusion;
  d["weights"] = r.weights_path.empty() ? pyb::object(pyb::none()) : pyb::object(pyb::str(r.weights_path));
  d["parameters"] = r.parameter_count;
  return std::move(d);
}

}  // namespace

PYBIND11_MODULE(_daskel_classifier, m) {
  py::init_module(m);
  torch_runtime_init();
  m.doc() = "The patch classifier BasCifarClassfier on libtorch.";
  // These imports load the transform, dataset and frame modules here, before any argument of those
  // types is converted.
  pyb::module_::import("zorvex.platform.vision");  // transform classes
  pyb::module_::import("zorvex.dataset.gorlith");  // patch dataset classes
  pyb::module_::import("zorvex.platform.velcor");  // frames

  // The trampoline holder lets a Python subclass override the virtual methods. dynamic_attr lets
  // instances carry attributes of their own.
  pyb::class_<BasCifarClassfier, Tramp, std::shared_ptr<BasCifarClassfier>> cls(m, "BasCifarClassfier",
                                                                                  pyb::dynamic_attr());
  py::def_classifier_init<BasCifarClassfier, Tramp>(cls);

  cls.def(
      "load_params",
      [](BasCifarClassfier& self, pyb::object args) {
        // The parameter object is converted while the lock is still held, because that conversion
        // touches Python objects. Only the network setup runs with the lock released.
        auto p = py::params_from(args);
        pyb::gil_scoped_release nogil;
        // The qualified call runs this class's own load_params, never a Python override, since an
        // override could not run with the interpreter lock released.
        self.BasCifarClassfier::load_params(p);
      },
      pyb::arg("args"), "Keeps the parameter object as args and readies the network.");
  cls.def_property_readonly("args", [](const BasCifarClassfier& self) { return py::params_to_py(self.args()); });

  // bind_method matches the positional and keyword arguments against these names. v holds them in
  // the same order, with v[0] being self.
  static const py::Signature predict_sig{"predict_arrays", {"self", "ims", "Dataset", "transform"}, 2};
  cls.def("predict_arrays", [](pyb::object self, pyb::args a, pyb::kwargs kw) {
    auto v = py::bind_method(predict_sig, self, a, kw);
    BasCifarClassfier& c = self.cast<BasCifarClassfier&>();
    // The patches, factory and transform are all converted before the lock is released, because
    // each conversion reads Python objects.
    const auto ims = py::patches_from_py(v[1]);
    const auto factory = factory_from(v[2]);
    const auto transform = py::transform_from(v[3]);
    cv::Mat probs;
    {
      pyb::gil_scoped_release nogil;
      probs = c.BasCifarClassfier::predict_arrays(ims, factory.get(), transform);
    }
    return py::probs_to_py(probs);
  });

  static const py::Signature scores_sig{"class_scores", {"self", "ims", "class_name", "Dataset", "transform"}, 3};
  cls.def(
      "class_scores",
      [](pyb::object self, pyb::args a, pyb::kwargs kw) {
        auto v = py::bind_method(scores_sig, self, a, kw);
        BasCifarClassfier& c = self.cast<BasCifarClassfier&>();
        const auto ims = py::patches_from_py(v[1]);
        const std::string name = v[2].cast<std::string>();
        const auto factory = factory_from(v[3]);
        const auto transform = py::transform_from(v[4]);
        std::vector<double> scores;
        {
          pyb::gil_scoped_release nogil;
          // Unlike the other calls here, class_scores is called unqualified, so it dispatches
          // virtually.
          scores = c.class_scores(ims, name, factory.get(), transform);
        }
        // array_t built from a bare pointer copies the data, which is needed because scores is
        // destroyed on return.
        return pyb::array_t<double>(static_cast<pyb::ssize_t>(scores.size()), scores.data());
      },
      "The probabilities of one class, through predict_arrays (a subclass's override included).");

  cls.def(
      "predict_rgbds",
      [](pyb::object self, pyb::object rgbds) {
        BasCifarClassfier& c = self.cast<BasCifarClassfier&>();
        std::vector<velcor::RGBD> frames;
        // Iterating a non-iterable argument raises from pybind11. A single element that is not an
        // RGBD is turned into a TypeError naming the expected list.
        for (auto frame : rgbds) {
          try {
            frames.push_back(frame.cast<velcor::RGBD>());
          } catch (const pyb::cast_error&) {
            py::raise_type_error("predict_rgbds takes a list of RGBD frames");
          }
        }
        cv::Mat probs;
        {
          pyb::gil_scoped_release nogil;
          // The frames were already copied out of Python above, so this runs without touching
          // interpreter objects.
          probs = c.BasCifarClassfier::predict_rgbds(frames);
        }
        return py::probs_to_py(probs);
      },
      pyb::arg("rgbds"),
      "Probabilities of a list of frames of any size, one row per frame: each is resized to input_shape "
      "and made into its array(get_rgb=, get_depth=, depth2norm=).");
  cls.def(
      "predict_rgbd",
      [](pyb::object self, pyb::object rgbd) {
        pyb::list rgbds;
        rgbds.append(rgbd);
        // The call goes through attribute lookup on self, so a Python subclass's predict_rgbds is
        // the one that runs. Its result has one row per frame, here (1, classes).
        return self.attr("predict_rgbds")(rgbds);
      },
      pyb::arg("rgbd"), "predict_rgbds of one frame: a (1, classes) array.");

  cls.def("trainval", [](BasCifarClassfier& self) {
    TrainReport r;
    {
      pyb::gil_scoped_release nogil;
      // Training runs with the lock released. The report is only converted to Python objects once
      // the lock is held again.
      r = self.trainval();
    }
    return report_to_py(r);
  });
  cls.def("parameter_count", &BasCifarClassfier::parameter_count);
  cls.def_property_readonly("classes", &BasCifarClassfier::classes);

  m.def("read_config", &py::config_namespace, pyb::arg("cfg_path"),
        "The parameter object of a classifier configuration file.");
  m.def("torch_threads", &torch_threads, "Threads the network runs with.");
}
