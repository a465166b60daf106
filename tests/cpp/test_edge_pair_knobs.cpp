// Knobs of the edge-pair core that the image-scanning proposal and the
// classifier grip detector use: hole edges, whole patches, the skipped-angle
// event and the observer of the serial search.
#include <gtest/gtest.h>

#include "search/edge_pair.h"

using namespace zorvex;
using namespace zorvex::search;

namespace {

// Depth 800 with a raised block (600) over rows [r0, r1) and columns [c0, c1).
cv::Mat block_depth(int rows, int cols, int r0, int r1, int c0, int c1) {
  cv::Mat d(rows, cols, CV_16U, cv::Scalar(800));
  d(cv::Rect(c0, r0, c1 - c0, r1 - r0)).setTo(600);
  return d;
}

EdgePairConfig knob_config() {
  EdgePairConfig c;
  c.grad_rad = 2;
  c.depth_grad_thresh = 50;
  c.erode_h = 5;
  c.erode_w = 2;
  c.dy = 1;
  c.column_reduction = ColumnReduction::Sparse;
  c.grip_w_min = 0;
  c.grip_w_max = 1000;
  c.plate_heights = {5};
  c.margins = {4};
  c.hole_rule = false;
  c.make_arrays = false;
  c.deep_filter = false;
  return c;
}

struct Log : EdgePairVisitor {
  std::vector<EdgePairCandidate> found;
  std::vector<double> skipped, done;
  void candidate(const EdgePairCandidate& c) override { found.push_back(c); }
  void angle_done(const AngleView& v) override { done.push_back(v.angle); }
  void angle_skipped(double a) override { skipped.push_back(a); }
};

Log sweep(const EdgePairConfig& cfg, const cv::Mat& depth, std::vector<double> angles = {0}) {
  const velcor::RGBD f(cv::Mat(), depth, 300, 1500);
  Log log;
  const SearchFrame frame{0, 0, {(f.width() - 1) / 2.0, (f.height() - 1) / 2.0}};
  search_edge_pairs(cfg, f, cv::Mat::zeros(f.height(), f.width(), CV_8U), angles, frame, log);
  return log;
}

}  // namespace

TEST(EdgePairHoleEdges, NoEdgeWhereAGradientSampleIsMissing) {
  EdgePairConfig cfg = knob_config();
  // A hole (0) in a flat table: its border is a steep "edge" unless the rule is on.
  cv::Mat holed(40, 60, CV_16U, cv::Scalar(800));
  holed(cv::Rect(20, 10, 12, 20)).setTo(0);
  cfg.hole_edges = false;
  const EdgeMasks raw = edge_masks(holed, cv::Mat(), cfg);
  EXPECT_GT(cv::countNonZero(raw.left_erode), 0);
  EXPECT_GT(cv::countNonZero(raw.right_erode), 0);
  EXPECT_FALSE(sweep(cfg, holed).found.empty());
  cfg.hole_edges = true;
  const EdgeMasks ruled = edge_masks(holed, cv::Mat(), cfg);
  EXPECT_EQ(cv::countNonZero(ruled.grad), 0);
  EXPECT_EQ(cv::countNonZero(ruled.left_erode), 0);
  EXPECT_TRUE(sweep(cfg, holed).found.empty());
  // Exactly the pixels with a 0 at p - r or p + r (clamped) lose their gradient.
  const cv::Mat row = (cv::Mat_<std::uint16_t>(1, 9) << 800, 800, 800, 0, 800, 800, 600, 600, 600);
  cfg.grad_rad = 2;
  const cv::Mat g = edge_masks(row, cv::Mat(), cfg).grad;
  for (int c : {1, 5}) EXPECT_FLOAT_EQ(g.at<float>(0, c), 0) << c;  // they reach the hole at 3
  EXPECT_FLOAT_EQ(g.at<float>(0, 4), 200);  // 800 - 600 at columns 2 and 6
  EXPECT_FLOAT_EQ(g.at<float>(0, 6), 200);  // 800 - 600, neither sample missing
  cfg.hole_edges = false;
  EXPECT_FLOAT_EQ(edge_masks(row, cv::Mat(), cfg).grad.at<float>(0, 1), 800);  // 800 - 0
}

