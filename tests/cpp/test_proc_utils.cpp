/*
 * Checks the proc helpers against hand-built cases, traced expectations and brute-force
 * references: box clipping with its workspace gate, the colour palette, box and order drawing, the
 * masked window mean, the depth keep-mask, mask-guided depth refinement and point rotation. Each
 * test builds its own images, so no state is shared between tests. Randomised inputs come from
 * fixed seeds, so every run sees the same data. Several tests also check that the inputs are left
 * unchanged after the call.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>

#include "core/geometry.h"
#include "platform/proc_utils.h"

using namespace zorvex;
using proc::Box;
using proc::CropRect;

namespace {

// Boxes are x1, y1, x2, y2. A box is empty when its width or height is zero or negative, so
// inverted boxes count as empty.
bool empty_box(const Box& b) { return b[2] <= b[0] || b[3] <= b[1]; }

}  // namespace

// ---- workspace gating and clipping -------------------------------------------------

TEST(TruncateBox, CaseTable) {
  struct Case {
    Box box;
    CropRect crop;
    int margin;
    Box expected;
    bool out;
  };
  // The box's x is checked against left..right (20..220) and its y against top..bottom (10..110).
  // In the straddling case with margin 3, x2 becomes 220 - 3 = 217 and y2 becomes 110 - 3 = 107.
  const CropRect ws{10, 20, 110, 220};  // top, left, bottom, right
  // With margin 60 the y range would be 10 + 60 = 70 up to 110 - 60 = 50, so no rows remain; the
  // table expects y2 raised to y1 = 70. In the INT extremes case with margin 7, the result is
  // simply the crop shrunk by 7 on each side.
  const std::vector<Case> cases = {
      // inside: unchanged
      {{50, 30, 80, 60}, ws, 0, {50, 30, 80, 60}, false},
      // inside but closer to the border than the margin: pulled in by the margin
      {{22, 12, 80, 60}, ws, 5, {25, 15, 80, 60}, false},
      // straddles the right and bottom edges
      {{200, 100, 250, 130}, ws, 3, {200, 100, 217, 107}, false},
      // negative coordinates are clipped, never wrapped
      {{-40, -30, 40, 30}, ws, 2, {22, 12, 40, 30}, false},
      // wholly left of the crop: empty, collapsed inside the given box
      {{0, 30, 15, 60}, ws, 0, {15, 30, 15, 60}, true},
      // wholly below the crop
      {{50, 120, 80, 140}, ws, 0, {50, 120, 80, 120}, true},
      // inside the crop but inside the margin band only
      {{21, 30, 24, 60}, ws, 5, {24, 30, 24, 60}, true},
      // one column wide, kept
      {{40, 40, 41, 41}, ws, 0, {40, 40, 41, 41}, false},
      // already empty and inverted boxes are out
      {{40, 40, 40, 60}, ws, 0, {40, 40, 40, 60}, true},
      {{60, 40, 50, 60}, ws, 0, {60, 40, 60, 60}, true},
      // a margin of more than half the crop's height leaves no rows
      {{30, 20, 200, 100}, ws, 60, {80, 70, 160, 70}, true},
      // a negative margin counts as 0
      {{0, 0, 300, 300}, ws, -4, {20, 10, 220, 110}, false},
      // extreme values do not overflow
      {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, ws, 7, {27, 17, 213, 103}, false},
      {{30, 20, 200, 100}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, INT_MAX, {30, 20, 30, 20}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "box " << c.box[0] << "," << c.box[1] << ","
                                      << c.box[2] << "," << c.box[3] << " margin " << c.margin);
    EXPECT_EQ(proc::truncate_box(c.box, c.crop, c.margin), c.expected);
    EXPECT_EQ(proc::box_out_of_workspace(c.box, c.crop, c.margin), c.out);
  }
}

// Sizes start at -10 and margins at -2, so inverted boxes and negative margins both come up among
// the 20000 draws.
TEST(TruncateBox, GateAgreesWithClipAndKeepsMarginInside) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(-60, 260), size(-10, 120), marg(-2, 30);
  for (int k = 0; k < 20000; ++k) {
    const int x1 = coord(rng), y1 = coord(rng);
    const Box box{x1, y1, x1 + size(rng), y1 + size(rng)};
    const int top = coord(rng), left = coord(rng);
    const CropRect crop{top, left, top + size(rng), left + size(rng)};
    // mm is the margin as applied, since a negative margin counts as 0.
    const int m = marg(rng), mm = std::max(m, 0);
    const Box t = proc::truncate_box(box, crop, m);
    ASSERT_EQ(proc::box_out_of_workspace(box, crop, m), empty_box(t));
    ASSERT_GE(t[2], t[0]);
    ASSERT_GE(t[3], t[1]);
    if (!empty_box(t)) {
      // inside the given box ...
      ASSERT_GE(t[0], box[0]);
      ASSERT_GE(t[1], box[1]);
      ASSERT_LE(t[2], box[2]);
      ASSERT_LE(t[3], box[3]);
      // ... and, grown by the margin, inside the crop rectangle
      ASSERT_GE(t[0] - mm, crop[1]);
      ASSERT_GE(t[1] - mm, crop[0]);
      ASSERT_LE(t[2] + mm, crop[3]);
      ASSERT_LE(t[3] + mm, crop[2]);
    }
  }
}

// ---- colours and drawing ----------------------------------------------------------------

TEST(GetColor, FixedPaletteWithoutBlack) {
  const auto& p = proc::palette();
  // The palette must have 20 distinct entries, each with at least one channel of 128 or more.
  ASSERT_EQ(p.size(), 20u);
  std::set<proc::Color> distinct(p.begin(), p.end());
  EXPECT_EQ(distinct.size(), p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    const auto c = proc::get_color(static_cast<long long>(i));
    EXPECT_EQ(c, p[i]);
    EXPECT_GE(std::max({c[0], c[1], c[2]}), 128) << "too dark: entry " << i;
    for (int v : c) {
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 255);
    }
  }
  const struct {
    long long index;
    size_t entry;
  } wraps[] = {{20, 0}, {41, 1}, {-1, 19}, {-21, 19}, {LLONG_MIN, static_cast<size_t>(20 - 8)}};
  for (const auto& w : wraps) EXPECT_EQ(proc::get_color(w.index), p[w.entry]) << w.index;
}

TEST(Drawing, BoxAndOrderDrawInPlace) {
  cv::Mat im(60, 80, CV_8UC3, cv::Scalar(0, 0, 0));
  const proc::Color c{10, 200, 30};
  // The box is x1, y1, x2, y2, drawn with thickness 1; the checks probe its top, bottom and left
  // sides and one pixel inside.
  proc::show_box(im, {10, 15, 50, 40}, c, 1);
  EXPECT_EQ(im.at<cv::Vec3b>(15, 30), cv::Vec3b(10, 200, 30));  // top side
  EXPECT_EQ(im.at<cv::Vec3b>(40, 30), cv::Vec3b(10, 200, 30));  // bottom side
  EXPECT_EQ(im.at<cv::Vec3b>(25, 10), cv::Vec3b(10, 200, 30));  // left side
  EXPECT_EQ(im.at<cv::Vec3b>(25, 30), cv::Vec3b(0, 0, 0));      // inside stays
  // a box hanging off the image is clipped, not an error
  proc::show_box(im, {-20, -20, 200, 200}, c, 1);

  cv::Mat text(40, 60, CV_8UC3, cv::Scalar(0, 0, 0));
  proc::show_order(text, {5, 30}, 7);
  // The rectangle covers columns 0..29 and rows 10..30; only channel 0 is counted.
  const cv::Rect above(0, 10, 30, 21);  // the glyph sits above and right of the point
  std::vector<cv::Mat> ch;
  cv::split(text, ch);
  EXPECT_GT(cv::countNonZero(ch[0](above)), 10);
  EXPECT_EQ(cv::countNonZero(ch[0](cv::Rect(40, 0, 20, 40))), 0);  // nothing far right
  // A thickness of 0 must throw.
  EXPECT_THROW(proc::show_box(im, {0, 0, 5, 5}, c, 0), std::invalid_argument);
}

// ---- masked window mean ----------------------------------------------------------------

namespace {
// Mirrors an out-of-range index without repeating the edge sample, as in OpenCV's reflect-101
// border: with n = 5, -2 gives 2 and 6 gives 8 - 6 = 2. For n = 1 the loop would never end,
// because 1 maps to -1 and back again, so that case returns 0 early.
int reflect101(int i, int n) {
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
  return i;
}
}  // namespace

TEST(BoxMaskFilter, MeanOverValidSamplesOfTheWindow) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> val(100.0, 900.0), u(0.0, 1.0);
  const struct {
    int rows, cols;
    cv::Size k;
    double hole_share;
  } cases[] = {{17, 23, {5, 5}, 0.3}, {9, 31, {5, 3}, 0.5}, {12, 12, {1, 1}, 0.4},
               {6, 40, {7, 7}, 0.9}, {1, 1, {3, 3}, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << " k " << c.k);
    cv::Mat values(c.rows, c.cols, CV_64F), valid(c.rows, c.cols, CV_64F);
    for (int r = 0; r < c.rows; ++r)
      for (int q = 0; q < c.cols; ++q) {
        const bool ok = u(rng) >= c.hole_share;
        valid.at<double>(r, q) = ok ? 1.0 : 0.0;
        values.at<double>(r, q) = ok ? val(rng) : 0.0;  // missing depth is 0
      }
    cv::Mat mean_mk;
    // The filter receives the box mean of the validity mask, not the raw mask.
    cv::blur(valid, mean_mk, c.k);
    const cv::Mat values_before = values.clone(), mk_before = mean_mk.clone();

    const cv::Mat out = proc::box_mask_filter(values, mean_mk, c.k);
    ASSERT_EQ(out.type(), CV_64F);
    ASSERT_EQ(out.size(), values.size());
    // The window runs from -anchor to size - anchor - 1. Size(5, 3) means width 5 and height 3, so
    // ax = 2 and ay = 1.
    const int ax = c.k.width / 2, ay = c.k.height / 2;
    for (int r = 0; r < c.rows; ++r)
      for (int q = 0; q < c.cols; ++q) {
        double sum = 0.0, n = 0.0;
        for (int dr = -ay; dr < c.k.height - ay; ++dr)
          for (int dq = -ax; dq < c.k.width - ax; ++dq) {
            const int rr = reflect101(r + dr, c.rows), qq = reflect101(q + dq, c.cols);
            sum += values.at<double>(rr, qq) * valid.at<double>(rr, qq);
            n += valid.at<double>(rr, qq);
          }
        // A window with no valid sample is expected to give 0.
        const double expected = n > 0 ? sum / n : 0.0;
        ASSERT_NEAR(out.at<double>(r, q), expected, 1e-8) << "at " << r << "," << q;
      }
    EXPECT_EQ(cv::norm(values, values_before, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(mean_mk, mk_before, cv::NORM_INF), 0.0);
  }
}

TEST(BoxMaskFilter, RejectsBadArguments) {
  const cv::Mat a(5, 5, CV_64F, cv::Scalar(1)), b(5, 6, CV_64F, cv::Scalar(1));
  // Each call must throw: a zero kernel width, a mask of a different size, and three-channel
  // values.
  EXPECT_THROW(proc::box_mask_filter(a, a, {0, 3}), std::invalid_argument);
  EXPECT_THROW(proc::box_mask_filter(a, b, {3, 3}), std::invalid_argument);
  EXPECT_THROW(proc::box_mask_filter(cv::Mat(5, 5, CV_64FC3), a, {3, 3}), std::invalid_argument);
}

// ---- depth keep-mask ----------------------------------------------------------------------

TEST(CalcDepthMask, KeepsWhatTheDepthSupports) {
  const int H = 40, W = 50;
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 1.5);
  cv::Mat region = cv::Mat::zeros(H, W, CV_8U);
  // The region is columns 5..44 and rows 5..34. Columns 5..28 at 700 mm are 24 of its 40 columns,
  // the 60% in the note below.
  region(cv::Rect(5, 5, 40, 30)).setTo(255);

  // Object at 700 mm on the left 60% of the box, table at 900 mm behind it,
  // two missing samples on the object and one on the table.
  cv::Mat two_levels(H, W, CV_16U);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      two_levels.at<uint16_t>(r, c) =
          static_cast<uint16_t>(std::lround((c < 29 ? 700 : 900) + noise(rng)));
  two_levels.at<uint16_t>(10, 10) = 0;
  two_levels.at<uint16_t>(11, 10) = 0;
  two_levels.at<uint16_t>(10, 40) = 0;

  // A tilted face: depth rises evenly from 700 to 760 across the box.
  cv::Mat ramp(H, W, CV_32F);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) ramp.at<float>(r, c) = 700.f + 60.f * (c - 5) / 39.f;

  struct Case {
    const char* name;
    cv::Mat depth;
    bool cluster;
    int num_lb;
    // A dropped_from of -1 skips the drop check through the col >= 0 test.
    int kept_object_cols_from, kept_object_cols_to;  // region columns that must stay
    int dropped_from, dropped_to;                    // region columns that must go (or -1)
  };
  const std::vector<Case> cases = {
      {"two levels, clustering", two_levels, true, 2, 5, 29, 29, 45},
      {"two levels, band", two_levels, false, 1, 5, 29, 29, 45},
      {"ramp, clustering", ramp, true, 1, 5, 45, -1, -1},
      {"ramp, band", ramp, false, 1, 5, 45, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat depth_before = c.depth.clone();
    const proc::DepthMask res = proc::calc_depth_mask(c.depth, region, c.cluster);
    ASSERT_EQ(res.mask.type(), CV_8U);
    ASSERT_EQ(res.mask.size(), region.size());
    EXPECT_EQ(res.stats.num_lb, c.num_lb);
    EXPECT_GT(res.stats.std, 0.0);
    // std_rat must lie within 20% of std / 750.
    EXPECT_NEAR(res.stats.std_rat, res.stats.std / 750.0, res.stats.std / 750.0 * 0.2);
    cv::Mat outside;
    // Any mask pixel outside the region fails the test.
    cv::bitwise_and(res.mask, ~region, outside);
    EXPECT_EQ(cv::countNonZero(outside), 0) << "pixels outside the region";
    for (int r = 5; r < 35; ++r) {
      for (int col = c.kept_object_cols_from; col < c.kept_object_cols_to; ++col)
        ASSERT_EQ(res.mask.at<uchar>(r, col), 255) << r << "," << col;
      for (int col = c.dropped_from; col >= 0 && col < c.dropped_to; ++col) {
        if (r == 10 && col == 40) continue;  // missing depth is never dropped
        ASSERT_EQ(res.mask.at<uchar>(r, col), 0) << r << "," << col;
      }
    }
    EXPECT_EQ(res.mask.at<uchar>(10, 40), 255) << "missing sample kept";
    EXPECT_EQ(cv::norm(c.depth, depth_before, cv::NORM_INF), 0.0);
  }
}

TEST(CalcDepthMask, RegionsWithoutDepthOrPixels) {
  cv::Mat region = cv::Mat::zeros(8, 8, CV_8U);
  // The region uses value 1 here, not 255, to show that any non-zero value counts.
  region(cv::Rect(2, 2, 3, 3)).setTo(1);  // any non-zero value marks the region
  const cv::Mat no_depth = cv::Mat::zeros(8, 8, CV_16U);
  proc::DepthMask res = proc::calc_depth_mask(no_depth, region, true);
  // With no depth at all, all 9 region pixels are kept, with no labels and zero std.
  EXPECT_EQ(cv::countNonZero(res.mask), 9);
  EXPECT_EQ(res.mask.at<uchar>(3, 3), 255);
  EXPECT_EQ(res.stats.num_lb, 0);
  EXPECT_EQ(res.stats.std, 0.0);

  // An empty region gives an empty keep-mask.
  res = proc::calc_depth_mask(cv::Mat(8, 8, CV_16U, cv::Scalar(500)), cv::Mat::zeros(8, 8, CV_8U),
                              true);
  EXPECT_EQ(cv::countNonZero(res.mask), 0);

  cv::Mat one = cv::Mat::zeros(8, 8, CV_8U);
  one.at<uchar>(7, 7) = 255;
  // A one-pixel region is kept and gets exactly one label.
  res = proc::calc_depth_mask(cv::Mat(8, 8, CV_16U, cv::Scalar(500)), one, false);
  EXPECT_EQ(cv::countNonZero(res.mask), 1);
  EXPECT_EQ(res.mask.at<uchar>(7, 7), 255);
  EXPECT_EQ(res.stats.num_lb, 1);

  // Empty inputs give an empty mask, and a region of a different size must throw.
  res = proc::calc_depth_mask(cv::Mat(), cv::Mat(), false);
  EXPECT_TRUE(res.mask.empty());
  EXPECT_THROW(proc::calc_depth_mask(no_depth, cv::Mat::zeros(8, 9, CV_8U), false),
               std::invalid_argument);
}

// ---- mask-guided depth refinement -------------------------------------------------------

namespace {

// A 60 x 80 crop: grey 40 on the left half, 200 on the right; depth 500 on
// the left, 600 on the right (the grey edge is the depth edge).
struct Scene {
  // The grey edge and the depth edge both fall between columns 39 and 40.
  cv::Mat gray = cv::Mat(60, 80, CV_8U, cv::Scalar(40));
  cv::Mat depth = cv::Mat(60, 80, CV_16U, cv::Scalar(500));
  Scene() {
    gray(cv::Rect(40, 0, 40, 60)).setTo(200);
    depth(cv::Rect(40, 0, 40, 60)).setTo(600);
  }
};

// The box is built from a corner and a size; the mask is h x w filled with fill, so fill 0 gives
// an all-zero mask.
proc::Detection detection(double x1, double y1, int w, int h, double score, uchar fill = 255) {
  proc::Detection d;
  d.x1 = x1;
  d.y1 = y1;
  d.x2 = x1 + w;
  d.y2 = y1 + h;
  d.score = score;
  d.mask = cv::Mat(h, w, CV_8U, cv::Scalar(fill));
  return d;
}

}  // namespace

TEST(MaskGuidedMatting, FillsHolesAlongGreyEdges) {
  Scene s;
  s.depth(cv::Rect(30, 20, 20, 10)).setTo(0);  // a hole across the edge
  const cv::Mat depth_before = s.depth.clone(), gray_before = s.gray.clone();
  // Full-image box at (110, 210) with the crop at (top 200, left 100).
  proc::Detections dets(2);
  dets[1].push_back(detection(110, 210, 60, 40, 0.9));
  // 0.5 is the score limit, called rpn_theta in the edge-case test, where a score of 0.49 leaves
  // depth untouched.
  const cv::Mat out = proc::mask_guided_matting(s.gray, s.depth, dets, {200, 100}, 0.5, 1e-3);

  ASSERT_EQ(out.type(), CV_16U);
  ASSERT_EQ(out.size(), s.depth.size());
  // The result must be a new buffer, and both inputs must stay unchanged.
  EXPECT_NE(out.data, s.depth.data);
  EXPECT_EQ(cv::norm(s.depth, depth_before, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(s.gray, gray_before, cv::NORM_INF), 0.0);
  for (int r = 10; r < 50; ++r)
    for (int c = 10; c < 70; ++c) {
      // The hole straddles the edge, and each side must be filled from its own side's depth,
      // within 2.
      const double expected = c < 40 ? 500 : 600;
      ASSERT_NEAR(out.at<uint16_t>(r, c), expected, 2.0) << r << "," << c;
    }
  // outside the mask nothing moves
  cv::Mat outside = cv::Mat::ones(60, 80, CV_8U);
  outside(cv::Rect(10, 10, 60, 40)).setTo(0);
  cv::Mat changed;
  cv::compare(out, depth_before, changed, cv::CMP_NE);
  EXPECT_EQ(cv::countNonZero(changed & outside), 0);
  EXPECT_GT(cv::countNonZero(changed), 0);
}

TEST(MaskGuidedMatting, SmoothsNoiseInsteadOfCopying) {
  const int H = 50, W = 50;
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 8.0);
  cv::Mat gray(H, W, CV_8U, cv::Scalar(120));
  cv::Mat depth(H, W, CV_32F);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) depth.at<float>(r, c) = static_cast<float>(1000 + noise(rng));
  proc::Detections dets(1);
  dets[0].push_back(detection(0, 0, W, H, 1.0));
  // One whole-image detection with score 1.0 and a limit of 0.0. The output must keep the mean
  // within 1 and drop the std below 30% of the input's.
  const cv::Mat out = proc::mask_guided_matting(gray, depth, dets, {0, 0}, 0.0, 1e-2);
  cv::Scalar m_in, s_in, m_out, s_out;
  cv::meanStdDev(depth, m_in, s_in);
  cv::meanStdDev(out, m_out, s_out);
  EXPECT_NEAR(m_out[0], m_in[0], 1.0);
  EXPECT_LT(s_out[0], 0.3 * s_in[0]);
}

TEST(MaskGuidedMatting, EdgeCasesLeaveDepthAlone) {
  struct Case {
    const char* name;
    proc::Detection det;
    std::array<int, 2> offset;
    std::vector<cv::Point> holes;  // crop pixels set to 0 first
    std::vector<cv::Point> stay_zero;
  };
  const std::vector<Case> cases = {
      {"score below rpn_theta", detection(10, 10, 40, 30, 0.49), {0, 0}, {{20, 20}}, {{20, 20}}},
      {"box outside the crop", detection(500, 500, 40, 30, 0.9), {0, 0}, {{20, 20}}, {{20, 20}}},
      {"box left of the crop (no wrap to the right)", detection(-50, 10, 40, 30, 0.9), {0, 0},
       {{75, 20}}, {{75, 20}}},
      {"mask of zeros", detection(10, 10, 40, 30, 0.9, 0), {0, 0}, {{20, 20}}, {{20, 20}}},
      {"empty mask", proc::Detection{10, 10, 10, 10, 0.9, cv::Mat()}, {0, 0}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    for (const auto& p : c.holes) s.depth.at<uint16_t>(p) = 0;
    proc::Detections dets(1);
    dets[0].push_back(c.det);
    const cv::Mat out = proc::mask_guided_matting(s.gray, s.depth, dets, c.offset, 0.5, 1e-3);
    // In every case the output must equal the input exactly.
    EXPECT_EQ(cv::norm(out, s.depth, cv::NORM_INF), 0.0);
    for (const auto& p : c.stay_zero) EXPECT_EQ(out.at<uint16_t>(p), 0);
  }
}

TEST(MaskGuidedMatting, PartialBoxesMissingDepthAndOnePixelRegions) {
  Scene s;
  // A box hanging over the crop's top-left corner: only its part inside counts.
  s.depth(cv::Rect(0, 0, 6, 6)).setTo(0);
  // A region with no valid depth at all keeps its holes.
  s.depth(cv::Rect(60, 40, 8, 8)).setTo(0);
  // A one-pixel region with depth, and one without.
  s.depth.at<uint16_t>(30, 20) = 530;
  s.depth.at<uint16_t>(50, 20) = 0;
  proc::Detections dets(3);
  // The box spans -15..14 on both axes, so only crop rows and columns 0..14 are covered.
  dets[0].push_back(detection(-15, -15, 30, 30, 0.9));
  dets[1].push_back(detection(60, 40, 8, 8, 0.9));
  dets[2].push_back(detection(20, 30, 1, 1, 0.9));
  dets[2].push_back(detection(20, 50, 1, 1, 0.9));
  const cv::Mat out = proc::mask_guided_matting(s.gray, s.depth, dets, {0, 0}, 0.5, 1e-3);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) ASSERT_NEAR(out.at<uint16_t>(r, c), 500, 1) << r << "," << c;
  EXPECT_EQ(out.at<uint16_t>(15, 15), 500);  // just outside the clipped box
  // This 8 x 8 region has no valid depth at all, so its holes must stay 0.
  EXPECT_EQ(cv::countNonZero(out(cv::Rect(60, 40, 8, 8))), 0);
  // The one-pixel region at column 20, row 30 keeps its own 530; the one at row 50 has no depth
  // and stays 0.
  EXPECT_EQ(out.at<uint16_t>(30, 20), 530);
  EXPECT_EQ(out.at<uint16_t>(50, 20), 0);
  // far side of the crop untouched by the corner box
  EXPECT_EQ(out.at<uint16_t>(59, 79), 600);
}

TEST(MaskGuidedMatting, RejectsBadArguments) {
  Scene s;
  const proc::Detections none;
  // Rejected inputs: a grey image of a different size, a negative or NaN last argument, and a
  // three-channel depth.
  EXPECT_THROW(proc::mask_guided_matting(s.gray(cv::Rect(0, 0, 10, 10)), s.depth, none, {0, 0},
                                         0.5, 1e-3),
               std::invalid_argument);
  EXPECT_THROW(proc::mask_guided_matting(s.gray, s.depth, none, {0, 0}, 0.5, -1.0),
               std::invalid_argument);
  EXPECT_THROW(proc::mask_guided_matting(s.gray, s.depth, none, {0, 0}, 0.5, NAN),
               std::invalid_argument);
  cv::Mat three;
  cv::merge(std::vector<cv::Mat>{s.depth, s.depth, s.depth}, three);
  EXPECT_THROW(proc::mask_guided_matting(s.gray, three, none, {0, 0}, 0.5, 1e-3),
               std::invalid_argument);
}

// ---- point rotation --------------------------------------------------------------------------

TEST(ProcRotate2D, IsTheSharedRotation) {
  const struct {
    std::array<double, 2> p;
    double angle;
    std::array<double, 2> c;
  } cases[] = {{{3, 7}, 30, {10, 10}}, {{20.5, 3}, -45, {12, 12}}, {{0, 0}, 90, {5, 5}},
               {{9, 1}, 180, {4.5, 4.5}}};
  // The proc version must give exactly the same result as the rotate2D from core/geometry.h.
  for (const auto& c : cases) EXPECT_EQ(proc::rotate2D(c.p, c.angle, c.c), rotate2D(c.p, c.angle, c.c));
}
