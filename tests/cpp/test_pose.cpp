// Pose types without the host: grips built and measured on the worker pool,
// plate trimming, the depth-gradient view, sets sharing their poses, and the
// frame cut of get_grip_from_rgbd.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "core/display.h"
#include "core/pool.h"
#include "core/sink.h"
#include "platform/velcor/rgbd.h"
#include "pose/grip.h"
#include "pose/grip_from_rgbd.h"
#include "pose/grips.h"
#include "pose/suctions.h"

using namespace zorvex;

namespace {

// A 5 x 15 patch like the proposals cut: two plate zones of margin 4 with an
// obstacle pattern that depends on the seed, a surface in the middle.
cv::Mat proposal_patch(int seed) {
  cv::Mat d(5, 15, CV_16U);
  for (int r = 0; r < d.rows; ++r)
    for (int c = 0; c < d.cols; ++c) {
      // Surface values stay in 600..639, for example seed 0, row 0, column 4 gives 600 + 44 % 40 =
      // 604.
      int v = 600 + (seed * 7 + r * 3 + c * 11) % 40;                  // object surface
      // Plate zones are columns 0-3 and 11-14 with values 700..999, always deeper than the
      // surface; seed 1, row 0, column 0 gives 700 + 13 = 713.
      if (c < 4 || c >= 11) v = 700 + (seed * 13 + c * 17 + r) % 300;  // plate zones
      d.at<uint16_t>(r, c) = static_cast<uint16_t>(v);
    }
  return d;
}

// Holds one grip's results as plain numbers, so a pooled run and a serial run can be compared
// field by field.
struct Measured {
  double x1, y1, x2, y2;
  std::int64_t grip_w, margin;
  double depth, deep, score;
  // Doubles are compared with ==, so pooled and serial values must match exactly, not within a
  // tolerance.
  bool operator==(const Measured& o) const {
    return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2 && grip_w == o.grip_w &&
           margin == o.margin && depth == o.depth && deep == o.deep && score == o.score;
  }
};

// Every input comes from i alone, so calling this twice with the same i must give the same result.
// For i = 1234 the centre is (594, 1), the angle is 154 and the value passed to eval is 0.5 +
// 34/100 = 0.84.
Measured build_and_measure(int i, const Params& args) {
  GripPtr g = Grip::from_patch({Num::integer(i % 640), Num::integer(i / 640)}, Num::integer(i % 180),
                               Image(proposal_patch(i)), Image(), Num::integer(4), std::nullopt,
                               Num::integer(40), Num::integer(150));
  // The points and depths below are read after this shift, so the shift is part of what both runs
  // must agree on.
  g->shift(Num::integer(10), Num::integer(20));
  return {g->pts->p1.x.v, g->pts->p1.y.v, g->pts->p2.x.v, g->pts->p2.y.v,
          static_cast<std::int64_t>(g->grip_w->v), static_cast<std::int64_t>(g->margin->v),
          g->grip_depth->v, g->get_grip_deep().v, g->eval(args, nullptr, 0.5 + (i % 50) / 100.0)};
}

}  // namespace

