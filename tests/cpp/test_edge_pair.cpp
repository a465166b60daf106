#include <gtest/gtest.h>

#include <limits>

#include <opencv2/imgproc.hpp>

#include "core/geometry.h"
#include "core/pool.h"
#include "scenes/scenes.h"
#include "platform/velcor/bases.h"
#include "search/edge_pair.h"

using namespace zorvex;
using namespace zorvex::search;

namespace {

// A configuration that cuts every admitted pair once (one height, one
// margin), with the hole rule off and no depth filter unless a test says so.
EdgePairConfig plain_config() {
  EdgePairConfig c;
  c.grad_rad = 1;
  c.depth_grad_thresh = 50;
  c.erode_h = 5;
  c.dy = 1;
  c.grip_w_min = 0;
  c.grip_w_max = 1000;
  c.plate_heights = {5};
  c.margins = {3};
  c.hole_rule = false;
  c.make_arrays = false;
  c.deep_filter = false;
  c.grip_w_max_value = Num::integer(1000);
  c.grip_deep_max = Num::integer(100);
  return c;
}

// A frame of depth 700 with a raised band (depth 600) over columns
// [a, b) and rows [r0, r1), colour grey.
velcor::RGBD band_frame(int rows, int cols, int a, int b, int r0, int r1) {
  cv::Mat depth(rows, cols, CV_16U, cv::Scalar(700));
  depth(cv::Rect(a, r0, b - a, r1 - r0)).setTo(600);
  cv::Mat rgb(rows, cols, CV_8UC3, cv::Scalar(90, 90, 90));
  return velcor::RGBD(rgb, depth, 300, 1200);
}

cv::Mat no_mask(const velcor::RGBD& f) { return cv::Mat::zeros(f.height(), f.width(), CV_8U); }

struct Recorder : EdgePairVisitor {
  std::vector<EdgePairCandidate> found;
  void candidate(const EdgePairCandidate& c) override { found.push_back(c); }
};

std::vector<EdgePairCandidate> run(const EdgePairConfig& cfg, const velcor::RGBD& f,
                                   std::vector<double> angles = {0}) {
  Recorder rec;
  const SearchFrame frame{0, 0, {(f.width() - 1) / 2.0, (f.height() - 1) / 2.0}};
  search_edge_pairs(cfg, f, no_mask(f), angles, frame, rec);
  return rec.found;
}

}  // namespace

TEST(EdgePairAngles, ListsStepsUpToPastOneEighty) {
  struct Case {
    double step;
    size_t count;
    double last;
  };
  for (const Case& c : {Case{10, 19, 180}, Case{180, 2, 180}, Case{25, 9, 200}, Case{200, 2, 200},
                        Case{15, 13, 180}}) {
    const AngleList a = edge_pair_angles(c.step, true);
    ASSERT_EQ(a.values.size(), c.count) << c.step;
    EXPECT_EQ(a.values.front(), 0.0);
    EXPECT_EQ(a.values.back(), c.last) << c.step;
  }
}

TEST(EdgePairAngles, RefusesStepsThatWouldNeverEnd) {
  for (double step : {0.0, -5.0, 1e-9, 1e-3}) {
    try {
      edge_pair_angles(step, false);
      ADD_FAILURE() << "step " << step << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("angle_step"), std::string::npos) << e.what();
    }
  }
}