TEST(EdgePairHoleEdges, FramesWithoutHolesAreUnchanged) {
  EdgePairConfig cfg = knob_config();
  const cv::Mat d = block_depth(60, 80, 10, 50, 25, 55);
  cfg.hole_edges = false;
  const Log off = sweep(cfg, d, {0, 30, 90});
  cfg.hole_edges = true;
  const Log on = sweep(cfg, d, {0, 30, 90});
  ASSERT_FALSE(off.found.empty());
  ASSERT_EQ(on.found.size(), off.found.size());
  for (size_t i = 0; i < on.found.size(); ++i) {
    EXPECT_EQ(on.found[i].angle, off.found[i].angle);
    EXPECT_EQ(on.found[i].row, off.found[i].row);
    EXPECT_EQ(on.found[i].x_left, off.found[i].x_left);
    EXPECT_EQ(on.found[i].x_right, off.found[i].x_right);
  }
  // the same block with holes on the table and on its top: candidates remain,
  // none of them pairs a hole border
  cv::Mat holed = d.clone();
  holed(cv::Rect(5, 20, 6, 6)).setTo(0);
  holed(cv::Rect(35, 30, 5, 5)).setTo(0);
  const Log h = sweep(cfg, holed, {0});
  ASSERT_FALSE(h.found.empty());
  for (const auto& c : h.found) {
    EXPECT_TRUE(c.x_left >= 22 && c.x_left <= 27) << c.x_left;   // the block's left flank
    EXPECT_TRUE(c.x_right >= 52 && c.x_right <= 57) << c.x_right;  // and its right flank
  }
}

TEST(EdgePairWholePatches, BandsLeavingTheFrameAreSkippedNotClamped) {
  const PatchBox inside = patch_box(10, 20, 30, 5, 4, 40, 60);
  EXPECT_FALSE(inside.clamped);
  for (const PatchBox& b : {patch_box(1, 20, 30, 5, 4, 40, 60), patch_box(38, 20, 30, 5, 4, 40, 60),
                            patch_box(10, 2, 30, 5, 4, 40, 60), patch_box(10, 20, 57, 5, 4, 40, 60)})
    EXPECT_TRUE(b.clamped);
  // at the very edge: rows y - r .. y + r = 0 .. 4 and columns up to 59 fit
  EXPECT_FALSE(patch_box(2, 3, 56, 5, 4, 40, 60).clamped);
  // a block whose flanks reach the frame's top rows: clamped bands are cut
  // unless whole patches are asked for
  EdgePairConfig cfg = knob_config();
  const cv::Mat d = block_depth(40, 60, 0, 30, 15, 45);
  const Log clamped = sweep(cfg, d);
  cfg.whole_patches = true;
  const Log whole = sweep(cfg, d);
  ASSERT_LT(whole.found.size(), clamped.found.size());
  for (const auto& c : whole.found) {
    EXPECT_EQ(c.patch.height(), 5);
    EXPECT_EQ(c.patch.width(), c.x_right - c.x_left + 2 * 4 - 1);
  }
}

TEST(EdgePairEvents, SkippedAnglesAreReportedAndCounted) {
  EdgePairConfig cfg = knob_config();
  // a long low bar: its short side edges vanish in the erosion at angle 0,
  // its long edges stand upright at 90
  const cv::Mat d = block_depth(61, 61, 27, 33, 5, 56);
  cfg.erode_h = 9;
  const Log log = sweep(cfg, d, {0, 90, 180});
  EXPECT_EQ(log.skipped, (std::vector<double>{0, 180}));
  EXPECT_EQ(log.done, (std::vector<double>{90}));
  ASSERT_FALSE(log.found.empty());
  for (const auto& c : log.found) EXPECT_EQ(c.angle, 90);
  const velcor::RGBD f(cv::Mat(), d, 300, 1500);
  const SearchFrame frame{0, 0, {30, 30}};
  const cv::Mat mask = cv::Mat::zeros(61, 61, CV_8U);
  cfg.make_arrays = false;
  Log seen;
  const EdgePairGrips g = find_grip_pts(cfg, f, mask, {0, 90, 180}, frame, &seen);
  EXPECT_EQ(g.skipped_angles, 2);
  EXPECT_EQ(seen.found.size(), log.found.size());  // the observer saw every candidate
  EXPECT_EQ(g.grips.size(), log.found.size());
  EXPECT_EQ(find_grip_pts_parts(cfg, f, mask, {0, 90, 180}, frame, 3).skipped_angles, 2);
}
