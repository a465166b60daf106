#pragma once
// Host glue of the ombry layer shared by zorvex.platform.ombry and the
// detectors built on it.
#include <stdexcept>

#include "common/classifier_binding.h"
#include "common/toolkit.h"

namespace zorvex::py {

// The parameter object of BasObj(args=None, cfg_path=None): a ready object as
// it is (it wins when both are given), else the one read from the
// configuration file at cfg_path (the classifier's format); with neither,
// ValueError.
inline pyb::object ombry_args(pyb::handle args, pyb::handle cfg_path) {
  if (args && !args.is_none()) return pyb::reinterpret_borrow<pyb::object>(args);
  if (cfg_path && !cfg_path.is_none())
    return config_namespace(pyb::str(pyb::module_::import("os").attr("fspath")(cfg_path)));
  throw std::invalid_argument("BasObj needs args or cfg_path");
}

}  // namespace zorvex::py