TEST(EdgePairPad, MaskClearsTheCropInsideItsGradientBand) {
  // A crop 100 wide and 60 high with grad_rad 3.
  cv::Mat depth(200, 300, CV_16U, cv::Scalar(700));
  velcor::RGBD f(cv::Mat(), depth, 300, 1200, velcor::WorkSpace(velcor::Box{40, 30, 140, 90}, {}));
  const PaddedWorkspace pw = pad_workspace(f, 3);
  EXPECT_EQ(pw.pad.diag, 117);
  EXPECT_EQ(pw.pad.left, 8);
  EXPECT_EQ(pw.pad.top, 28);
  EXPECT_EQ(pw.center.x, 58.0);  // the middle pixel, not diag / 2
  EXPECT_EQ(pw.center.y, 58.0);
  EXPECT_EQ(pw.crop_left, 40);
  EXPECT_EQ(pw.crop_top, 30);
  ASSERT_EQ(pw.pad_mask.size(), cv::Size(117, 117));
  cv::Mat expect(117, 117, CV_8U, cv::Scalar(255));
  expect(cv::Range(34, 82), cv::Range(14, 102)).setTo(0);
  EXPECT_EQ(cv::countNonZero(pw.pad_mask != expect), 0);
  EXPECT_EQ(pw.rgbd_pad.height(), 117);
  // The crop's pixel (0, 0) sits at (left, top).
  EXPECT_EQ(pw.rgbd_pad.depth().at<uint16_t>(28, 8), 700);
  EXPECT_EQ(pw.rgbd_pad.depth().at<uint16_t>(27, 8), 0);
}

TEST(EdgePairPad, BandWiderThanTheCropClearsNothing) {
  const DiagPad pad = get_diag_pad_params(10, 10);
  const cv::Mat mask = edge_pad_mask(pad, 10, 10, 1000000);
  EXPECT_EQ(cv::countNonZero(mask), pad.diag * pad.diag);
}

TEST(EdgePairEdges, ThresholdsAreInclusiveAndTheMaskIgnoresAbove150) {
  // Row gradient with radius 1: g[c] = d[c - 1] - d[c + 1].
  cv::Mat depth(9, 9, CV_32F, cv::Scalar(700));
  depth.colRange(5, 9).setTo(650);  // g[4] = g[5] = 50: a fall (left edge)
  EdgePairConfig cfg = plain_config();
  cfg.depth_grad_thresh = 50;
  cv::Mat mask = cv::Mat::zeros(9, 9, CV_8U);
  mask.at<uchar>(2, 4) = 150;  // kept
  mask.at<uchar>(3, 4) = 151;  // zeroed
  EdgeMasks m = edge_masks(depth, mask, cfg);
  EXPECT_EQ(m.left_edge.at<uchar>(2, 4), 255);
  EXPECT_EQ(m.left_edge.at<uchar>(3, 4), 0);
  EXPECT_EQ(m.left_edge.at<uchar>(3, 5), 255);
  EXPECT_EQ(m.grad.at<float>(3, 4), 0.0f);
  EXPECT_EQ(cv::countNonZero(m.right_edge.colRange(3, 7)), 0);
  cfg.depth_grad_thresh = 50.5;
  m = edge_masks(depth, mask, cfg);
  EXPECT_EQ(cv::countNonZero(m.left_edge), 0);
  // A rise is a right edge at minus the threshold, inclusive.
  cv::Mat rise = 1350 - depth;
  cfg.depth_grad_thresh = 50;
  m = edge_masks(rise, cv::Mat(), cfg);
  EXPECT_EQ(m.right_edge.at<uchar>(0, 4), 255);
  EXPECT_EQ(cv::countNonZero(m.left_edge), 0);
}

TEST(EdgePairEdges, ErosionKeepsUprightEdgesAtLeastErodeHigh) {
  // A vertical edge line one pixel wide and n rows long leaves n + 3 - erode_h
  // rows in its own column; a horizontal line leaves nothing.
  EdgePairConfig cfg = plain_config();
  for (int n : {4, 8, 12}) {
    cfg.erode_h = 7;
    // depth whose radius-1 gradient is >= thresh exactly on column 20, rows [10, 10 + n)
    cv::Mat depth(40, 40, CV_32F, cv::Scalar(700));
    for (int r = 10; r < 10 + n; ++r) depth.at<float>(r, 19) = 800;  // g[20] = 100 on those rows
    const EdgeMasks m = edge_masks(depth, cv::Mat(), cfg);
    // the right neighbour column 18 falls instead (g[18] = d[17] - d[19] = -100): a right edge
    const int kept = std::max(0, n + 3 - cfg.erode_h);
    EXPECT_EQ(cv::countNonZero(m.left_erode), kept) << n;
    if (kept) EXPECT_EQ(cv::countNonZero(m.left_erode.col(20)), kept) << n;
  }
  cv::Mat depth(40, 40, CV_32F, cv::Scalar(700));
  depth(cv::Rect(5, 20, 30, 1)).setTo(800);
  cfg.erode_h = 4;
  const EdgeMasks m = edge_masks(depth, cv::Mat(), cfg);
  EXPECT_EQ(cv::countNonZero(m.left_erode.colRange(6, 34)), 0);
}