// Measures the grips on the pool, then measures each one again serially and compares the two
// results index by index.
TEST(PoseOnPool, TenThousandGripsMatchTheSerialRoad) {
  constexpr int kGrips = 10000;
  MapParams args{{"depth_max", 2000}};
  pool::init(pool::capped_cpu_count(8));
  // The range results are joined in the order they come back, so pooled[i] lines up with grip i
  // only when map_ranges returns its parts in range order.
  const auto parts = pool::map_ranges<std::vector<Measured>>(kGrips, 8, [&args](pool::Range r) {
    std::vector<Measured> out;
    for (size_t i = r.first; i < r.end; ++i) out.push_back(build_and_measure(static_cast<int>(i), args));
    return out;
  });
  std::vector<Measured> pooled;
  for (const auto& p : parts) pooled.insert(pooled.end(), p.begin(), p.end());
  ASSERT_EQ(pooled.size(), static_cast<size_t>(kGrips));
  int trimmed = 0;
  for (int i = 0; i < kGrips; ++i) {
    const Measured serial = build_and_measure(i, args);
    ASSERT_EQ(pooled[i], serial) << "grip " << i;
    // The upper bound 150 is the last argument given to from_patch in build_and_measure.
    ASSERT_GE(pooled[i].deep, 0.0);
    ASSERT_LE(pooled[i].deep, 150.0);
    // An untrimmed proposal patch is 15 columns wide, so any width under 15 means plate columns
    // were cut.
    trimmed += pooled[i].grip_w < 15;
  }
  EXPECT_GT(trimmed, kGrips / 2);  // the obstacle pattern trims most patches
}

TEST(PoseOnPool, GripsBuiltOnWorkersFormOneSet) {
  constexpr int kGrips = 10000;
  pool::init(pool::capped_cpu_count(8));
  // The centre x equals the index, which lets each grip be mapped back to its score below.
  const auto parts = pool::map_ranges<std::vector<GripPtr>>(kGrips, 8, [](pool::Range r) {
    std::vector<GripPtr> out;
    for (size_t i = r.first; i < r.end; ++i)
      out.push_back(Grip::from_patch({Num::integer(int(i)), Num::integer(0)}, Num::integer(0),
                                     Image(proposal_patch(int(i))), Image(), Num::integer(4)));
    return out;
  });
  std::vector<GripPtr> all;
  std::vector<double> scores;
  for (const auto& p : parts)
    for (const GripPtr& g : p) {
      // distinct scores in a scrambled order
      scores.push_back(double((static_cast<std::int64_t>(g->im_center->x.v) * 7919) % kGrips) / kGrips);
      all.push_back(g);
    }
  auto set = Grips::with_scores(all, scores, 0.9);
  const auto top = set->get_top_n_grips(5);
  ASSERT_EQ(top.size(), 5u);
  for (size_t k = 1; k < top.size(); ++k)
    EXPECT_GE(scores[size_t(top[k - 1]->im_center->x.v)], scores[size_t(top[k]->im_center->x.v)]);
  EXPECT_EQ(set->best_ind, static_cast<std::int64_t>(top[0]->im_center->x.v));
}

// ---- plate trimming ------------------------------------------------------------

struct TrimCase {
  // Each column holds its minimum in row 0, because rows 1 and 2 add 100 and 200. The case also
  // gives the margin passed in and the expected kept columns [first, end) with their margin.
  std::vector<int> minima;
  int margin;
  int first, end, margin_after;
};

TEST(GripRefine, KeepsTheFreestPlateColumns) {
  const std::vector<TrimCase> cases = {
      {{40, 55, 55, 30, 20, 20, 30, 50, 60, 45}, 3, 1, 9, 3},
      {{40, 55, 55, 30, 20, 20, 30, 50, 45, 60}, 3, 1, 10, 3},
      // Ties take the outermost column on both sides: nothing is cut.
      {std::vector<int>(12, 7), 5, 0, 12, 5},
      {std::vector<int>(20, 7), 9, 0, 20, 9},
      {{9, 9, 3, 3, 3, 3, 3, 3, 9, 9}, 2, 0, 10, 3},
      {{1, 2, 3, 4, 5, 9, 1, 1, 0, 0, 0, 0, 1, 9, 1, 1, 1, 1, 1, 1}, 8, 5, 14, 3},
      {{1, 9, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 9, 1}, 8, 1, 19, 7},
  };
  for (const TrimCase& c : cases) {
    // Row r is minima + 100 * r, so row 1 sits exactly 100 above each column's minimum.
    cv::Mat d(3, int(c.minima.size()), CV_16U);
    for (int col = 0; col < d.cols; ++col)
      for (int r = 0; r < 3; ++r) d.at<uint16_t>(r, col) = uint16_t(c.minima[col] + 100 * r);
    GripPtr g = Grip::from_patch({Num::integer(100), Num::integer(80)}, Num::integer(0), Image(d),
                                 Image(), Num::integer(c.margin));
    SCOPED_TRACE("margin " + std::to_string(c.margin));
    // The trimmed depth must start first columns into the original buffer.
    EXPECT_EQ(g->depth.mat.data, d.data + c.first * d.elemSize());  // a view, not a copy
    EXPECT_EQ(g->grip_w->v, c.end - c.first);
    EXPECT_EQ(g->margin->v, c.margin_after);
    // In the first case the kept span is columns 1..8, the middle is column 1 + 8 / 2 = 5, and row
    // 1 there is 20 + 100 = 120.
    EXPECT_EQ(g->grip_depth->v, d.at<uint16_t>(1, c.first + (c.end - c.first) / 2));
    EXPECT_EQ(g->z->v, d.at<uint16_t>(1, d.cols / 2));  // z keeps the untrimmed centre
    EXPECT_EQ(g->pts->p2.x.v - g->pts->p1.x.v, d.cols);  // plates keep the untrimmed span
  }
}

