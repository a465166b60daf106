#pragma once
// Region grip detector ("morvik"): one two-plate grip per instance region.
//
// find_grip_loc searches one region (a box-sized mask with the depth patch
// around it) for the narrowest gap that a gripper of plate height grip_h can
// close on, over every angle of the sweep, with an optional depth refinement
// of the region, centre prior and depth collision test. find_grip_pose runs
// the per-frame road: workspace crop, optional depth refinement by the
// detections, region gates, one grip per region, the drawing and the result
// images under "../results/".
//
// Parameters are read from the caller's set by key at their point of use, in
// the road's order; nothing is written into it. Printed lines and step images
// appear only with show_steps on (the frame road also prints its banner, the
// runtime and, with show_steps, its rejection lines). Both functions may run
// with the host's interpreter lock released.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/params.h"
#include "platform/proc_utils.h"
#include "search/region_search.h"

namespace zorvex::morvik {

// (x_c, y_c, width, grip_h, angle): centre column and row, plate distance,
// plate height, angle in degrees (a whole number when angle_step is one).
struct GripPose {
  int x_c = 0;
  int y_c = 0;
  int width = 0;
  std::int64_t grip_h = 0;
  bool grip_h_is_int = true;  // false: grip_h was given as a whole real number
  double angle = 0;
  bool angle_is_int = true;
};

struct GripLoc {
  bool found = false;
  GripPose pose;                        // region-mask grid
  std::array<search::Point, 4> rect{};  // (row, column) corners, region-mask grid
  std::array<search::Point, 2> plates{};  // (row, column) plate points, region-mask grid
  cv::Mat mask;                         // the region mask as the search used it
  bool mask_is_input = true;            // true: `mask` is the caller's own array
};

// The depth keep-mask of a region (the processing utilities' one by default).
using DepthMaskFn =
    std::function<proc::DepthMask(const cv::Mat& depth, const cv::Mat& region, bool auto_cluster)>;

// Searches one region. `in_mask`: 8-bit, 255 on the region. `depth_margin`:
// the depth of the region's box grown by grip_w_margin on every side. `ind`:
// the text of the region index, which names the step images ("<ind>_...").
// Keys: out_steps (optional, "../steps"), show_steps, min_size, max_size,
// check_size, depth_mask, grip_w_margin, auto_cluster_depth, close_size,
// angle_step, grip_h, grip_w_min, grip_w_max, marker_size, marker_thick,
// center_prior, grip_d_sigma, check_collision, grip_deep.
GripLoc find_grip_loc(const Params& args, const cv::Mat& in_mask, const cv::Mat& depth_margin,
                      const std::string& ind, const DepthMaskFn& depth_mask = {});

// ---- the per-frame road ---------------------------------------------------------

// The detections of one class: one row per box (x1, y1, x2, y2, ..., score
// last) and the box-sized masks of the rows (fewer masks than rows is an
// error only for a row that gets as far as its mask).
struct ClassBoxes {
  cv::Mat boxes;  // CV_64F, rows x (>= 5) columns; may have no rows
  std::vector<cv::Mat> masks;
  bool has_masks = true;  // false: the detections hold no mask list for this class (an error
                          // when the walk reaches the class)
};

struct Frame {
  cv::Mat im;     // 8-bit BGR
  cv::Mat depth;  // one channel, or several (channel 0 is the depth)
  std::vector<ClassBoxes> detections;  // index-aligned with the class list
};

// What the road asks of its host.
struct FrameHooks {
  // The class names (args['classes']); an entry that is not text gives "".
  std::function<std::vector<std::string>()> classes;
  // Reads args['crop_rect'] once and records it on the detector exactly as
  // given; returns its value. Unset: the value is read from the set and not recorded.
  std::function<Value()> take_crop_rect;
  // Records the whole image (0, 0, height, width) as the workspace instead (crop_im off).
  std::function<void(const std::array<int, 4>& rect)> whole_image;
};

struct FrameResult {
  cv::Mat im;                               // the drawing
  std::vector<double> scores;               // detection scores rounded to 2 decimals
  std::vector<std::array<int, 2>> centers;  // (x, y) grip centres, image pixels
  std::vector<double> thetas;               // degrees
  bool thetas_int = true;
  std::vector<int> widths;                  // plate distances
};

// Keys: crop_rect, crop_im, depth_matting, rpn_theta, depth_matting_eps,
// line_thick, classes, show_steps, grip_w_margin, show_mask, text_scale,
// text_thick, min_depth, max_depth, max_bg_rate, check_depth and those of
// find_grip_loc.
FrameResult find_grip_pose(const Params& args, const Frame& frame, const FrameHooks& hooks,
                           const DepthMaskFn& depth_mask = {});

}  // namespace zorvex::morvik