TEST(EdgePairEdges, CommonRowsAreThoseOfBothMasks) {
  cv::Mat l = cv::Mat::zeros(50, 10, CV_8U), r = cv::Mat::zeros(50, 10, CV_8U);
  for (int y : {10, 11, 12, 40}) l.at<uchar>(y, 2) = 255;
  for (int y : {11, 12, 13}) r.at<uchar>(y, 7) = 255;
  EXPECT_EQ(common_rows(l, r), (std::vector<std::int64_t>{11, 12}));
}

TEST(EdgePairEdges, RowColumnsReducedPerRunOrThinned) {
  cv::Mat m = cv::Mat::zeros(1, 40, CV_8U);
  for (int c : {3, 4, 5, 6, 10, 20, 21}) m.at<uchar>(0, c) = 255;
  EdgePairConfig cfg = plain_config();
  EXPECT_EQ(row_edge_columns(m, 0, cfg), (std::vector<std::int64_t>{4, 10, 20}));
  cfg.column_reduction = ColumnReduction::Sparse;
  cfg.column_value = 2;
  EXPECT_EQ(row_edge_columns(m, 0, cfg), (std::vector<std::int64_t>{3, 5, 10, 20}));
}

TEST(EdgePairPatch, BoxesAroundTheGapClampedAndChecked) {
  struct Case {
    std::int64_t y, xl, xr;
    int h, m;
    PatchBox want;
  };
  const std::vector<Case> cases = {
      {50, 20, 30, 11, 5, {16, 45, 35, 56, true}},   // 19 columns, 11 rows
      {50, 20, 30, 10, 1, {20, 45, 31, 56, true}},   // margin 1: the edge columns
      {50, 20, 30, 1, 1, {20, 50, 31, 51, true}},    // plate height 1: one row
      {2, 1, 30, 10, 3, {0, 0, 33, 8, true}},        // near the corner: clamped, not wrapped
      {50, 1, 4, 5, 4, {0, 48, 8, 53, true}},        // clamped to 8 columns >= 2m - 1 = 7
      {50, 0, 2, 5, 5, {0, 48, 7, 53, false}},       // 7 columns < 2m - 1 = 9: skipped
      {-20, 10, 20, 5, 2, {9, 0, 22, 0, false}},     // above the frame: empty
      {50, 95, 99, 3, 1000000, {0, 49, 100, 52, false}},  // absurd margin
  };
  for (const Case& c : cases) {
    const PatchBox b = patch_box(c.y, c.xl, c.xr, c.h, c.m, 100, 100);
    EXPECT_EQ(b.left, c.want.left) << c.y << " " << c.xl;
    EXPECT_EQ(b.top, c.want.top) << c.y << " " << c.xl;
    EXPECT_EQ(b.right, c.want.right) << c.y << " " << c.xl;
    EXPECT_EQ(b.bottom, c.want.bottom) << c.y << " " << c.xl;
    EXPECT_EQ(b.usable, c.want.usable) << c.y << " " << c.xl;
  }
}

TEST(EdgePairSearch, WidthLimitsAreInclusive) {
  // Band over columns [40, 60): edges on columns {39, 40} and {59, 60},
  // reduced to 39 and 59, a gap of 20.
  const velcor::RGBD f = band_frame(60, 100, 40, 60, 10, 50);
  struct Case {
    std::int64_t wmin, wmax;
    bool found;
  };
  for (const Case& c : {Case{20, 20, true}, Case{0, 20, true}, Case{20, 100, true},
                        Case{21, 100, false}, Case{0, 19, false}}) {
    EdgePairConfig cfg = plain_config();
    cfg.grip_w_min = c.wmin;
    cfg.grip_w_max = c.wmax;
    const auto found = run(cfg, f);
    EXPECT_EQ(!found.empty(), c.found) << c.wmin << " " << c.wmax;
    for (const auto& k : found) {
      EXPECT_EQ(k.x_left, 39);
      EXPECT_EQ(k.x_right, 59);
    }
  }
}

