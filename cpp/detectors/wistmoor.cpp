/*
 * Configures the shared edge-pair search for this proposal and runs it in two ways: find_grip_pts
 * over the angles of one padded square, and find_grip_candidates_from_edges over a whole frame
 * with a worker pool. Both give the search a DebugView only in debug mode. The view collects each
 * row's edge markers into one image per angle and shows that image when the angle ends.
 */
#include "detectors/wistmoor.h"

#include <limits>

#include <opencv2/imgproc.hpp>

#include "core/display.h"
#include "core/pool.h"
#include "core/sink.h"

namespace zorvex::wistmoor {

search::EdgePairConfig config(const Params& args) {
  // The shared settings come from the parameter set; the assignments below then override whatever
  // edge_pair_config chose for these fields.
  search::EdgePairConfig cfg = search::edge_pair_config(args, /*invalid_depth_rule=*/false);
  cfg.erode_w = 3;
  cfg.empty_angle = search::EmptyAngle::Skip;
  cfg.column_reduction = search::ColumnReduction::ConnectedRuns;
  cfg.column_value = 2;
  cfg.hole_edges = true;
  cfg.whole_patches = true;
  cfg.make_arrays = true;
  cfg.deep_filter = true;
  return cfg;
}

void DebugView::row_done(const search::AngleView& v, std::int64_t y, const std::vector<std::int64_t>& x_lefts,
                         const std::vector<std::int64_t>& x_rights) {
  if (!display_enabled()) return;
  // The first row of an angle copies the turned frame's display image, and angle_done releases it,
  // so each angle is drawn on a fresh copy.
  if (disp_.empty()) disp_ = v.rgbd_rot->disp();
  const int row = static_cast<int>(y);
  for (std::int64_t x : x_lefts)
    cv::drawMarker(disp_, cv::Point(static_cast<int>(x), row), cv::Scalar(0, 255, 0), cv::MARKER_TILTED_CROSS, 5, 2);
  for (std::int64_t x : x_rights)
    cv::drawMarker(disp_, cv::Point(static_cast<int>(x), row), cv::Scalar(0, 0, 255), cv::MARKER_TILTED_CROSS, 5, 2);
}

void DebugView::angle_done(const search::AngleView& v) {
  if (!display_enabled()) return;
  if (disp_.empty()) disp_ = v.rgbd_rot->disp();
  cv::Mat grad8;
  cv::convertScaleAbs(v.masks->grad, grad8, 10.0);  // |10 * grad|, saturated at 255
  display_show("candidates", disp_);
  display_show("grad", grad8);
  disp_.release();
  display_wait_key(0);  // waits for any key and does not look at it (Esc included)
}

std::optional<std::vector<GripPtr>> find_grip_pts(const search::EdgePairConfig& cfg,
                                                  const velcor::RGBD& rgbd_pad, const cv::Mat& pad_mask,
                                                  const std::vector<double>& angles, bool integral_angles,
                                                  int pad_x, int pad_y, PointXY center, bool debug_mode) {
  // The caller's settings are copied so that the angle number type can be set per call without
  // changing them.
  search::EdgePairConfig c = cfg;
  c.integral_angles = integral_angles;
  DebugView view;
  search::EdgePairGrips found = search::find_grip_pts(c, rgbd_pad, pad_mask, angles, {double(pad_x), double(pad_y), center},
                                                      debug_mode ? &view : nullptr);
  // Nothing is returned only when no grip was found and at least one angle was skipped; no grips
  // with no skipped angle gives an empty list.
  if (found.grips.empty() && found.skipped_angles > 0) return std::nullopt;
  return std::move(found.grips);
}

std::optional<std::vector<GripPtr>> find_grip_candidates_from_edges(const velcor::RGBD& rgbd,
                                                                    const Params& args, bool debug_mode) {
  // The worker count stays 0 in debug mode, where no pool is started.
  int workers = 0;
  if (!debug_mode) {
    workers = pool::capped_cpu_count(12);
    pool::init(workers);
    print_line("Ray processing with " + std::to_string(workers) + " cpus ... ");
  }
  // Keys in the order the proposal needs them: the pad band, the angle step,
  // then the search's own (a set missing several names the first of these).
  args.get_int_in("grad_rad", 0, std::numeric_limits<int>::max() / 4);
  const Number step = args.get_number("angle_step");
  // angle_step's number type is passed along with its value.
  const AngleList angles = search::edge_pair_angles(step.value, step.is_int, "angle_step");
  const search::EdgePairConfig cfg = config(args);
  DebugView view;
  std::vector<GripPtr> grips = search::find_grip_candidates(rgbd, cfg, angles, workers, debug_mode ? &view : nullptr);
  // Unlike find_grip_pts, an empty frame search prints a line and gives nothing rather than an
  // empty list.
  if (grips.empty()) {
    print_line("No grip candidates found ...");
    return std::nullopt;
  }
  return grips;
}

}  // namespace zorvex::wistmoor
