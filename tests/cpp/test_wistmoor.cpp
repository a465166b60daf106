// The image-scanning edge-pair proposal: its configuration of the edge-pair
// core, angles without edges, hole edges, pool against serial, the debug view
// and the entry's messages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/display.h"
#include "core/errors.h"
#include "core/pool.h"
#include "core/sink.h"
#include "detectors/wistmoor.h"

using namespace zorvex;

namespace {

std::shared_ptr<MapParams> proposal_params() {
  return std::make_shared<MapParams>(MapParams{
      {"grad_rad", 2}, {"depth_grad_thresh", 15}, {"erode_h", 5}, {"dy", 3}, {"angle_step", 30},
      {"grip_w_min", 4}, {"grip_w_max", 60}, {"test_grip_hs", std::vector<double>{5, 7}},
      {"test_grip_w_margins", std::vector<double>{4, 6}}, {"input_shape", std::vector<double>{32, 32, 1}},
      {"get_rgb", false}, {"get_depth", true}, {"depth2norm", false}, {"grip_deep_max", 30},
      {"grip_deep_min", -1}});  // flat-topped blocks: keep every band
}

// Depth 800 with raised blocks (depth 700) given as (x, y, w, h).
velcor::RGBD blocks(int rows, int cols, const std::vector<cv::Rect>& boxes, const velcor::WorkSpace& ws = {}) {
  cv::Mat d(rows, cols, CV_16U, cv::Scalar(800));
  for (const auto& b : boxes) d(b).setTo(700);
  cv::Mat rgb(rows, cols, CV_8UC3, cv::Scalar(60, 60, 60));
  return velcor::RGBD(rgb, d, 300, 1500, ws);
}

struct Square {
  velcor::RGBD pad;
  cv::Mat mask;
  int left = 0, top = 0;
  PointXY center;
};
Square square_of(const velcor::RGBD& f, int grad_rad) {
  const search::PaddedWorkspace pw = search::pad_workspace(f, grad_rad);
  return {pw.rgbd_pad, pw.pad_mask, pw.pad.left, pw.pad.top, pw.center};
}

std::optional<std::vector<GripPtr>> pts(const search::EdgePairConfig& cfg, const velcor::RGBD& f,
                                        const std::vector<double>& angles, bool debug = false) {
  const Square s = square_of(f, cfg.grad_rad);
  return wistmoor::find_grip_pts(cfg, s.pad, s.mask, angles, true, s.left, s.top, s.center, debug);
}

std::vector<std::array<double, 4>> summary(const std::vector<GripPtr>& g) {
  std::vector<std::array<double, 4>> out;
  for (const auto& p : g)
    out.push_back({p->im_center->x.v, p->im_center->y.v, p->angle->v, p->grip_w->v});
  return out;
}

struct Lines {
  std::vector<std::string> lines;
  Lines() {
    set_sink([this](const std::string& t) { lines.push_back(t.substr(0, t.size() - (t.back() == '\n'))); });
  }
  ~Lines() { set_sink({}); }
};

}  // namespace

TEST(WistmoorConfig, ThreeColumnErosionPerRunColumnsNoInvalidDepthRule) {
  const auto p = proposal_params();  // no invalid_depth_thresh: not read
  const search::EdgePairConfig cfg = wistmoor::config(*p);
  EXPECT_EQ(cfg.erode_w, 3);
  EXPECT_EQ(cfg.erode_h, 5);
  EXPECT_EQ(cfg.column_reduction, search::ColumnReduction::ConnectedRuns);
  EXPECT_EQ(cfg.empty_angle, search::EmptyAngle::Skip);
  EXPECT_FALSE(cfg.hole_rule);
  EXPECT_TRUE(cfg.hole_edges);
  EXPECT_TRUE(cfg.whole_patches);
  EXPECT_TRUE(cfg.make_arrays && cfg.deep_filter);
  EXPECT_EQ(cfg.plate_heights, (std::vector<int>{5, 7}));
  EXPECT_EQ(cfg.margins, (std::vector<int>{4, 6}));
  for (const auto& [key, value] : {std::pair{"dy", 0}, {"erode_h", 0}, {"grad_rad", -1}}) {
    auto bad = proposal_params();
    bad->set(key, value);
    EXPECT_THROW(wistmoor::config(*bad), std::invalid_argument) << key;
  }
  auto zero = proposal_params();
  zero->set("grad_rad", 0);  // no gradient: legal, it finds nothing
  EXPECT_EQ(wistmoor::config(*zero).grad_rad, 0);
}