TEST(EdgePairSearch, PairsWithinTheOpeningInColumnOrder) {
  // Raised bands over columns [10, 20), [30, 45) and [60, 90): left edges
  // 9, 29, 59 and right edges 19, 44, 89 on every row.
  cv::Mat depth(60, 100, CV_16U, cv::Scalar(700));
  for (const auto& [a, b] : {std::pair{10, 20}, {30, 45}, {60, 90}})
    depth(cv::Rect(a, 10, b - a, 40)).setTo(600);
  const velcor::RGBD f(cv::Mat(), depth, 300, 1200);
  const std::vector<std::int64_t> lefts = {9, 29, 59}, rights = {19, 44, 89};
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::int64_t, std::int64_t> limits[] = {
      {0, 1000}, {15, 35}, {10, 10}, {30, 30}, {kLow, kHigh}, {kHigh, kHigh}, {kLow, kLow},
      {-5, -1}, {40, 20}, {0, 0}, {-100, 15}, {60, 80}, {80, kHigh}};
  for (const auto& [wmin, wmax] : limits) {
    EdgePairConfig cfg = plain_config();
    cfg.dy = 100;  // the first row only
    cfg.grip_w_min = wmin;
    cfg.grip_w_max = wmax;
    std::vector<std::pair<std::int64_t, std::int64_t>> want, got;
    for (std::int64_t xl : lefts)
      for (std::int64_t xr : rights)
        if (xr >= xl && xr - xl >= wmin && xr - xl <= wmax) want.emplace_back(xl, xr);
    for (const auto& k : run(cfg, f)) got.emplace_back(k.x_left, k.x_right);
    EXPECT_EQ(got, want) << wmin << " " << wmax;
  }
}

TEST(EdgePairSearch, CandidatesInRowPairHeightMarginOrder) {
  const velcor::RGBD f = band_frame(60, 100, 40, 60, 10, 50);
  EdgePairConfig cfg = plain_config();
  cfg.dy = 10;
  cfg.plate_heights = {3, 7};
  cfg.margins = {1, 2, 4};
  const auto found = run(cfg, f, {0, 90});
  ASSERT_FALSE(found.empty());
  // Angles in list order (90 degrees finds the band's upper and lower
  // sides); within 0 degrees rows thinned by dy, then pair, height, margin.
  std::vector<std::int64_t> rows;
  size_t n0 = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) EXPECT_GE(found[i].angle_index, found[i - 1].angle_index);
    if (found[i].angle == 0.0) n0 = i + 1;
  }
  ASSERT_GT(n0, 0u);
  EXPECT_EQ(found.back().angle, 90.0);
  for (size_t i = 0; i < n0; ++i) {
    const auto& k = found[i];
    EXPECT_EQ(k.plate_h, cfg.plate_heights[(i / 3) % 2]) << i;
    EXPECT_EQ(k.margin, cfg.margins[i % 3]) << i;
    EXPECT_EQ(k.box.bottom - k.box.top, 2 * (k.plate_h / 2) + 1);
    EXPECT_EQ(k.box.right - k.box.left, (k.x_right - k.x_left) + 2 * k.margin - 1);
    if (i % 6 == 0) rows.push_back(k.row);
    EXPECT_EQ(k.center.x, (k.x_left + k.x_right) / 2.0);
    EXPECT_EQ(k.center.y, double(k.row));
  }
  ASSERT_GE(rows.size(), 2u);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i] - rows[i - 1], 10);
}