// ---- depth-gradient view ---------------------------------------------------------

namespace {
// Builds a 900 border around a 500 plateau: for 15 x 30 the plateau is columns 4..25 and rows
// 3..11.
cv::Mat plateau(int rows, int cols) {
  cv::Mat d(rows, cols, CV_16U, cv::Scalar(900));
  d(cv::Rect(4, 3, cols - 8, rows - 6)).setTo(500);
  return d;
}
// Only the depth is set on the GripArgs; everything else keeps its default.
Grip::DepthGradView view_of(const cv::Mat& d) {
  GripArgs a;
  a.depth = Image(d);
  return Grip(a).depth_grad_view();
}
}  // namespace

TEST(GripDepthGrad, MiddleColumnGoesToTheLeftSide) {
  // For both the even width and the odd width, column 15 is the last on the left side and column
  // 16 the first on the right.
  for (int cols : {30, 31}) {
    const auto v = view_of(plateau(15, cols));
    ASSERT_FALSE(v.x_left.empty());
    ASSERT_FALSE(v.x_right.empty());
    EXPECT_EQ(*std::max_element(v.x_left.begin(), v.x_left.end()), 15) << cols;
    EXPECT_EQ(*std::min_element(v.x_right.begin(), v.x_right.end()), 16) << cols;
    // row-major order on each side
    for (size_t i = 1; i < v.y_left.size(); ++i) EXPECT_LE(v.y_left[i - 1], v.y_left[i]);
    // The left fit must always have 5 coefficients.
    EXPECT_EQ(v.left_fit.size(), 5u);
  }
}

TEST(GripDepthGrad, RingLiesAroundTheCentreRegionInsideThePatch) {
  const auto v = view_of(plateau(15, 30));
  cv::Mat grown;
  // The expected ring is the region grown by one pixel in the 8-neighbourhood, minus the region
  // itself.
  cv::dilate(v.region, grown, cv::Mat::ones(3, 3, CV_8U));
  EXPECT_EQ(cv::countNonZero(v.ring), cv::countNonZero(grown - v.region));
  EXPECT_EQ(cv::countNonZero(v.ring & v.region), 0);
  // (7, 15) lies on the 500 plateau.
  EXPECT_EQ(v.region.at<uint8_t>(7, 15), 1);
  EXPECT_EQ(v.region.at<uint8_t>(0, 0), 0);  // the far surface is another region
}

