// The mask rotation's fast path against the plain per-pixel formula it must
// equal to the bit (the formula is the one the golden SciPy arrays check).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "core/geometry.h"

using namespace zorvex;

namespace {

// Output (r, c) takes input round(R ((r, c) - centre) + centre), zero outside.
template <typename T>
cv::Mat plain_rotate(const cv::Mat& src, double angle) {
  cv::Mat dst(src.size(), src.type());
  const double c = cosdg(angle), s = sindg(angle);
  const double m[2][2] = {{c, s}, {-s, c}};
  const double in_c[2] = {(src.rows - 1) / 2.0, (src.cols - 1) / 2.0};
  const double out_c[2] = {m[0][0] * in_c[0] + m[0][1] * in_c[1], m[1][0] * in_c[0] + m[1][1] * in_c[1]};
  const double off[2] = {in_c[0] - out_c[0], in_c[1] - out_c[1]};
  for (int r = 0; r < src.rows; ++r)
    for (int k = 0; k < src.cols; ++k) {
      const double rr = (m[0][0] * r + m[0][1] * k) + off[0];
      const double cc = (m[1][0] * r + m[1][1] * k) + off[1];
      if (rr >= 0.0 && rr <= src.rows - 1 && cc >= 0.0 && cc <= src.cols - 1)
        dst.at<T>(r, k) = src.at<T>(static_cast<int>(rr + 0.5), static_cast<int>(cc + 0.5));
      else
        dst.at<T>(r, k) = T{};
    }
  return dst;
}

}  // namespace

TEST(RotateMaskPaths, EqualsPlainFormulaOverShapesAndAngles) {
  const cv::Size sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {5, 5}, {6, 9}, {31, 17}, {64, 64}, {101, 101}};
  const double angles[] = {0,    0.3,   1,   10,    22.5,  30,  44.999, 45,  60,  89.7, 90,
                           90.3, 120,   135, 170,   179.7, 180, 200,    225, 270, 300,  359.99,
                           -10,  -90.5, 720, 1e-9,  33.3333};
  cv::RNG rng(11);
  for (const auto& sz : sizes) {
    cv::Mat m8(sz, CV_8U), m16(sz, CV_16U);
    rng.fill(m8, cv::RNG::UNIFORM, 1, 255);
    rng.fill(m16, cv::RNG::UNIFORM, 1, 60000);
    for (double a : angles) {
      cv::Mat r8 = rotate_mask(m8, a), r16 = rotate_mask(m16, a);
      EXPECT_EQ(cv::countNonZero(r8 != plain_rotate<uint8_t>(m8, a)), 0) << sz << " " << a;
      EXPECT_EQ(cv::countNonZero(r16 != plain_rotate<uint16_t>(m16, a)), 0) << sz << " " << a;
    }
  }
}

TEST(RotateMaskPaths, SweepOfTheBenchmarkSizeEqualsPlainFormula) {
  cv::Mat m(401, 401, CV_8U);
  cv::RNG(3).fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::Mat out;
  for (int i = 0; i <= 36; ++i) {
    rotate_mask(m, 5.0 * i, out);  // reused output, as a sweep does
    EXPECT_EQ(cv::countNonZero(out != plain_rotate<uint8_t>(m, 5.0 * i)), 0) << 5.0 * i;
  }
}

// A picture placed in a larger zero canvas and turned there, window by
// window, against padding it for real and turning the whole canvas: the
// same to the bit, including windows that reach only the zeros, touch the
// canvas border or lie on the picture's edge.
TEST(RotatePlacedWindow, EqualsTurningTheZeroPaddedCanvas) {
  struct Row {
    cv::Size pic, canvas;
    cv::Point at;
    double angle;
    cv::Rect window;
  };
  const Row rows[] = {
      {{9, 3}, {11, 11}, {1, 4}, 45.0, {0, 0, 11, 11}},     // the whole canvas
      {{40, 3}, {41, 41}, {0, 19}, 30.0, {10, 15, 21, 7}},  // a thin strip, a band through it
      {{40, 3}, {41, 41}, {0, 19}, 90.0, {19, 0, 3, 41}},
      {{40, 3}, {41, 41}, {0, 19}, 135.0, {0, 0, 5, 5}},    // only zeros reach this corner
      {{17, 12}, {23, 23}, {3, 5}, 12.5, {2, 7, 19, 9}},
      {{17, 12}, {23, 23}, {3, 5}, 179.0, {20, 20, 3, 3}},  // the canvas's far corner
      {{5, 5}, {5, 5}, {0, 0}, 60.0, {1, 1, 3, 2}},         // no padding at all
  };
  cv::RNG rng(3);
  for (const Row& r : rows)
    for (const int type : {CV_8UC3, CV_16UC1, CV_32FC1}) {
      cv::Mat pic(r.pic.height, r.pic.width, type);
      rng.fill(pic, cv::RNG::UNIFORM, 1, 250);
      cv::Mat canvas = cv::Mat::zeros(r.canvas, type);
      pic.copyTo(canvas(cv::Rect(r.at, r.pic)));
      const cv::Mat want = rotate_mask(canvas, r.angle)(r.window);
      cv::Mat got;
      rotate_placed_window(pic, r.at, r.canvas, r.angle, r.window, got);
      ASSERT_EQ(got.size(), r.window.size());
      EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0)
          << "picture " << r.pic << " at " << r.at << ", angle " << r.angle << ", window " << r.window;
    }
}

TEST(RotatePlacedWindow, RefusesWhatLiesOutsideTheCanvas) {
  const cv::Mat pic = cv::Mat::ones(4, 4, CV_8U);
  cv::Mat out;
  EXPECT_THROW(rotate_placed_window(pic, {0, 0}, {6, 6}, 10.0, {3, 3, 4, 1}, out), std::invalid_argument);
  EXPECT_THROW(rotate_placed_window(pic, {3, 0}, {6, 6}, 10.0, {0, 0, 2, 2}, out), std::invalid_argument);
}
