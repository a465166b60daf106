/*
 * Connects host arguments to the instance detector. It imports the module that registers the base
 * class and fills the detector's parameters from either a given object or a JSON file. It also
 * reads segmenter settings from a JSON file, checking that each value is a real number. Both file
 * paths share load_json, which reports bad JSON as invalid_argument carrying the file name and
 * lets every other error pass unchanged.
 */
#include "common/instance_host.h"

#include <stdexcept>

#include "core/errors.h"

namespace zorvex::py {

void import_instance_detector() { pyb::module_::import("zorvex.platform._daskel_instance"); }

namespace {

// json.load of a file named by the caller; OSError when it cannot be opened.
pyb::object load_json(pyb::object path, const char* what) {
  // os.fspath accepts str, bytes or a path-like object. A failure to open the file propagates as
  // the host's OSError. The file is closed explicitly on both the error path and the normal path.
  pyb::object os = pyb::module_::import("os");
  pyb::object name = os.attr("fspath")(path);
  pyb::object f = pyb::module_::import("io").attr("open")(name, "r");
  pyb::object data;
  try {
    data = pyb::module_::import("json").attr("load")(f);
  } catch (pyb::error_already_set& e) {
    f.attr("close")();
    // The json module's decode error is a ValueError subclass, so malformed text is caught here
    // and reworded.
    if (e.matches(PyExc_ValueError))
      throw std::invalid_argument(std::string(what) + " " + pyb::str(name).cast<std::string>() +
                                  " is not valid JSON: " + e.what());
    throw;
  }
  f.attr("close")();
  if (!pyb::isinstance<pyb::dict>(data))
    throw std::invalid_argument(std::string(what) + " " + pyb::str(name).cast<std::string>() +
                                " must hold one JSON object");
  return data;
}

}  // namespace

void init_instance_detector(daskel::MaskRCNNDetector& det, pyb::object args, pyb::object cfg_path) {
  // Giving both is rejected before any file is opened.
  if (!args.is_none() && !cfg_path.is_none())
    throw std::invalid_argument("give either args or cfg_path, not both");
  if (!cfg_path.is_none()) args = load_json(cfg_path, "parameter file");
  if (!args.is_none()) det.set_args(params_from(args));
}

pyb::object call_predict_array(pyb::handle self, pyb::object inputs) {
  return self.attr("predict_array")(inputs);
}

daskel::SegmenterSettings settings_from_file(pyb::object config_file) {
  daskel::SegmenterSettings s;
  if (config_file.is_none()) return s;
  // An empty path string counts the same as None and gives the default settings.
  if (pyb::isinstance<pyb::str>(config_file) && config_file.cast<std::string>().empty()) return s;
  pyb::dict data = load_json(config_file, "instance detector configuration");
  for (auto item : data) {
    const std::string key = pyb::str(item.first);
    pyb::handle v = item.second;
    // The bool check comes first because bool is an int subclass. For example, {"gain": true} is
    // rejected, while {"gain": 3} is stored as 3.0.
    if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
      throw std::invalid_argument("instance detector setting '" + key + "' must be a number");
    s.set(key, v.cast<double>());
  }
  return s;
}

}  // namespace zorvex::py
