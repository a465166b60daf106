// Core helpers given values at and past the limits of their number types:
// each refuses with std::invalid_argument or gives a sound result, never a
// wrapped one (the sanitizer build turns any wrap into a failure).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/geometry.h"
#include "core/params.h"
#include "platform/velcor/array_utils.h"
#include "platform/velcor/workspace.h"
#include "pose/grip.h"
#include "pose/num.h"
#include "search/region_search.h"

using namespace zorvex;

namespace {
// Limits of double, int64 and int. The tests below feed them to the helpers to reach each helper's
// overflow checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr int kMaxInt = std::numeric_limits<int>::max();
constexpr int kMinInt = std::numeric_limits<int>::min();
}  // namespace

// get_int accepts a whole real only if it fits int64. -2^63 is exactly kMin64, so it is read. 2^63
// lies one past kMax64, so it is refused, as are both values of 1e300.
TEST(ExtremeValues, IntegerReadsRefuseWholeRealsPast64Bits) {
  struct Case {
    Value value;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {Value(1e300), false, 0},
      {Value(-1e300), false, 0},
      {Value(9223372036854775808.0), false, 0},  // 2^63
      {Value(-9223372036854775808.0), true, kMin64},
      {Value(4.0), true, 4},
  };
  for (const Case& c : cases) {
    MapParams p{{"k", c.value}};
    if (c.ok) {
      EXPECT_EQ(p.get_int("k"), c.want);
    } else {
      EXPECT_THROW(p.get_int("k"), std::invalid_argument);
    }
  }
  // 1 << 30 is far outside -5..5, so get_int_in throws an error naming the key and both bounds.
  // Inside 0..kMax64 the same value is read back unchanged.
  MapParams p{{"margin", 1 << 30}};
  try {
    p.get_int_in("margin", -5, 5);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("margin must lie between -5 and 5"), std::string::npos);
  }
  EXPECT_EQ(p.get_int_in("margin", 0, kMax64), 1 << 30);
}

TEST(ExtremeValues, WholeNumbersPast64BitsAreRefused) {
  const Num cases[] = {Num::real(1e300), Num::real(-1e300), Num::real(9223372036854775808.0),
                       Num::integer(kMax64)};  // 2^63 - 1 is 2^63 as a double
  for (const Num& n : cases) {
    EXPECT_THROW(n.to_int(), std::invalid_argument) << n.v;
    EXPECT_THROW(need_index(std::optional<Num>(n), "n"), std::exception) << n.v;
  }
  // A real is cut toward zero, so -3.7 becomes -3, not -4.
  EXPECT_EQ(Num::real(-3.7).to_int(), -3);
  // need_index throws for each value that to_int refuses above. A value well inside the int64
  // range near its low end comes back unchanged.
  EXPECT_EQ(need_index(std::optional<Num>(Num::integer(kMin64 + 4096)), "n"), kMin64 + 4096);
}

TEST(ExtremeValues, TurnedPointsWithoutAPixelAreRefused) {
  // rotate2D refuses points whose turned coordinates cannot be an int pixel: NaN, infinity, and
  // 1e300 or 3e9, which lie past the int range.
  const std::array<double, 2> points[] = {{kNaN, 1}, {kInf, 1}, {1e300, 0}, {3e9, 0}};
  for (const auto& p : points) EXPECT_THROW(rotate2D(p, 30, {0, 0}), std::invalid_argument) << p[0];
  EXPECT_THROW(rotate2D({1, 1}, 30, {kNaN, 0}), std::invalid_argument);
  // 2e9 still fits an int, whose limit is about 2.147e9, so turning it by 0 returns it exactly.
  const auto q = rotate2D({2e9, 0}, 0, {0, 0});
  EXPECT_EQ(q[0], 2000000000);
  // get_diag_pad_params refuses a negative height, and sizes whose diagonal does not fit an int.
  EXPECT_THROW(get_diag_pad_params(-1, 4), std::invalid_argument);
  EXPECT_THROW(get_diag_pad_params(kMaxInt, kMaxInt), std::invalid_argument);
}

TEST(ExtremeValues, WindowsAcrossTheIntRange) {
  const cv::Mat src(4, 5, CV_8U, cv::Scalar(7));
  // extents that do not fit an int are refused, not wrapped
  EXPECT_THROW(search::cut_window(src, kMinInt, kMaxInt, 0, 5), std::invalid_argument);
  EXPECT_THROW(search::cut_window(src, 0, 4, kMinInt, 2), std::invalid_argument);
  // reversed bounds give an empty window
  EXPECT_TRUE(search::cut_window(src, kMaxInt, kMinInt, 0, 5).empty());
  // Rows -1..1 and columns 4..5 give a 3-row, 2-column window. Only rows 0 and 1 of column 4 lie
  // inside the 4x5 source; the other four cells are 0.
  const cv::Mat w = search::cut_window(src, -1, 2, 4, 6);
  ASSERT_EQ(w.size(), cv::Size(2, 3));
  EXPECT_EQ(cv::countNonZero(w), 2);  // rows 0..1 of column 4; the rest lies outside
}