TEST(GripDepthGrad, FlatnessLimitAndNonFlatCentre) {
  struct Case {
    int slope;
    bool whole_patch;
  };
  for (const Case& c : std::vector<Case>{{0, true}, {3, true}, {4, false}}) {
    cv::Mat d(7, 20, CV_16U);
    // Column col holds 400 + slope * col, so slopes 0 and 3 must leave the whole patch flat while
    // slope 4 must not.
    for (int col = 0; col < d.cols; ++col) d.col(col).setTo(400 + c.slope * col);
    const auto v = view_of(d);
    if (c.whole_patch) {  // a gradient of exactly 12 still counts as flat
      EXPECT_EQ(cv::countNonZero(v.region), d.rows * d.cols) << c.slope;
      EXPECT_TRUE(v.x_left.empty() && v.x_right.empty() && v.left_fit.empty());
    } else {  // a steep centre has label 0: its region is every non-flat pixel
      // Only the centre column is checked inside the region; both edge columns must be outside it.
      EXPECT_EQ(v.region.at<uint8_t>(3, 10), 1);
      EXPECT_EQ(v.region.at<uint8_t>(3, 0), 0);
      EXPECT_EQ(v.region.at<uint8_t>(3, 19), 0);
    }
  }
}

TEST(GripDepthGrad, PrintsBothFitsAndShowsThreeWindows) {
  std::string printed;
  std::vector<std::string> titles;
  // The sink collects all printed text, and the display hook records each window title with its
  // Mat type.
  set_sink([&printed](const std::string& t) { printed += t; });
  set_display_hook({[&titles](const std::string& t, const cv::Mat& m) {
                      titles.push_back(t + ":" + std::to_string(m.type()));
                    },
                    [](int) { return -1; }});
  GripArgs a;
  // On a flat 5 x 9 patch at 300, both fits print as empty lists.
  a.depth = Image(cv::Mat(5, 9, CV_16U, cv::Scalar(300)));
  Grip(a).get_depth_grad();
  // Both hooks are reset before any check, so later tests start with the default sink and display.
  set_sink({});
  set_display_hook({});
  EXPECT_EQ(printed, "[]\n[]\n");
  const std::string u8 = std::to_string(CV_8U);
  EXPECT_EQ(titles, (std::vector<std::string>{"g:" + u8, "g_bn:" + u8, "g_bound:" + u8}));
}

// ---- sets share their poses ----------------------------------------------------------

TEST(PoseSets, SubsetsHoldTheSamePoses) {
  // Four 3 x 3 patches at depths 100..400, each with centre x equal to its index.
  std::vector<GripPtr> grips;
  for (int i = 0; i < 4; ++i)
    grips.push_back(Grip::from_patch({Num::integer(i), Num::integer(0)}, Num::integer(0),
                                     Image(cv::Mat(3, 3, CV_16U, cv::Scalar(100 * (i + 1)))), Image()));
  auto set = Grips::with_scores(grips, {0.2, 0.9, 0.5, 0.7});
  auto part = set->get_part({2, 0});
  // Sorted by score (0.9, 0.7, 0.5, 0.2) the order is grips 1, 3, 2, 0, so grips[0] ends up at
  // position 3.
  auto sorted = set->sort();
  auto top = set->get_on_top_grip(0.5);
  EXPECT_EQ(part->grips()[0], grips[2]);
  EXPECT_EQ(sorted->grips()[0], grips[1]);
  EXPECT_EQ(top->grips().size(), 2u);
  // The shift on grips[0] must be seen through part, top and sorted, which shows all three hold
  // the same grip objects and not copies.
  grips[0]->shift(Num::integer(5), Num::integer(6));
  EXPECT_EQ(part->grips()[1]->im_center->x.v, 5);
  EXPECT_EQ(top->grips()[0]->im_center->y.v, 6);
  EXPECT_EQ(sorted->grips()[3]->pts->p1.y.v, 6);
}

