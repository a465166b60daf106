#pragma once
// Depth-variance suction detector ("fenwold"): a suction point with its
// surface normal on the flattest admissible pixel of every detected region.
//
// calc_depth_var turns a depth crop into a flatness probability map through
// the local plane fit of search/plane_fit.h (1 where the depth lies on its
// local plane, falling linearly with the residual standard deviation to 0 at
// max_avg_height); find_valid_suction checks one region and picks its pickup
// point; find_suction_pose runs the per-frame road (workspace crop, region
// gates, pickup point and normal per region, drawings and result images).
//
// Parameters are read from the caller's set by key at their point of use;
// nothing is written into it. Images and lines go where the host expects
// them: "results/..." and "../results/depth_crop.png" relative to the working
// folder (never created here; a failed write is ignored), lines to the sink.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/params.h"
#include "platform/proc_utils.h"
#include "search/plane_fit.h"
#include "search/region_detector.h"
#include "search/region_search.h"

namespace zorvex::fenwold {

using search::Point;  // (row, column)

// Pixels of a region on the frame grid, in the caller's order (row-major
// scans of a mask give rows ascending, columns ascending within a row).
struct PixelList {
  std::vector<std::int64_t> rows;
  std::vector<std::int64_t> cols;
  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
};
// The pixels of `mask` (8-bit) equal to 255, shifted by `origin` (row, column).
PixelList pixels_of(const cv::Mat& mask, Point origin);

// ---- the steps one method takes through others of the same detector ------------------

struct Flatness {
  cv::Mat prob_map;  // CV_64F in [0, 1]
  cv::Mat a, b;      // CV_64F plane slopes along the columns and the rows
};

struct SuctionCheck {
  bool found = false;
  Point point;      // (row, column), when found
  std::string msg;  // "" when found, else why the region is rejected
};

// The depth-variance stage of a depth crop (calc_depth_var).
using DepthVarFn = std::function<Flatness(const cv::Mat& depth_crop)>;

// Where calc_depth_var, find_valid_suction and find_suction_pose call
// another method of the detector, a host may have replaced that method:
// each step set here is called in its place (with the arguments the
// library's own would get); a step left empty runs the library's own.
struct Steps {
  // calc_depth_var_scale(depth_crop as doubles, scale, nb_radius), numbers as the parameter set holds them.
  std::function<search::PlaneFit(const cv::Mat& depth_crop, const Number& scale, const Number& nb_radius)>
      depth_var_scale;
  DepthVarFn depth_var;  // calc_depth_var(depth_crop)
  // find_suction_loc(prob_map, depth, loc)
  std::function<Point(const cv::Mat& prob_map, const cv::Mat& depth, const PixelList& loc)> suction_loc;
  // find_valid_suction(depth, prob_map, loc1, loc1_erode)
  std::function<SuctionCheck(const cv::Mat& depth, const cv::Mat& prob_map, const PixelList& loc1,
                             const PixelList& loc1_erode)>
      valid_suction;
};

// ---- flatness -------------------------------------------------------------------------

// The plane fit of `depth_crop` at `scale` with window radius `nb_radius`
// (search::fit_local_planes); writes the working crop as 16 bits to
// "results/depth_crop.png". Reads nothing of any parameter set.
search::PlaneFit calc_depth_var_scale(const cv::Mat& depth_crop, double scale, double nb_radius);

// Keys: scale_depth, dp_scl_prm (only with scale_depth), scale, nb_radius,
// max_avg_height (> 0). Writes "results/depth_scl.png", "results/var_depth.png"
// and "results/prob_map.png". `depth`: 2-D, any numeric type. The fit runs
// through steps.depth_var_scale when set.
Flatness calc_depth_var(const Params& args, const cv::Mat& depth, const Steps& steps = {});

// ---- pickup point ---------------------------------------------------------------------

// The pickup point (row, column) of `loc` (at least one pixel): the first
// pixel with the highest probability (weighted by exp(-d / suction_d_sigma)
// with center_prior), pixels of depth outside [min_depth, max_depth] skipped
// with check_depth. Keys: min_depth, max_depth, check_depth, center_prior,
// suction_d_sigma (> 0, only with center_prior). A pixel outside the images
// raises IndexError (std::out_of_range); nothing wraps.
Point find_suction_loc(const Params& args, const cv::Mat& prob_map, const cv::Mat& depth,
                       const PixelList& loc);

// The validity rules of a region, in order: size (small_obj_size,
// check_size), size after erosion, average probability
// (surf_avg_prob_threshold, check_prob), probability at the pickup point
// (surf_prob_threshold), depth at the pickup point (min_depth, max_depth,
// check_depth). Prints nothing. The pickup point comes from
// steps.suction_loc when set.
SuctionCheck find_valid_suction(const Params& args, const cv::Mat& depth, const cv::Mat& prob_map,
                                const PixelList& loc1, const PixelList& loc1_erode, const Steps& steps = {});

// The unit surface normal (a, b, -1) / sqrt(a^2 + b^2 + 1).
std::array<double, 3> surface_normal(double a, double b);

// ---- drawing shared with the combined detector -----------------------------------------

struct SuctionMarks {
  bool norm_vector = false;
  bool score = false;
  bool depth = false;
};
// The red tilted cross at `p` (row, column), then the normal ("%.2f, %.2f,
// %.2f", yellow, at the point), the score ("%.2f", blue, 50 pixels left)
// and the depth ("%d", blue, same place) as switched on; `between` runs
// after the score text and before the depth text (the order label).
void draw_suction(cv::Mat& im, Point p, const std::array<double, 3>& normal, double score,
                  double depth_value, const SuctionMarks& marks,
                  const std::function<void()>& between = {});

// ---- the region walk shared with the combined detector ---------------------------------

// The detections of one class (every row of its box list, in order).
struct ClassDetections {
  std::string name;
  proc::ClassDetections boxes;
};

// One region that passed the score, workspace and background-share gates.
struct Region {
  int i = 0;                // the box's index within its class
  proc::Box bbox{};         // clipped to the workspace
  Point box_center;         // (row, column) of the clipped box's centre
  cv::Mat mask;             // 8-bit, cut to the clipped box
  cv::Mat depth_box;        // the depth crop under the box grown by the margin (with_depth_box)
  PixelList loc1, loc1_erode;
};

struct WalkSettings {
  bool running_color = true;   // region colour get_color(kept regions so far); else get_color(0)
  bool clip_with_margin = false;  // clip with grip_w_margin (and skip a box that clips empty)
  bool with_depth_box = false;    // cut the depth window of each region
};

struct WalkFrame {
  cv::Mat* im = nullptr;  // the drawing (8-bit BGR)
  cv::Mat depth;          // the full frame, one channel
  cv::Mat depth_crop;     // the workspace crop (for depth windows)
  proc::CropRect crop{};  // the workspace (top, left, bottom, right), inside the frame
};

// Walks the classes and their boxes. Keys: rpn_theta, erode_size (>= 1),
// show_rpn_mask, show_bbox, show_order, max_bg_rate, min_depth, max_depth,
// check_depth, show_removed_bbox, grip_w_margin (clip_with_margin).
// `on_region` gets every region that passes; it returns true when the region
// is kept (the running colour advances).
void walk_regions(const Params& args, const std::vector<ClassDetections>& dets,
                  const WalkFrame& frame, const WalkSettings& settings,
                  const std::function<bool(const Region&)>& on_region);

// The workspace (top, left, bottom, right) clamped into a frame of
// `rows` x `cols`; ValueError when nothing of it is left.
proc::CropRect clamp_crop(const std::array<double, 4>& rect, int rows, int cols);

// ---- the per-frame road ---------------------------------------------------------------

// The frame preparation both roads share: the workspace `rect` (top, left,
// bottom, right) clamped into the frame (ValueError when nothing is left),
// the depth cut to it and refined by the detections with depth_matting
// (keys depth_matting, rpn_theta, depth_matting_eps), written to
// "../results/depth_crop.png", its flatness placed into frame-sized maps
// (0 outside), and the workspace drawn on `im` in red.
struct FlatFrame {
  proc::CropRect crop{};
  cv::Mat depth_crop;   // the (refined) workspace crop of the depth
  cv::Mat prob_map, a, b;  // CV_64F, frame size
};
// `depth_var` computes the flatness of the crop (calc_depth_var with `args`
// when empty).
FlatFrame prepare_frame(const Params& args, cv::Mat& im, const cv::Mat& gray, const cv::Mat& depth,
                        const std::vector<ClassDetections>& detections, const std::array<double, 4>& rect,
                        const DepthVarFn& depth_var = {});

struct Frame {
  cv::Mat im;     // 8-bit BGR
  cv::Mat depth;  // one channel, or several (channel 0 is the depth)
  std::vector<ClassDetections> detections;  // index-aligned with the class list
};

struct FrameHooks {
  // Reads args['crop_rect'] and records it on the detector as given; returns its value.
  std::function<Value()> take_crop_rect;
  // Records the whole image (0, 0, height, width) as the workspace instead (crop_im off).
  std::function<void(const std::array<int, 4>&)> whole_image;
  // The detector's methods a host replaced (calc_depth_var and
  // find_valid_suction, and the ones those call).
  Steps steps;
};

struct FrameResult {
  cv::Mat im;        // the drawing
  cv::Mat prob_map;  // CV_64F, frame size, 0 outside the workspace
  std::vector<double> scores;                      // rounded to 2 decimals
  std::vector<std::array<std::int64_t, 2>> points;  // (x, y)
  std::vector<std::array<double, 3>> normals;
};

// Keys: crop_rect, crop_im, depth_matting, rpn_theta, depth_matting_eps, those
// of calc_depth_var, walk_regions and find_valid_suction, and show_rpn_mask,
// show_norm_vector, show_score, show_order, show_depth.
FrameResult find_suction_pose(const Params& args, const Frame& frame, const FrameHooks& hooks);

}  // namespace zorvex::fenwold