TEST(WistmoorSearch, AnAngleWithoutEdgesIsSkippedNotTheEnd) {
  auto cfg = wistmoor::config(*proposal_params());
  cfg.erode_h = 9;
  // a long low bar: no upright edge at 0 degrees, two long ones at 90
  const velcor::RGBD bar = blocks(80, 80, {cv::Rect(10, 37, 60, 4)});
  const auto both = pts(cfg, bar, {0, 90});
  ASSERT_TRUE(both.has_value());
  ASSERT_FALSE(both->empty());
  for (const auto& g : *both) EXPECT_EQ(g->angle->v, 90);
  const auto later = pts(cfg, bar, {90});
  EXPECT_EQ(summary(*both), summary(*later));  // the angle at 0 lost nothing
  EXPECT_FALSE(pts(cfg, bar, {0}).has_value());  // no angle gave a candidate, one had no edges
  // edges at every angle but no admissible gap: an empty list
  auto narrow = cfg;
  narrow.grip_w_max = 1;
  const auto none = pts(narrow, blocks(80, 80, {cv::Rect(30, 30, 20, 20)}), {0, 90});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const auto no_angles = pts(cfg, bar, {});
  ASSERT_TRUE(no_angles.has_value());
  EXPECT_TRUE(no_angles->empty());
}

TEST(WistmoorSearch, HoleEdgesOnlyChangeFramesWithHoles) {
  auto cfg = wistmoor::config(*proposal_params());
  cfg.grip_w_max = 32;  // no gap spans both blocks
  const velcor::RGBD clean = blocks(90, 100, {cv::Rect(20, 20, 25, 40), cv::Rect(60, 30, 15, 40)});
  cv::Mat holed_depth = clean.depth().clone();
  holed_depth(cv::Rect(48, 10, 8, 60)).setTo(0);  // a lost strip of table between the blocks
  holed_depth(cv::Rect(25, 70, 20, 8)).setTo(0);
  const velcor::RGBD holed(clean.rgb(), holed_depth, 300, 1500);
  const std::vector<double> angles = {0, 30, 60, 90, 120, 150, 180};
  cfg.hole_edges = false;
  const auto clean_off = pts(cfg, clean, angles);
  const auto holed_off = pts(cfg, holed, angles);
  cfg.hole_edges = true;
  const auto clean_on = pts(cfg, clean, angles);
  const auto holed_on = pts(cfg, holed, angles);
  ASSERT_TRUE(clean_on && clean_off && holed_on && holed_off);
  EXPECT_EQ(summary(*clean_on), summary(*clean_off));
  ASSERT_FALSE(clean_on->empty());
  // without the rule the borders of the lost strips pair up into grips
  // centred on the missing samples; with it none is
  auto on_holes = [](const std::vector<GripPtr>& g) {
    int n = 0;
    for (const auto& p : g) {
      const cv::Point c(static_cast<int>(p->im_center->x.v), static_cast<int>(p->im_center->y.v));
      n += cv::Rect(48, 10, 8, 60).contains(c) || cv::Rect(25, 70, 20, 8).contains(c);
    }
    return n;
  };
  EXPECT_GT(on_holes(*holed_off), 0);
  EXPECT_EQ(on_holes(*holed_on), 0);
  EXPECT_GT(holed_on->size(), 0u);  // the blocks are still found
}

TEST(WistmoorSearch, PoolGivesTheSerialGripsForAnyWorkerCount) {
  const auto p = proposal_params();
  p->set("angle_step", 15);
  const auto cfg = wistmoor::config(*p);
  const velcor::RGBD f = blocks(120, 160, {cv::Rect(20, 20, 30, 50), cv::Rect(90, 40, 20, 60), cv::Rect(60, 90, 50, 15)});
  const AngleList angles = search::edge_pair_angles(15, true);
  const auto serial = summary(search::find_grip_candidates(f, cfg, angles, 0));
  ASSERT_GT(serial.size(), 10u);
  for (int workers : {1, 2, 3, 5, 12, 20}) EXPECT_EQ(summary(search::find_grip_candidates(f, cfg, angles, workers)), serial) << workers;
}