TEST(PoseSets, SuctionCombinedTopN) {
  struct Case {
    int poses, n;
    std::vector<std::int64_t> expected;
  };
  // Scores fall and the exp values rise with the index, so the combined choice is not plain score
  // order: 12 poses put index 2 first, while 20 poses put index 0 first.
  for (const Case& c : std::vector<Case>{{12, 1, {2}}, {20, 1, {0}}, {5, 3, {0, 1, 2}}, {12, 0, {}}}) {
    std::vector<SuctionPtr> s;
    std::vector<double> scores, exp;
    for (int i = 0; i < c.poses; ++i) {
      s.push_back(std::make_shared<Suction>());
      scores.push_back(1.0 - i * 0.01);
      exp.push_back(i * 0.01);
    }
    const auto set = Suctions::with_scores(s, scores, exp);
    EXPECT_EQ(set->get_top_n_inds_v2(c.n), c.expected) << c.poses << " poses, n " << c.n;
  }
}

// ---- grip from a frame -------------------------------------------------------------

TEST(GripFromRgbd, ShowsPaddedAndTurnedFramesOnlyWhenTurning) {
  cv::Mat depth(100, 200, CV_16U, cv::Scalar(800));
  // A 100 x 200 frame with constant colour and a constant depth of 800.
  const velcor::RGBD frame(cv::Mat(100, 200, CV_8UC3, cv::Scalar(1, 2, 3)), depth, 0, 2000);
  std::vector<std::string> titles;
  set_display_hook({[&titles](const std::string& t, const cv::Mat&) { titles.push_back(t); },
                    [](int) { return -1; }});
  // The two points differ by (40, 40), a distance of about 56.57. The turned crop is 56 wide; the
  // straight one spans only the 40 columns in x.
  const std::array<PointN, 2> pts{PointN{Num::integer(100), Num::integer(50)},
                                  PointN{Num::integer(140), Num::integer(90)}};
  GripPtr turned = get_grip_from_rgbd(frame, pts, Num::integer(15));
  const auto shown = titles;
  titles.clear();
  // Passing false here skips the turn, and then no window may be shown.
  GripPtr straight = get_grip_from_rgbd(frame, pts, Num::integer(15), std::nullopt, false);
  set_display_hook({});
  EXPECT_EQ(shown, (std::vector<std::string>{"rgbd_pad", "rgbd_rot"}));
  EXPECT_TRUE(titles.empty());
  EXPECT_EQ(turned->depth.mat.size(), cv::Size(56, 14));
  EXPECT_EQ(straight->depth.mat.size(), cv::Size(40, 14));
  // The grip's colour image must point at the frame's own pixel data.
  EXPECT_EQ(turned->rgb.mat.data, frame.rgb().data);  // the frame's own colour image
}

// ---- rankings ---------------------------------------------------------------------

TEST(PoseSets, TopNIsTheHeadOfTheReversedAscendingOrder) {
  // Ties (few distinct values) and NaN, with heads short and long.
  std::vector<std::vector<double>> tables = {{0.5, 0.2, 0.5, 0.9}, {1, NAN, 3, NAN, 2}, {}};
  std::vector<double> many;
  // (i * 7919) % 13 takes only 13 distinct values, so the 3000 entries are full of ties.
  for (int i = 0; i < 3000; ++i) many.push_back(double((i * 7919) % 13) / 13.0);
  tables.push_back(many);
  for (const auto& v : tables) {
    // The reversed ascending order is the reference, so descending_head must match it on ties and
    // NaN placement too.
    std::vector<std::int64_t> full = ascending_order(v);
    std::reverse(full.begin(), full.end());
    for (std::int64_t k : {std::int64_t(0), std::int64_t(1), std::int64_t(3), std::int64_t(300),
                           std::int64_t(v.size())}) {
      // k is clipped to the table size, so k = 300 on four values expects all four.
      const std::int64_t n = std::min<std::int64_t>(k, std::int64_t(v.size()));
      const std::vector<std::int64_t> head(full.begin(), full.begin() + n);
      EXPECT_EQ(descending_head(v, k), head) << v.size() << " values, k " << k;
    }
  }
}
