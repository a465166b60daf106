#pragma once
// Image-scanning edge-pair proposal ("wistmoor"): the edge-pair search core
// (search/edge_pair.h) configured with a 3-column erosion, edge columns reduced
// to one per run, every plate height and margin of the parameter set, one
// classifier array per patch, no invalid-depth rule on the patches, and the
// insertion-depth filter.
//
// Choices of this library:
// - An angle whose eroded masks hold nothing or share no row adds nothing and
//   the search goes on (the result never depends on how the angles were split
//   over workers); find_grip_pts gives nothing (None) only when no angle gave
//   a candidate and some angle had no edges, an empty list when every angle
//   had edges but none gave a candidate.
// - Hole edges: a depth sample of 0 is not a surface, so no edge lies where
//   either sample of the gradient is 0.
// - A combination whose band would leave the turned frame is skipped (never
//   clamped, never wrapped).
// - Points found in the turned square are turned back about its middle pixel.
// - The debug view (candidates and gradient windows, one key wait per angle
//   with edges) goes through the display hook; Esc raises SystemExit.
//
// Keys: grad_rad, depth_grad_thresh, erode_h, dy, grip_w_min, grip_w_max,
// test_grip_hs, test_grip_w_margins, input_shape, get_rgb, get_depth,
// depth2norm, grip_deep_max, grip_deep_min; the entry also angle_step.
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "core/geometry.h"
#include "core/params.h"
#include "platform/velcor/rgbd.h"
#include "pose/grip.h"
#include "search/edge_pair.h"

namespace zorvex::wistmoor {

// The search settings of this proposal, read from the parameter set.
search::EdgePairConfig config(const Params& args);

// The debug view: per angle the turned frame with the reduced edge columns of
// every row marked (left green, right red) in "candidates", |10 * grad| in
// "grad", then a key wait (Esc: SystemExit). Nothing is drawn when displays
// are off.
class DebugView : public search::EdgePairVisitor {
 public:
  void candidate(const search::EdgePairCandidate&) override {}
  void row_done(const search::AngleView& v, std::int64_t y, const std::vector<std::int64_t>& x_lefts,
                const std::vector<std::int64_t>& x_rights) override;
  void angle_done(const search::AngleView& v) override;
  bool wants_colour() const override { return true; }

 private:
  cv::Mat disp_;
  const search::EdgeMasks* masks_ = nullptr;
};

// The search over `angles` of the padded square: the grips in crop pixels, in
// search order, or nothing (see above). `integral_angles`: the grips carry
// whole-number angles. The debug view runs when `debug_mode` is on.
std::optional<std::vector<GripPtr>> find_grip_pts(const search::EdgePairConfig& cfg,
                                                  const velcor::RGBD& rgbd_pad, const cv::Mat& pad_mask,
                                                  const std::vector<double>& angles, bool integral_angles,
                                                  int pad_x, int pad_y, PointXY center, bool debug_mode);

// The entry: with debug_mode off the worker pool is started with
// min(processors, 12) workers ("Ray processing with %d cpus ... ") and the
// angle list runs in that many consecutive parts; with it on the search runs
// serially with the debug view. The grips in frame pixels whose two plate
// points lie in the workspace, or nothing after "No grip candidates found ...".
std::optional<std::vector<GripPtr>> find_grip_candidates_from_edges(const velcor::RGBD& rgbd,
                                                                    const Params& args, bool debug_mode);

}  // namespace zorvex::wistmoor
