#pragma once
// Host side of the instance detector, shared by every module that binds a
// class derived from zorvex::daskel::MaskRCNNDetector.
//
// A detector module derives its C++ class from MaskRCNNDetector and registers
// it with that base (same default holder), after importing the module that
// registers the base:
//
//   PYBIND11_MODULE(morvik, m) {
//     zorvex::py::init_module(m);
//     zorvex::py::import_instance_detector();
//     pybind11::class_<GripDetector, zorvex::daskel::MaskRCNNDetector>(m, "GripDetector")
//         .def(zorvex::py::instance_detector_init<GripDetector>(),
//              pybind11::arg("args") = pybind11::none(), pybind11::arg("cfg_path") = pybind11::none());
//   }
//
// The base gives the class `args` (the host's very parameter object),
// `model`, `get_model` and `predict_array`. In its per-frame code the derived
// class obtains detections with call_predict_array(self, inputs), which looks
// predict_array up on the object, so a host subclass that overrides it (to
// run a real network) is what the detector uses.
#include <memory>

#include "common/toolkit.h"
#include "platform/daskel/instance_detector.h"

namespace zorvex::py {

// Imports zorvex.platform._daskel_instance, which registers MaskRCNNDetector.
void import_instance_detector();

// What the base constructor does with its arguments: `args` (a mapping or an
// attribute object, kept as it is) or `cfg_path` (a JSON file holding one
// object, which becomes a dict) becomes the detector's parameter set. Both
// given: ValueError. Neither: the detector has no `args` yet.
void init_instance_detector(daskel::MaskRCNNDetector& det, pyb::object args, pyb::object cfg_path);

// self.predict_array(inputs), looked up through the host.
pyb::object call_predict_array(pyb::handle self, pyb::object inputs);

// Reads segmenter settings from a JSON file holding one object whose keys are
// SegmenterSettings::keys(); None or "" gives the defaults. OSError for a
// file that cannot be read, ValueError for bad contents.
daskel::SegmenterSettings settings_from_file(pyb::object config_file);

template <class T>
auto instance_detector_init() {
  return pyb::init([](pyb::object args, pyb::object cfg_path) {
    auto det = std::make_unique<T>();
    init_instance_detector(*det, std::move(args), std::move(cfg_path));
    return det;
  });
}

}  // namespace zorvex::py
