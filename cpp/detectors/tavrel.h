#pragma once
// Multi-pose grip detector ("tavrel"): up to `npose` two-plate grips per
// instance region.
//
// find_grip_loc searches one region (a box-sized mask, and the depth of the
// box grown by grip_w_margin when the frame has depth) for the `npose` gaps of
// least cost over every angle of the sweep, with optional depth refinement of
// the region, centre prior and depth collision test at the plate points, and
// returns them in slot order, in the pixels of the region mask.
// find_grip_pose runs the per-frame road over the caller's detections:
// workspace crop, optional depth matting, score, workspace and
// background-depth gates, every grip of every region, the drawing, the label
// image and the result images under "../results/".
//
// Parameters are read from the caller's set by key at their point of use, in
// the road's order. find_grip_pose writes `have_depth` (and, with step images
// on and no folder set, `out_steps` = "../steps") into the set; find_grip_loc
// writes nothing. Printed lines and step images appear only with show_steps
// on (the frame road also prints its banner and runtime). Both functions may
// run with the host's interpreter lock released.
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

namespace zorvex::tavrel {

// (x_c, y_c, width, grip_h, angle): centre column and row, plate distance,
// plate height as the set holds it, angle in degrees. The search's own poses
// are whole pixels, with angles of angle_step's number type; a host's search
// may hand back reals, which the frame road keeps as they are.
struct GripPose {
  Number x_c{0, true};
  Number y_c{0, true};
  Number width{0, true};
  std::int64_t grip_h = 0;
  bool grip_h_is_int = true;  // false: grip_h was given as a whole real number
  Number angle{0, true};
};

struct GripLocs {
  bool found = false;
  std::vector<GripPose> poses;                      // slot order, region-mask grid
  std::vector<std::array<search::Point, 4>> rects;  // (row, column) corners, parallel to poses
  cv::Mat mask;                                     // the region mask as the search used it
  bool mask_is_input = true;                        // true: `mask` is the caller's own array
};

using DepthMaskFn = search::DepthMaskFn;

// Searches one region. `in_mask`: 8-bit, 255 on the region. `depth_margin`:
// the depth of the region's box grown by grip_w_margin on every side, or
// none (`has_depth_margin` false), in which case a set `have_depth` counts as
// off. `ind`: the text of the region index, which names the step images.
// Keys: show_steps, out_steps, have_depth, min_size, max_size, check_size,
// grip_w_margin, depth_mask, auto_cluster_depth, close_size, angle_step,
// npose, grip_h, dy, grip_w_min, grip_w_max, marker_size, marker_thick,
// center_prior, grip_d_sigma, check_collision, grip_deep.
GripLocs find_grip_loc(const Params& args, const cv::Mat& in_mask, const cv::Mat& depth_margin,
                       bool has_depth_margin, const std::string& ind,
                       const DepthMaskFn& depth_mask = {});

// ---- the per-frame road ---------------------------------------------------------

struct Frame {
  cv::Mat im;              // 8-bit BGR
  bool has_depth = false;  // the frame has a depth image
  cv::Mat depth;           // one channel, or several (channel 0 is the depth)
  std::vector<search::ClassBoxes> detections;  // index-aligned with the class list
  bool begun = false;      // the host has run begin_frame already
};

// What the road asks of its host: the shared hooks, and the region search
// (the detector's own find_grip_loc when unset).
struct FrameHooks : search::RoadHooks {
  std::function<GripLocs(const cv::Mat& mask, long long ind, const cv::Mat* depth_box)> find_grip_loc;
};

using FrameResult = search::RoadResult;

// The frame's first steps: `have_depth` written; with step images on, a
// missing `out_steps` set to "../steps" and the folder made when nothing
// exists there. find_grip_pose runs them itself unless the host, reading its
// inputs after them, has run them already (Frame::begun).
void begin_frame(Params& args, bool has_depth);

// Keys: have_depth (written), show_steps, out_steps (written when missing),
// crop_rect, crop_im, depth_matting, rpn_theta, depth_matting_eps,
// line_thick, classes, grip_w_margin, show_mask, text_scale, text_thick,
// min_depth, max_depth, max_bg_rate, check_depth and those of find_grip_loc.
FrameResult find_grip_pose(Params& args, const Frame& frame, const FrameHooks& hooks,
                           const DepthMaskFn& depth_mask = {});

}  // namespace zorvex::tavrel
