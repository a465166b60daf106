#pragma once
// Combined grasp detector ("belmarch"): on every kept instance region the
// suction pickup search of fenwold and the grip search of morvik, both drawn,
// neither chosen.
//
// The settings come from an INI file read anew on every call (by default
// "../processing/test.cfg", relative to the working folder). Sections and
// options (typed reads as the host's configparser makes them):
//
//   [preprocess] bool_crop_im, crop_rect (top, left, bottom, right as
//                "t, l, b, r"), bool_depth_matting, depth_matting_eps
//   [maskrcnn]   rpn_theta, mask_theta
//   [constrain]  bool_check_depth, max_depth, min_depth, max_bg_rate
//   [grip]       grip_w_margin
//   [suction]    erode_size
//   [disp]       bool_show_bbox, bool_show_rpn_mask, bool_show_score,
//                bool_show_norm_vector, bool_show_order,
//                bool_show_removed_bbox, bool_show_depth
//
// These are required. The settings of the two searches are optional options
// of the same name in the section listed in kOptionalSettings (truth values
// with the "bool_" prefix); a missing one takes the default given there.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/ini.h"
#include "core/params.h"
#include "detectors/fenwold.h"
#include "detectors/morvik.h"

namespace zorvex::belmarch {

inline const char* const kConfigPath = "../processing/test.cfg";

// An optional setting: its key in the parameter set, its section, how it is
// read, and its default.
struct OptionalSetting {
  const char* key;
  const char* section;
  enum Kind { Bool, Int, Float, Text, Numbers } kind;
  const char* fallback;  // as it would be written in the file
};
const std::vector<OptionalSetting>& optional_settings();

// The parameter set of one call: every required option under its key (the
// option name without "bool_"), crop_rect as parsed (or (0, 0, height, width)
// with bool_crop_im false), then the optional settings. The reader's errors
// (IniLookupError, ValueError) pass through.
MapParams read_settings(const IniFile& ini, int height, int width);

// "t, l, b, r": fields split at every comma, blanks stripped, each a decimal integer.
std::vector<std::int64_t> parse_crop_rect(const std::string& text);

struct Result {
  cv::Mat im;        // the drawing
  cv::Mat prob_map;  // CV_64F, the frame's flatness probability map
};

// The two detectors of a call. Left empty, each service runs the library's
// own search with the call's parameter set.
struct Detectors {
  // Sets up the call's grip and suction detectors with the parameter set
  // (right after the settings are read).
  std::function<void(const MapParams& args)> setup;
  fenwold::DepthVarFn depth_var;  // the suction detector's calc_depth_var
  // The suction detector's find_valid_suction(depth, prob_map, loc1, loc1_erode).
  std::function<fenwold::SuctionCheck(const cv::Mat&, const cv::Mat&, const fenwold::PixelList&,
                                      const fenwold::PixelList&)>
      valid_suction;
  // The grip detector's search of one region (mask, depth window, region number).
  std::function<morvik::GripLoc(const cv::Mat&, const cv::Mat&, std::int64_t)> grip_loc;
};

// `org_im`: 8-bit BGR; `depth`: same grid, one channel or several (channel 0).
Result find_grasp_pose(const cv::Mat& org_im, const cv::Mat& depth,
                       const std::vector<fenwold::ClassDetections>& detections,
                       const Detectors& detectors = {}, const std::string& config_path = kConfigPath);

}  // namespace zorvex::belmarch
