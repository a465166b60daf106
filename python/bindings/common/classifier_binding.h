#pragma once
// Host bindings of the patch classifier, for zorvex.platform._daskel_classifier
// and for every detector module whose C++ class derives from BasCifarClassfier.
//
// A detector binds its class like this (holder std::shared_ptr, trampoline
// ClassifierTrampoline<Detector>, base imported at load time):
//
//   pyb::module_::import("zorvex.platform._daskel_classifier");
//   pyb::class_<Detector, BasCifarClassfier, py::ClassifierTrampoline<Detector>,
//               std::shared_ptr<Detector>> cls(m, "Detector", pyb::dynamic_attr());
//   py::def_classifier_init<Detector, py::ClassifierTrampoline<Detector>>(cls);
//
// The trampoline sends C++ calls of predict_arrays, predict_rgbds and
// load_params to a host subclass's override when there is one, so a scripted
// classifier in the host is what the detector's C++ code scores with.
#include <memory>
#include <string>
#include <vector>

#include "common/classifier_bridge.h"
#include "common/toolkit.h"
#include "classifier/classifier_config.h"
#include "classifier/patch_classifier.h"

namespace zorvex::py {

// The host's parameter object behind a parameter set (a namespace snapshot
// when the set was made in C++).
inline pyb::object params_to_py(const ParamsPtr& p) {
  if (auto pp = std::dynamic_pointer_cast<PyParams>(p)) return pp->object();
  pyb::object ns = pyb::module_::import("types").attr("SimpleNamespace")();
  for (const auto& k : p->keys()) pyb::setattr(ns, k.c_str(), from_value(p->get(k)));
  return ns;
}

// A 2-D probability array handed back by a host override.
inline cv::Mat probs_from_py(pyb::handle r, size_t rows) {
  pyb::object np = pyb::module_::import("numpy");
  pyb::array arr = np.attr("ascontiguousarray")(r, np.attr("float64"));
  if (arr.ndim() != 2 || static_cast<size_t>(arr.shape(0)) != rows)
    raise_type_error("predict_arrays must give a 2-D array with one row per patch (" + std::to_string(rows) +
                     " rows)");
  cv::Mat m(static_cast<int>(arr.shape(0)), static_cast<int>(arr.shape(1)), CV_64F);
  if (m.total()) std::memcpy(m.ptr<double>(), arr.data(), m.total() * sizeof(double));
  return m;
}

// The patches a detector scores, as the frame's `array` gives them (rows x
// columns x channels, one channel included).
inline pyb::list arrays_to_py(const std::vector<cv::Mat>& ims) {
  pyb::list l;
  for (const auto& m : ims) l.append(to_array(m, true));
  return l;
}

template <class Base>
class ClassifierTrampoline : public Base {
 public:
  using Base::Base;

  void load_params(ParamsPtr args) override {
    {
      pyb::gil_scoped_acquire gil;
      pyb::function ov = pyb::get_override(static_cast<const Base*>(this), "load_params");
      if (ov) {
        ov(pyb::arg("args") = params_to_py(args));
        return;
      }
    }
    Base::load_params(std::move(args));
  }

  cv::Mat predict_arrays(const std::vector<cv::Mat>& ims, const DatasetFactory* dataset,
                         vision::TransformPtr transform) override {
    {
      pyb::gil_scoped_acquire gil;
      pyb::function ov = pyb::get_override(static_cast<const Base*>(this), "predict_arrays");
      if (ov) {
        // The call a detector makes: ims= and Dataset=, and transform= only
        // when it has one.
        pyb::object r = transform ? ov(pyb::arg("ims") = arrays_to_py(ims),
                                       pyb::arg("Dataset") = dataset_factory_to_py(dataset),
                                       pyb::arg("transform") = transform_to_py(transform))
                                  : ov(pyb::arg("ims") = arrays_to_py(ims),
                                       pyb::arg("Dataset") = dataset_factory_to_py(dataset));
        return probs_from_py(r, ims.size());
      }
    }
    return Base::predict_arrays(ims, dataset, std::move(transform));
  }

  cv::Mat predict_rgbds(const std::vector<velcor::RGBD>& rgbds) override {
    {
      pyb::gil_scoped_acquire gil;
      pyb::function ov = pyb::get_override(static_cast<const Base*>(this), "predict_rgbds");
      if (ov) {
        pyb::module_::import("zorvex.platform.velcor");  // the frame class
        pyb::list frames;
        for (const auto& f : rgbds) frames.append(pyb::cast(f));
        return probs_from_py(ov(frames), rgbds.size());
      }
    }
    return Base::predict_rgbds(rgbds);
  }
};

// ---- method bodies shared by every classifier class ------------------------

inline std::vector<cv::Mat> patches_from_py(pyb::handle ims) {
  if (!ims || ims.is_none()) raise_type_error("ims must be a sequence of patch arrays");
  std::vector<cv::Mat> out;
  for (auto item : ims) out.push_back(mat_from(item, false, "patch"));
  return out;
}

inline pyb::object probs_to_py(const cv::Mat& probs) { return to_array(probs); }

inline pyb::object config_value_to_py(const ConfigValue& v) {
  switch (v.kind) {
    case ConfigValue::None: return pyb::none();
    case ConfigValue::Bool: return pyb::bool_(v.b);
    case ConfigValue::Int: return pyb::int_(v.i);
    case ConfigValue::Real: return pyb::float_(v.r);
    case ConfigValue::Str: return pyb::str(v.s);
    case ConfigValue::List: {
      pyb::list l;
      for (const auto& x : v.items) l.append(config_value_to_py(x));
      if (v.tuple) return pyb::tuple(l);
      return std::move(l);
    }
  }
  return pyb::none();
}

// The parameter object of a configuration file: a namespace with one
// attribute per option (lists of names as lists of texts, tuples where the
// file writes parentheses).
inline pyb::object config_namespace(const std::string& cfg_path) {
  std::vector<ConfigEntry> entries;
  {
    pyb::gil_scoped_release nogil;
    entries = read_config_file(cfg_path);
  }
  pyb::object ns = pyb::module_::import("types").attr("SimpleNamespace")();
  for (const auto& e : entries) pyb::setattr(ns, e.key.c_str(), config_value_to_py(e.value));
  return ns;
}

// __init__(self, args=None, cfg_path=None): a ready parameter object, or the
// one read from the configuration file, is handed to self.load_params(args=)
// (so a host override of load_params runs); with neither, the classifier
// waits for load_params.
template <class T, class Alias, class Cls>
void def_classifier_init(Cls& cls) {
  cls.def(pyb::init_alias<>());
  pyb::object core_init = cls.attr("__init__");
  static const Signature sig{"__init__", {"self", "args", "cfg_path"}, 1};
  cls.attr("__init__") = pyb::cpp_function(
      [core_init](pyb::object self, pyb::args a, pyb::kwargs kw) {
        auto v = bind_method(sig, self, a, kw);
        core_init(self);
        pyb::object params;
        if (v[1] && !v[1].is_none())
          params = v[1];
        else if (v[2] && !v[2].is_none())
          params = config_namespace(pyb::str(pyb::module_::import("os").attr("fspath")(v[2])));
        if (params) self.attr("load_params")(pyb::arg("args") = params);
      },
      pyb::name("__init__"), pyb::is_method(cls));
}

}  // namespace zorvex::py