TEST(EdgePairSearch, CentreTurnsBackAboutTheMiddlePixel) {
  // The band turned by 90 degrees is found at angle 90 (or 270); its centre
  // maps back onto the band in the unturned frame.
  const velcor::RGBD f = band_frame(101, 101, 40, 60, 20, 80);
  const auto found = run(plain_config(), f, {0, 90});
  bool at90 = false;
  for (const auto& k : found) {
    EXPECT_GE(k.center.x, 38.0);
    EXPECT_LE(k.center.x, 61.0);
    EXPECT_GE(k.center.y, 17.0);
    EXPECT_LE(k.center.y, 83.0);
    at90 = at90 || k.angle == 90.0;
  }
  EXPECT_TRUE(at90);
}

TEST(EdgePairSearch, HoleRuleDropsPatchesWithMissingDepth) {
  velcor::RGBD f = band_frame(60, 100, 40, 60, 10, 50);
  cv::Mat d = f.depth().clone();
  d(cv::Rect(45, 10, 10, 20)).setTo(0);  // a hole in the upper half of the band
  f.set_depth(d);
  EdgePairConfig cfg = plain_config();
  cfg.margins = {1};
  const double thresh = 0.3;
  size_t holey = 0;
  for (const auto& k : run(cfg, f)) holey += k.patch.invalid_depth_rate() > thresh;
  ASSERT_GT(holey, 0u);
  cfg.hole_rule = true;
  cfg.invalid_depth_thresh = thresh;
  const auto kept = run(cfg, f);
  ASSERT_FALSE(kept.empty());
  for (const auto& k : kept) EXPECT_LE(k.patch.invalid_depth_rate(), thresh);
}

TEST(EdgePairSearch, EmptyAngleSkipsOrEndsTheSearch) {
  // A single raised pixel leaves no edge after the erosion.
  const velcor::RGBD flat = band_frame(60, 100, 0, 1, 0, 1);
  const velcor::RGBD band = band_frame(60, 100, 40, 60, 10, 50);
  EdgePairConfig cfg = plain_config();
  Recorder rec;
  const SearchFrame frame{0, 0, {49.5, 29.5}};
  EXPECT_TRUE(search_edge_pairs(cfg, flat, no_mask(flat), {0, 90}, frame, rec));
  EXPECT_TRUE(rec.found.empty());
  cfg.empty_angle = EmptyAngle::EndSearch;
  EXPECT_FALSE(search_edge_pairs(cfg, flat, no_mask(flat), {0}, frame, rec));
  EXPECT_TRUE(search_edge_pairs(cfg, band, no_mask(band), {0}, frame, rec));
  EXPECT_FALSE(rec.found.empty());
}

TEST(EdgePairSearch, ClassifierArraysHaveTheInputShape) {
  const velcor::RGBD f = band_frame(60, 100, 40, 60, 10, 50);
  EdgePairConfig cfg = plain_config();
  cfg.make_arrays = true;
  cfg.input_rows = 16;
  cfg.input_cols = 24;  // rows and columns kept apart
  cfg.get_rgb = false;
  cfg.get_depth = true;
  const auto found = run(cfg, f);
  ASSERT_FALSE(found.empty());
  for (const auto& k : found) {
    EXPECT_EQ(k.array.rows, 16);
    EXPECT_EQ(k.array.cols, 24);
    EXPECT_EQ(k.array.channels(), 1);
  }
}

TEST(EdgePairGeometry, TurnedWindowClippedToThePicture) {
  cv::Mat rgb(37, 53, CV_8UC3);
  cv::randu(rgb, 0, 255);
  for (double a : {0.0, 33.0, 135.0}) {
    const cv::Mat whole = rotate_mask(rgb, a);
    for (const cv::Rect& w : {cv::Rect(5, 7, 11, 3), cv::Rect(40, 30, 20, 20), cv::Rect(-5, -5, 8, 9)}) {
      const cv::Rect clip = w & cv::Rect(0, 0, 53, 37);
      const cv::Mat win = rotate_mask_window(rgb, a, w);
      ASSERT_EQ(win.size(), clip.size());
      EXPECT_EQ(cv::norm(whole(clip), win, cv::NORM_INF), 0.0) << a;
    }
    EXPECT_TRUE(rotate_mask_window(rgb, a, cv::Rect(60, 60, 5, 5)).empty());
  }
}