TEST(WistmoorDebug, OneViewAndKeyWaitPerAngleWithEdgesAnyKeyGoesOn) {
  auto cfg = wistmoor::config(*proposal_params());
  cfg.erode_h = 9;
  const velcor::RGBD bar = blocks(80, 80, {cv::Rect(10, 37, 60, 4)});
  std::vector<std::string> titles;
  int waits = 0;
  cv::Mat candidates;
  set_display_hook({[&](const std::string& t, const cv::Mat& im) {
                      titles.push_back(t);
                      if (t == "candidates") candidates = im.clone();
                    },
                    [&](int) { return ++waits, 32; }});
  const auto found = pts(cfg, bar, {0, 90, 180}, true);
  EXPECT_EQ(titles, (std::vector<std::string>{"candidates", "grad"}));  // only the angle with edges
  EXPECT_EQ(waits, 1);
  ASSERT_TRUE(found.has_value());
  // the reduced edge columns are marked green (left) and red (right)
  EXPECT_GT(cv::countNonZero(candidates.reshape(1) == 255), 0);
  std::vector<cv::Mat> ch;
  cv::split(candidates, ch);
  EXPECT_GT(cv::countNonZero((ch[1] == 255) & (ch[0] == 0) & (ch[2] == 0)), 0);
  EXPECT_GT(cv::countNonZero((ch[2] == 255) & (ch[0] == 0) & (ch[1] == 0)), 0);
  // the key wait does not look at the key: Esc ends neither the run nor the search
  int esc = 0;
  set_display_hook({[](const std::string&, const cv::Mat&) {}, [&](int) { return ++esc, 27; }});
  std::optional<std::vector<GripPtr>> after_esc;
  EXPECT_NO_THROW(after_esc = pts(cfg, bar, {90, 0, 90}, true));
  EXPECT_EQ(esc, 2);
  ASSERT_TRUE(after_esc.has_value());
  EXPECT_EQ(summary(*after_esc).size(), 2 * summary(*pts(cfg, bar, {90}, false)).size());
  set_display_hook({});
  // without displays the debug path gives the same grips
  EXPECT_EQ(summary(*pts(cfg, bar, {90}, true)), summary(*pts(cfg, bar, {90}, false)));
}

TEST(WistmoorEntry, MessagesWorkspaceAndFramePixels) {
  const auto p = proposal_params();
  setenv(pool::kCpuCountEnv, "3", 1);
  const velcor::RGBD f = blocks(100, 140, {cv::Rect(40, 30, 25, 40)}, velcor::WorkSpace(velcor::Box{20, 10, 120, 90}, {}));
  {
    Lines out;
    const auto g = wistmoor::find_grip_candidates_from_edges(f, *p, false);
    ASSERT_TRUE(g.has_value());
    ASSERT_FALSE(g->empty());
    ASSERT_GE(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], "Ray processing with " + std::to_string(std::min(pool::capped_cpu_count(12), 3)) + " cpus ... ");
    for (const auto& grip : *g) {  // frame pixels, on the block, both plates in the workspace
      EXPECT_GE(grip->im_center->x.v, 40);
      EXPECT_LT(grip->im_center->x.v, 65);
      EXPECT_GE(grip->im_center->y.v, 30);
      EXPECT_LT(grip->im_center->y.v, 70);
      EXPECT_TRUE(f.workspace().contain_points({{grip->pts->p1.x.v, grip->pts->p1.y.v}})[0]);
    }
    Lines quiet;
    const auto dbg = wistmoor::find_grip_candidates_from_edges(f, *p, true);
    EXPECT_TRUE(quiet.lines.empty());  // the debug path starts no pool and says nothing
    EXPECT_EQ(summary(*dbg), summary(*g));
  }
  unsetenv(pool::kCpuCountEnv);
  {
    Lines out;
    const velcor::RGBD flat = blocks(100, 140, {});
    EXPECT_FALSE(wistmoor::find_grip_candidates_from_edges(flat, *p, true).has_value());
    EXPECT_EQ(out.lines, (std::vector<std::string>{"No grip candidates found ..."}));
  }
  {
    // grips exist but their plates lie outside a workspace polygon that is the block's top
    Lines out;
    const velcor::RGBD cut = blocks(100, 140, {cv::Rect(40, 30, 25, 40)},
                                    velcor::WorkSpace(velcor::Box{0, 0, 140, 100}, {{40, 30}, {64, 30}, {64, 69}, {40, 69}}));
    ASSERT_FALSE(search::find_grip_candidates(blocks(100, 140, {cv::Rect(40, 30, 25, 40)}), wistmoor::config(*p),
                                              search::edge_pair_angles(30, true)).empty());
    EXPECT_FALSE(wistmoor::find_grip_candidates_from_edges(cut, *p, true).has_value());
    EXPECT_EQ(out.lines, (std::vector<std::string>{"No grip candidates found ..."}));
  }
}
