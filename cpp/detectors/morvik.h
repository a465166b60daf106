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
#include "search/region_detector.h"
#include "search/region_road.h"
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

using DepthMaskFn = search::DepthMaskFn;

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

using ClassBoxes = search::ClassBoxes;

struct Frame {
  cv::Mat im;     // 8-bit BGR
  cv::Mat depth;  // one channel, or several (channel 0 is the depth)
  std::vector<ClassBoxes> detections;  // index-aligned with the class list
};

// A grip that a host's own region search handed back: its centre (in the
// region mask's grid), width and angle kept as the host gave them, its
// corners made whole for drawing.
struct HostGrip {
  bool found = false;
  Number x_c{0, true};
  Number y_c{0, true};
  Number width{0, true};
  Number angle{0, true};
  std::array<search::Point, 4> rect{};  // (row, column) corners, region-mask grid
  cv::Mat mask;                         // the region mask as the search used it (8-bit)
};

// What the road asks of its host: the shared hooks, and the region search
// (the detector's own find_grip_loc when unset), handed the cut region mask,
// its depth window and the running region number.
struct FrameHooks : search::RoadHooks {
  std::function<HostGrip(const cv::Mat& mask, const cv::Mat& depth_box, long long ind)> find_grip_loc;
};

using FrameResult = search::RoadResult;

// Keys: crop_rect, crop_im, depth_matting, rpn_theta, depth_matting_eps,
// line_thick, classes, show_steps, grip_w_margin, show_mask, text_scale,
// text_thick, min_depth, max_depth, max_bg_rate, check_depth and those of
// find_grip_loc.
FrameResult find_grip_pose(const Params& args, const Frame& frame, const FrameHooks& hooks,
                           const DepthMaskFn& depth_mask = {});

}  // namespace zorvex::morvik
