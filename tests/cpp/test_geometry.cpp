/*
 * Checks the angle and rotation helpers used across the search code: degree trigonometry, the
 * nearest-pixel mask rotation, square diagonal padding, angle lists and the rotateXY round trip.
 * Each test feeds known inputs and compares against exact values, so small rounding changes in
 * these helpers show up here.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "core/geometry.h"

using namespace zorvex;

// EXPECT_EQ rather than EXPECT_NEAR: at multiples of 90 degrees, including negative angles and
// angles past 360, cosdg and sindg must give exactly 0 or plus or minus 1, not values off by a
// rounding error.
TEST(Geometry, CosSinDegreesExactAtRightAngles) {
  const struct { double deg, c, s; } cases[] = {
      {0, 1, 0}, {90, 0, 1}, {180, -1, 0}, {270, 0, -1}, {-90, 0, -1}, {360, 1, 0}, {450, 0, 1}};
  for (const auto& k : cases) {
    EXPECT_EQ(cosdg(k.deg), k.c) << k.deg;
    EXPECT_EQ(sindg(k.deg), k.s) << k.deg;
  }
  EXPECT_NEAR(cosdg(45), std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(sindg(30), 0.5, 1e-15);
}

TEST(Geometry, RotateMaskZeroIsIdentityAndKeepsSize) {
  cv::Mat m(7, 10, CV_8U);
  cv::randu(m, 0, 255);
  // At angle 0 the output keeps the input's size and every pixel.
  cv::Mat r = rotate_mask(m, 0);
  ASSERT_EQ(r.size(), m.size());
  EXPECT_EQ(cv::countNonZero(r != m), 0);
}

TEST(Geometry, RotateMaskSenseIsCounterClockwise) {
  // A single pixel right of the centre of a 5x5 moves to above the centre for +90.
  cv::Mat m = cv::Mat::zeros(5, 5, CV_8U);
  // Row 2, column 4 is the middle of the right border; after +90 it should land at row 0, column
  // 2, the middle of the top border, with no other pixel set.
  m.at<uint8_t>(2, 4) = 255;
  cv::Mat r = rotate_mask(m, 90);
  EXPECT_EQ(r.at<uint8_t>(0, 2), 255);
  EXPECT_EQ(cv::countNonZero(r), 1);
  // and back about the same centre with rotate2D
  auto back = rotate2D({0, 2}, 90, {2, 2});
  EXPECT_EQ(back[0], 2);
  EXPECT_EQ(back[1], 4);
}

TEST(Geometry, RotateMaskMultiChannelMatchesPlanes) {
  cv::Mat m(9, 12, CV_8UC3), f(9, 12, CV_32F);
  cv::randu(m, 0, 255);
  cv::randu(f, -5, 5);
  std::vector<cv::Mat> planes;
  cv::split(m, planes);
  cv::Mat r = rotate_mask(m, 33);
  std::vector<cv::Mat> rp;
  cv::split(r, rp);
  // Turning a 3-channel image must equal turning each of its planes alone.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cv::countNonZero(rp[i] != rotate_mask(planes[i], 33)), 0);
  // float planes take the same pixels as a uint8 index image would
  cv::Mat fr = rotate_mask(f, 33);
  // Only the type is checked here: a float image stays CV_32F.
  EXPECT_EQ(fr.type(), CV_32F);
}

TEST(Geometry, DiagPadGivesOddSquare) {
  const struct { int h, w, l, t, r, b, d; } cases[] = {
      {3, 4, 0, 1, 1, 1, 5},     // sqrt(25)=5 -> diag 5
      {10, 10, 2, 2, 3, 3, 15},  // sqrt(200)=14.14 -> 2*7+1
      {1, 1, 0, 0, 0, 0, 1},
      {100, 150, 15, 40, 16, 41, 181},
  };
  for (const auto& k : cases) {
    const DiagPad p = get_diag_pad_params(k.h, k.w);
    EXPECT_EQ(p.diag % 2, 1);
    EXPECT_EQ(p.left, k.l) << k.h << "x" << k.w;
    EXPECT_EQ(p.top, k.t);
    EXPECT_EQ(p.right, k.r);
    EXPECT_EQ(p.bottom, k.b);
    EXPECT_EQ(p.diag, k.d);
    // Both sides of the padded image must add up to the diagonal, so the result is square.
    EXPECT_EQ(p.left + k.w + p.right, p.diag);
    EXPECT_EQ(p.top + k.h + p.bottom, p.diag);
  }
}

TEST(Geometry, AngleListsFollowArange) {
  // With true the list runs from 0 up to 180: a step of 10 gives 0, 10, ..., 180, which is 19
  // values.
  EXPECT_EQ(arange_angles(10, true).values.size(), 19u);
  EXPECT_EQ(arange_angles(0.3, false).values.size(), 602u);
  const auto a7 = arange_angles(7, true).values;  // ends on the first multiple above 180
  // 182 is 26 x 7, the first multiple of 7 at or past 180.
  EXPECT_EQ(a7.back(), 182);
  EXPECT_THROW(arange_angles(0, true), std::invalid_argument);
  EXPECT_THROW(arange_angles(-5, true), std::invalid_argument);
  // 0.05 degrees is the finest step; a finer one would only make searches run for minutes.
  EXPECT_EQ(arange_angles(0.05, false).values.size(), 3601u);
  try {
    arange_angles(0.01, false, "angle_step");
    ADD_FAILURE() << "a 0.01 degree step was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("angle_step"), std::string::npos);
  }
  // py_range leaves out its end value, as a half-open range does, and refuses a step of 0.
  EXPECT_EQ(py_range(0, 180, 45), (std::vector<std::int64_t>{0, 45, 90, 135}));
  EXPECT_THROW(py_range(0, 10, 0), std::invalid_argument);
}

TEST(Geometry, RotateXYRoundTrip) {
  const PointXY o{12.5, -3};
  for (double a : {0.0, 17.0, 90.0, 135.5, 270.0}) {
    // Turning by -a and then by +a about the same origin must bring the point back to (4, 9)
    // within 1e-9, for every angle in the list.
    const PointXY p = rotateXY(4, 9, -a, o);
    const PointXY q = rotateXY(p.x, p.y, a, o);
    EXPECT_NEAR(q.x, 4, 1e-9);
    EXPECT_NEAR(q.y, 9, 1e-9);
  }
}
