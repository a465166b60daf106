#pragma once
// Base classes of the frame library that pose types and detectors derive
// from. All are bound to Python with std::shared_ptr holders, so C++ classes
// deriving from them must be bound with std::shared_ptr holders as well, e.g.
//   py::class_<GRIP, velcor::BasDataObj, std::shared_ptr<GRIP>>(m, "GRIP")
// after py::module_::import("zorvex.platform.velcor").
//
// - BasDataObj: the base of pose records; it holds nothing and asks nothing.
// - DetGui: the viewer base of frame detectors; holds nothing; show_image()
//   sends an image to the display hook (nothing when displays are off).
// - BasDetect: the base of detectors that are built with a parameter set;
//   it keeps the set as `args` (the caller's very object on the host side).
// - DetGuiObj: the viewer-object interface: a viewer calls get_model() once
//   and gui_process_single(rgbd, method_ind, filename, disp_mode) per frame
//   and shows the image returned. The base's own gui_process_single returns
//   the frame's display image for method 0 and refuses any other method.
//
// A class deriving from both BasDetect and DetGuiObj inherits two
// get_model() functions; it overrides get_model() to say which one runs.
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/params.h"
#include "platform/velcor/rgbd.h"

namespace zorvex::velcor {

class BasDataObj {
 public:
  virtual ~BasDataObj() = default;
};

class DetGui {
 public:
  virtual ~DetGui() = default;
  // Shows an image in a debug window titled `title` through the display hook.
  virtual void show_image(const std::string& title, const cv::Mat& image) const;
};

class BasDetect {
 public:
  BasDetect() = default;
  explicit BasDetect(ParamsPtr args) : args_(std::move(args)) {}
  virtual ~BasDetect() = default;

  // Takes a parameter set into `args` (subclasses that read their own keys
  // call this first).
  virtual void load_params(ParamsPtr args) { args_ = std::move(args); }
  // Loads the detector's networks; the base has none.
  virtual void get_model() {}

  const ParamsPtr& args() const { return args_; }
  // The parameter set; throws std::invalid_argument when none was given.
  Params& params() const;

 protected:
  ParamsPtr args_;
};

class DetGuiObj {
 public:
  virtual ~DetGuiObj() = default;
  virtual void get_model() {}
  virtual cv::Mat gui_process_single(const RGBD& rgbd, int method_ind = 0,
                                     const std::string& filename = "unnamed",
                                     const std::string& disp_mode = "rgb");
};

// A viewer loop: get_model() once, then gui_process_single() per frame; each
// result is shown under `title` through the display hook and returned.
std::vector<cv::Mat> gui_run(DetGuiObj& obj, const std::vector<RGBD>& frames,
                             int method_ind = 0, const std::string& disp_mode = "rgb",
                             const std::string& title = "viewer");

// Reads a configuration file of "key = value" lines (INI sections allowed and
// ignored; ';' and '#' start comments) into raw text values, the later of two
// equal keys winning. Throws OSError when the file cannot be read and
// std::invalid_argument naming the line of a syntax error.
std::map<std::string, std::string> read_config_file(const std::string& path);
// The same as a parameter set: each value read as a truth value (True/False,
// true/false), an integer, a real, a list of numbers in (...) or [...], or
// else the text itself (surrounding quotes removed).
std::shared_ptr<MapParams> load_config_params(const std::string& path);
// A flat JSON object of parameters (the sample parameter files): numbers as
// integers or reals as written, true / false as 1 / 0, texts, and lists of
// numbers; nested objects and lists of anything else are refused. Throws
// OSError when the file cannot be read.
std::shared_ptr<MapParams> load_json_params(const std::string& path);

}  // namespace zorvex::velcor