TEST(ExtremeValues, ArrayHelpersAtThe64BitLimits) {
  const velcor::ArrayUtils au;
  // With a gap of kMax64, the values 2, 3, 10 and 11 lie too close to 1 to be kept. kMin64 and
  // kMax64 lie 2^64 - 1 apart, more than the gap, so both are kept.
  EXPECT_EQ(au.sparsing_values({1, 2, 3, 10, 11}, kMax64), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(au.sparsing_values({kMin64, kMax64}, kMax64), (std::vector<std::int64_t>{kMin64, kMax64}));
  EXPECT_EQ(au.reduce_connected_redundancy({kMin64, kMax64}, 1), (std::vector<std::int64_t>{kMin64, kMax64}));
  // The span from kMin64 to 10 does not fit int64, so it is refused. The three-wide span at the
  // top of the range splits into 3 parts.
  EXPECT_THROW(au.get_range_partition(kMin64, 10, 3), std::invalid_argument);
  EXPECT_EQ(au.get_range_partition(kMax64 - 3, kMax64, 3).size(), 3u);
  EXPECT_THROW(au.meshgrid_locs({{kNaN, 0}, {1, 1}}, 2, 2), std::invalid_argument);
  EXPECT_THROW(au.plane_regress({1, 2, kInf}, {1, 2, 3}, {1, 2, 3}), std::invalid_argument);
  velcor::NdArray a;
  a.shape = {2, 2};
  a.data = {1, 2, 3, 4};
  // 2^62 copies of 2 rows would overflow int64, so repmat refuses it.
  EXPECT_THROW(au.repmat(a, {std::int64_t(1) << 62, 4}), std::invalid_argument);
  const cv::Mat ramp = (cv::Mat_<double>(1, 4) << 0, 1, 2, 3);
  const cv::Mat g = au.get_gradient(ramp, kMaxInt, 1);
  EXPECT_EQ(g.at<double>(0, 0), -3.0);
  EXPECT_EQ(g.at<double>(0, 3), -3.0);
}

TEST(ExtremeValues, WorkspacesFarOutside) {
  // polygon corners past the int range are held at the range a box may span
  const velcor::WorkSpace far(std::nullopt, {{1e300, 0}, {0, -1e300}, {5, 5}});
  EXPECT_EQ(far.bbox().left, 0);
  EXPECT_EQ(far.bbox().top, -1000000000);
  EXPECT_EQ(far.bbox().right, 1000000001);
  const velcor::WorkSpace wide(velcor::Box{-1000000000, -1000000000, 1000000000, 1000000000}, {});
  // The bias is near 0 at the box centre and 1.0 at its corner.
  EXPECT_LT(wide.center_bias(cv::Point2d(0, 0)), 1e-6);
  EXPECT_EQ(wide.center_bias(cv::Point2d(-1e9, -1e9)), 1.0);
  // A box 2e9 wide is refused by get_bound_mask_pts, while the small box gives 6 points.
  EXPECT_THROW(wide.get_bound_mask_pts(), std::invalid_argument);
  EXPECT_EQ(velcor::WorkSpace(velcor::Box{2, 3, 5, 5}, {}).get_bound_mask_pts().size(), 6u);
}

TEST(ExtremeValues, GripMarginsPastThePatch) {
  // The centre band, columns 4..16, is 500 deep, and columns 0..3 and 17..20 are 600.
  cv::Mat d(7, 21, CV_16U, cv::Scalar(600));
  d.colRange(4, 17).setTo(500);
  struct Case {
    Num margin;
    bool ok;
  };
  // Of these margins, 2^62 and kMax64 overflow int64, -2^62 is negative, and 22 is wider than the
  // 21-column patch. Only 3 is accepted.
  const Case cases[] = {{Num::integer(std::int64_t(1) << 62), false},  // 2 m - 1 past 64 bits
                        {Num::integer(kMax64), false},
                        {Num::integer(-(std::int64_t(1) << 62)), false},
                        {Num::integer(22), false},
                        {Num::integer(3), true}};
  for (const Case& c : cases) {
    GripArgs a;
    a.im_center = PointN{Num::integer(10), Num::integer(3)};
    a.angle = Num::integer(0);
    a.depth = Image(d.clone());
    a.margin = c.margin;
    if (c.ok) {
      const Grip g(a);
      EXPECT_EQ(g.depth.mat.cols, 21) << c.margin.v;  // flat both sides: ties keep the outermost columns
    } else {
      EXPECT_THROW(Grip{a}, std::invalid_argument) << c.margin.v;
    }
  }
}