// ---- configuration from a parameter set -------------------------------------------

namespace {
// The shipped values (data/samples/brannock_params.json) with the classifier
// patch settings of the grip network.
MapParams proposal_params() {
  MapParams p =
      *velcor::load_json_params(std::string(ZORVEX_SOURCE_DIR) + "/data/samples/brannock_params.json");
  p.set("input_shape", std::vector<double>{32, 32, 1});
  p.set("get_rgb", false);
  p.set("get_depth", true);
  p.set("depth2norm", false);
  return p;
}
}  // namespace

TEST(EdgePairConfigRead, RefusesValuesThatWouldCrashOrLoop) {
  struct Case {
    const char* key;
    Value value;
  };
  const std::vector<Case> cases = {
      {"dy", 0},           {"grad_rad", -1},
      {"erode_h", 0},      {"test_grip_hs", std::vector<double>{7, 0}},
      {"test_grip_w_margins", std::vector<double>{0}},
      {"test_grip_w_margins", std::vector<double>{2.5}},
      {"input_shape", std::vector<double>{1e6, 32}},
      {"input_shape", std::vector<double>{32}},
  };
  for (const Case& c : cases) {
    MapParams p = proposal_params();
    p.set(c.key, c.value);
    try {
      edge_pair_config(p);
      ADD_FAILURE() << c.key << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  const EdgePairConfig cfg = edge_pair_config(proposal_params());
  EXPECT_EQ(cfg.input_rows, 32);
  EXPECT_EQ(cfg.erode_w, 3);
  EXPECT_TRUE(cfg.hole_rule);
}

TEST(EdgePairConfigRead, RadiusZeroClearsTheCropAndFindsNoEdge) {
  // grad_rad 0: the mask clears exactly the crop's footprint, and a gradient
  // over no distance marks no edge even beside a raised band
  const velcor::RGBD f = band_frame(60, 100, 40, 60, 10, 50);
  MapParams p = proposal_params();
  p.set("grad_rad", 0);
  const EdgePairConfig cfg = edge_pair_config(p);
  EXPECT_EQ(cfg.grad_rad, 0);
  const PaddedWorkspace pw = pad_workspace(f, cfg.grad_rad);
  cv::Mat expect(pw.pad.diag, pw.pad.diag, CV_8U, cv::Scalar(255));
  expect(cv::Rect(pw.pad.left, pw.pad.top, 100, 60)).setTo(0);
  EXPECT_EQ(cv::countNonZero(pw.pad_mask != expect), 0);
  const EdgeMasks m = edge_masks(f.depth(), cv::Mat(), cfg);
  EXPECT_EQ(cv::countNonZero(m.grad != 0), 0);
  EXPECT_EQ(cv::countNonZero(m.left_edge) + cv::countNonZero(m.right_edge), 0);
  EXPECT_TRUE(find_grip_candidates(f, cfg, edge_pair_angles(45, true)).empty());
}

TEST(EdgePairConfigRead, AbsurdSizesAreCappedByTheFrame) {
  // Plate heights, margins and erosion heights of a million: no hang, no
  // gigabytes, just patches clamped to the frame (or skipped).
  const velcor::RGBD f = band_frame(60, 100, 40, 60, 10, 50);
  MapParams p = proposal_params();
  p.set("test_grip_hs", std::vector<double>{1e6});
  p.set("test_grip_w_margins", std::vector<double>{1e6});
  p.set("erode_h", 1000000);
  p.set("grad_rad", 1000000);
  const EdgePairConfig cfg = edge_pair_config(p);
  const auto grips = find_grip_candidates(f, cfg, edge_pair_angles(45, true));
  EXPECT_TRUE(grips.empty());
}

// ---- whole proposal on generated scenes ----------------------------------------------

namespace {

scenes::Scene boxes_and_cylinders(std::uint64_t seed) {
  scenes::SceneOptions o;
  o.seed = seed;
  o.num_objects = 0;
  scenes::SceneObject box;
  box.kind = scenes::Kind::Box;
  box.x = -90;
  box.y = 0;
  box.yaw_deg = 20;
  box.size = {70, 50, 60};
  scenes::SceneObject cyl;
  cyl.kind = scenes::Kind::Cylinder;
  cyl.x = 90;
  cyl.y = 20;
  cyl.size = {60, 60, 70};
  o.objects = {box, cyl};
  o.depth_noise = 1.0;
  return scenes::make_scene(o);
}

velcor::RGBD frame_of(const scenes::Scene& s) { return velcor::RGBD(s.color, s.depth, 300, 1200); }

}  // namespace

TEST(EdgePairProposal, PoolGivesTheSerialGripsInOrder) {
  const scenes::Scene s = boxes_and_cylinders(3);
  const velcor::RGBD f = frame_of(s);
  const EdgePairConfig cfg = edge_pair_config(proposal_params());
  const AngleList angles = edge_pair_angles(15, true);
  pool::init(3);
  const auto serial = find_grip_candidates(f, cfg, angles, 0);
  ASSERT_FALSE(serial.empty());
  for (int parts : {1, 2, 5, 12, 20}) {
    const auto pooled = find_grip_candidates(f, cfg, angles, parts);
    ASSERT_EQ(pooled.size(), serial.size()) << parts;
    for (size_t i = 0; i < serial.size(); ++i) {
      EXPECT_EQ(*pooled[i]->im_center, *serial[i]->im_center) << parts << " " << i;
      EXPECT_EQ(*pooled[i]->angle, *serial[i]->angle);
      EXPECT_EQ(*pooled[i]->grip_w, *serial[i]->grip_w);
    }
  }
}

TEST(EdgePairProposal, PlatesStraddleEachObject) {
  for (std::uint64_t seed : {3u, 8u}) {
    const scenes::Scene s = boxes_and_cylinders(seed);
    const velcor::RGBD f = frame_of(s);
    const auto grips =
        find_grip_candidates(f, edge_pair_config(proposal_params()), edge_pair_angles(15, true));
    ASSERT_FALSE(grips.empty());
    for (const auto& obj : s.objects) {
      int straddling = 0;
      for (const auto& g : grips) {
        const auto& c = *g->im_center;
        const cv::Point centre(int(c.x.v), int(c.y.v));
        if (s.labels.at<uchar>(centre) != obj.id) continue;
        const auto& p = *g->pts;
        auto label_at = [&](const PointN& q) {
          const int x = std::clamp(int(std::lround(q.x.v)), 0, s.labels.cols - 1);
          const int y = std::clamp(int(std::lround(q.y.v)), 0, s.labels.rows - 1);
          return s.labels.at<uchar>(y, x);
        };
        if (label_at(p.p1) != obj.id && label_at(p.p2) != obj.id) ++straddling;
        // The plate points lie in the frame (the workspace is the frame).
        EXPECT_TRUE(f.workspace().contain_point(p.p1.x.v, p.p1.y.v));
      }
      EXPECT_GT(straddling, 0) << "seed " << seed << " object " << obj.id;
    }
  }
}

TEST(EdgePairProposal, WorkspaceFilterAndShiftIntoFramePixels) {
  const scenes::Scene s = boxes_and_cylinders(3);
  velcor::RGBD f = frame_of(s);
  const EdgePairConfig cfg = edge_pair_config(proposal_params());
  const AngleList angles = edge_pair_angles(30, true);
  // A workspace around the box only: every grip lies inside it, in frame pixels.
  const cv::Rect box = s.objects[0].box;
  const velcor::Box ws{box.x - 30, box.y - 30, box.x + box.width + 30, box.y + box.height + 30};
  f.set_workspace(velcor::WorkSpace(ws, {}));
  const auto grips = find_grip_candidates(f, cfg, angles);
  ASSERT_FALSE(grips.empty());
  for (const auto& g : grips) {
    for (const PointN* q : {&g->pts->p1, &g->pts->p2}) {
      EXPECT_GE(q->x.v, ws.left);
      EXPECT_LT(q->x.v, ws.right);
      EXPECT_GE(q->y.v, ws.top);
      EXPECT_LT(q->y.v, ws.bottom);
    }
    EXPECT_EQ(s.labels.at<uchar>(int(g->im_center->y.v), int(g->im_center->x.v)), s.objects[0].id);
  }
}

TEST(EdgePairProposal, CleanAxisAlignedBoxesGetGrips) {
  // A box on a flat table, its sides along the image axes, no noise: at 0
  // degrees the table columns beside the right plate all lie at one depth
  // and tie, and only the outermost tie rule of the plate trimming leaves
  // such grips their insertion depth.
  const EdgePairConfig cfg = edge_pair_config(proposal_params());
  AngleList axes;
  axes.values = {0};
  axes.integral = true;
  const std::vector<std::pair<double, double>> places = {{0, 0}, {-40, 30}, {50, -20}, {20, 40}};
  for (const auto& [x, y] : places) {
    scenes::SceneOptions o;
    o.num_objects = 0;
    scenes::SceneObject box;
    box.kind = scenes::Kind::Box;
    box.x = x;
    box.y = y;
    box.size = {70, 50, 60};
    o.objects = {box};
    const scenes::Scene s = scenes::make_scene(o);
    const auto grips = find_grip_candidates(frame_of(s), cfg, axes);
    int on_box = 0;
    for (const auto& g : grips)
      on_box += s.labels.at<uchar>(int(g->im_center->y.v), int(g->im_center->x.v)) == 1;
    EXPECT_GT(on_box, 0) << "box at " << x << ", " << y;
  }
}

TEST(EdgePairSearch, SixteenBitAndRealDepthTurnAlike) {
  // 16-bit depth is turned together with the pad mask in one pass; any other
  // depth type separately. Both give the same candidates at every angle.
  velcor::RGBD f16 = band_frame(71, 91, 30, 55, 12, 60);
  cv::Mat d32;
  f16.depth().convertTo(d32, CV_32F);
  const velcor::RGBD f32(f16.rgb(), d32, 300, 1200);
  cv::Mat mask = no_mask(f16);
  mask(cv::Rect(0, 0, 91, 20)).setTo(255);  // ignore the top rows
  const EdgePairConfig cfg = plain_config();
  const SearchFrame frame{0, 0, {45, 35}};
  const std::vector<double> angles = {0, 17, 45, 90, 133, 180};
  Recorder a, b;
  search_edge_pairs(cfg, f16, mask, angles, frame, a);
  search_edge_pairs(cfg, f32, mask, angles, frame, b);
  ASSERT_FALSE(a.found.empty());
  ASSERT_EQ(a.found.size(), b.found.size());
  for (size_t i = 0; i < a.found.size(); ++i) {
    EXPECT_EQ(a.found[i].angle, b.found[i].angle);
    EXPECT_EQ(a.found[i].row, b.found[i].row);
    EXPECT_EQ(a.found[i].x_left, b.found[i].x_left);
    EXPECT_EQ(a.found[i].x_right, b.found[i].x_right);
    EXPECT_GE(a.found[i].row, 0);
  }
}

TEST(VelcorJsonParams, NumbersTruthValuesTextsAndLists) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/zorvex_params_test.json";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{\"a\": 3, \"b\": 2.5, \"on\": true, \"off\": false, \"name\": \"x y\", \"l\": [1, 2.5]}", f);
    std::fclose(f);
  }
  const auto p = velcor::load_json_params(path);
  EXPECT_EQ(p->get_int("a"), 3);
  EXPECT_TRUE(p->get_number("a").is_int);
  EXPECT_EQ(p->get_real("b"), 2.5);
  EXPECT_TRUE(p->get_bool("on"));
  EXPECT_FALSE(p->get_bool("off"));
  EXPECT_EQ(p->get_str("name"), "x y");
  EXPECT_EQ(p->get_list("l"), (std::vector<double>{1, 2.5}));
  EXPECT_THROW(velcor::load_json_params(dir + "/no_such_zorvex_file.json"), OSError);
  std::remove(path.c_str());
}
