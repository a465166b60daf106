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
