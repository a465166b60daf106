// Local plane fit: exact planes (any tilt, with holes), a direct per-window
// least-squares reference on noisy depth, windows larger than the image,
// degenerate windows and the working-grid resize.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <opencv2/core.hpp>

#include "search/plane_fit.h"

using namespace zorvex;
using search::fit_local_planes;

namespace {

// Reflect-101 index over n samples, for any offset.
int reflect(long long i, int n) {
  if (n == 1) return 0;
  const long long p = 2LL * (n - 1);
  long long m = i % p;
  if (m < 0) m += p;
  return static_cast<int>(m < n ? m : p - m);
}

struct Ref {
  double var = 0, a = 0, b = 0;
  bool any = false;
};

// Least squares over the valid samples of one window, straight from its samples.
Ref reference(const cv::Mat& z, int r, int c, int k) {
  std::vector<std::array<double, 3>> s;  // x, y, z
  for (int dy = -k; dy <= k; ++dy)
    for (int dx = -k; dx <= k; ++dx) {
      const int y = reflect(r + dy, z.rows), x = reflect(c + dx, z.cols);
      const double v = z.at<double>(y, x);
      if (std::isfinite(v) && v >= 10) s.push_back({double(x), double(y), v});
    }
  Ref out;
  if (s.empty()) return out;
  out.any = true;
  double n = double(s.size()), mx = 0, my = 0, mz = 0;
  for (auto& p : s) mx += p[0] / n, my += p[1] / n, mz += p[2] / n;
  double sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0, szz = 0;
  for (auto& p : s) {
    const double x = p[0] - mx, y = p[1] - my, d = p[2] - mz;
    sxx += x * x, syy += y * y, sxy += x * y, sxz += x * d, syz += y * d, szz += d * d;
  }
  const double det = sxx * syy - sxy * sxy;
  if (sxx > 0 && syy > 0 && det > 1e-10 * sxx * syy) {
    out.a = (sxz * syy - syz * sxy) / det;
    out.b = (syz * sxx - sxz * sxy) / det;
  }
  double rss = 0;
  for (auto& p : s) {
    const double e = (p[2] - mz) - out.a * (p[0] - mx) - out.b * (p[1] - my);
    rss += e * e;
  }
  out.var = rss / n;
  return out;
}

cv::Mat plane(int rows, int cols, double p, double q, double r) {
  cv::Mat z(rows, cols, CV_64F);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) z.at<double>(y, x) = p * x + q * y + r;
  return z;
}

void punch_holes(cv::Mat& z, double share, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (int y = 0; y < z.rows; ++y)
    for (int x = 0; x < z.cols; ++x)
      if (u(rng) < share) z.at<double>(y, x) = (u(rng) < 0.5) ? 0.0 : 5.0;
}

}  // namespace

// Exact planes of any tilt keep their slopes and have no residual, holes or not.
TEST(PlaneFit, ExactPlanesKeepSlopesAndHaveNoResidual) {
  struct Case {
    const char* name;
    double p, q;
    double holes;
  } cases[] = {
      {"constant", 0, 0, 0},        {"tilted along rows", 0.75, 0, 0},
      {"tilted both ways", 1.5, -2.25, 0}, {"steep", 12.5, 7.25, 0},
      {"constant with holes", 0, 0, 0.25}, {"tilted with holes", 1.5, -2.25, 0.25},
      {"steep with holes", -12.5, 7.25, 0.4},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    cv::Mat z = plane(48, 64, t.p, t.q, 800);
    if (t.holes > 0) punch_holes(z, t.holes, 7);
    const auto fit = fit_local_planes(z, 1.0, 4);
    int checked = 0;
    for (int y = 0; y < z.rows; ++y)
      for (int x = 0; x < z.cols; ++x) {
        const Ref ref = reference(z, y, x, 4);
        if (ref.a == 0 && ref.b == 0 && (t.p != 0 || t.q != 0)) continue;  // degenerate window
        ++checked;
        ASSERT_NEAR(fit.a.at<double>(y, x), t.p, 1e-9) << y << "," << x;
        ASSERT_NEAR(fit.b.at<double>(y, x), t.q, 1e-9) << y << "," << x;
        ASSERT_NEAR(fit.var_depth.at<double>(y, x), 0.0, 1e-9) << y << "," << x;
      }
    EXPECT_GT(checked, z.rows * z.cols * 9 / 10);
  }
}

// On noisy depth with holes every pixel matches a direct least-squares fit of its window.
TEST(PlaneFit, MatchesDirectFitOnNoisyDepthWithHoles) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 2.0);
  for (int k : {1, 3, 6}) {
    SCOPED_TRACE(k);
    cv::Mat z = plane(23, 31, 0.8, -0.4, 700);
    for (int y = 0; y < z.rows; ++y)
      for (int x = 0; x < z.cols; ++x) z.at<double>(y, x) += std::round(noise(rng) * 10) / 10;
    punch_holes(z, 0.2, 11);
    z.at<double>(5, 5) = std::numeric_limits<double>::quiet_NaN();  // not a depth: missing
    const auto fit = fit_local_planes(z, 1.0, k);
    for (int y = 0; y < z.rows; ++y)
      for (int x = 0; x < z.cols; ++x) {
        const Ref ref = reference(z, y, x, k);
        ASSERT_NEAR(fit.a.at<double>(y, x), ref.a, 1e-7) << y << "," << x;
        ASSERT_NEAR(fit.b.at<double>(y, x), ref.b, 1e-7) << y << "," << x;
        ASSERT_NEAR(fit.var_depth.at<double>(y, x), ref.var, 1e-6) << y << "," << x;
      }
  }
}

// The residual never exceeds the plain variance of the window, and noise
// shows as residual: 2 mm of noise on a tilted plane gives about 4 mm^2.
TEST(PlaneFit, NoiseShowsAsResidualBoundedByPlainVariance) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 2.0);
  cv::Mat z = plane(60, 80, 1.0, 0.5, 900);
  for (int y = 0; y < z.rows; ++y)
    for (int x = 0; x < z.cols; ++x) z.at<double>(y, x) += noise(rng);
  const auto fit = fit_local_planes(z, 1.0, 7);
  double sum = 0;
  int n = 0;
  for (int y = 10; y < 50; ++y)
    for (int x = 10; x < 70; ++x) {
      sum += fit.var_depth.at<double>(y, x);
      ++n;
      ASSERT_GE(fit.var_depth.at<double>(y, x), 0.0);
    }
  EXPECT_NEAR(sum / n, 4.0, 0.6);
}

// Windows far larger than the image fold over it again and again, quickly.
TEST(PlaneFit, WindowsLargerThanTheImage) {
  cv::Mat z = plane(7, 9, 0, 0, 500);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> d(400, 600);
  for (int y = 0; y < z.rows; ++y)
    for (int x = 0; x < z.cols; ++x) z.at<double>(y, x) = d(rng);
  punch_holes(z, 0.2, 2);
  for (int k : {8, 29, 50}) {
    SCOPED_TRACE(k);
    const auto fit = fit_local_planes(z, 1.0, k);
    for (int y = 0; y < z.rows; ++y)
      for (int x = 0; x < z.cols; ++x) {
        const Ref ref = reference(z, y, x, k);
        ASSERT_NEAR(fit.a.at<double>(y, x), ref.a, 1e-7);
        ASSERT_NEAR(fit.var_depth.at<double>(y, x), ref.var, 1e-6);
      }
  }
  cv::Mat big = plane(480, 640, 0.5, 0.25, 600);
  const auto t0 = std::chrono::steady_clock::now();
  const auto fit = fit_local_planes(big, 1.0, 1e6);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  EXPECT_TRUE(std::isfinite(fit.a.at<double>(100, 100)));
  EXPECT_NEAR(fit.var_depth.at<double>(100, 100), 0.0, 1e-6);
}

// Degenerate windows: side 1, one row or column, no or one valid sample.
TEST(PlaneFit, DegenerateWindows) {
  cv::Mat z = plane(10, 12, 2, 3, 500);
  auto fit = fit_local_planes(z, 1.0, 0.9);  // int(0.9) = 0: side 1
  EXPECT_EQ(cv::countNonZero(fit.a), 0);
  EXPECT_EQ(cv::countNonZero(fit.b), 0);
  EXPECT_EQ(cv::countNonZero(fit.var_depth), 0);

  fit = fit_local_planes(plane(1, 12, 2, 0, 500), 1.0, 3);  // one row: no y spread
  EXPECT_EQ(cv::countNonZero(fit.a), 0);
  EXPECT_NEAR(fit.var_depth.at<double>(0, 6), 16.0, 1e-9);  // plain variance: 4 * (7^2 - 1) / 12

  cv::Mat holes = cv::Mat::zeros(20, 20, CV_64F);
  holes.at<double>(2, 2) = 700;  // one valid sample, far from the rest
  fit = fit_local_planes(holes, 1.0, 2);
  EXPECT_EQ(fit.var_depth.at<double>(2, 2), 0.0);  // one sample: flat, no slope
  EXPECT_EQ(fit.a.at<double>(2, 2), 0.0);
  EXPECT_TRUE(std::isinf(fit.var_depth.at<double>(15, 15)));  // no valid sample: unknown
  EXPECT_EQ(fit.a.at<double>(15, 15), 0.0);
  EXPECT_EQ(fit.b.at<double>(15, 15), 0.0);
}

// scale resizes the grid: results come back at the input size, slopes per working pixel.
TEST(PlaneFit, ScaleWorksOnTheResizedGrid) {
  EXPECT_EQ(search::working_size({101, 75}, 0.5), cv::Size(50, 37));
  EXPECT_EQ(search::working_size({101, 75}, 1.0), cv::Size(101, 75));
  const auto fit = fit_local_planes(plane(40, 60, 1.0, 0, 600), 0.5, 5);  // side 2*int(2.5)+1 = 5
  EXPECT_EQ(fit.a.size(), cv::Size(60, 40));
  EXPECT_NEAR(fit.a.at<double>(20, 30), 2.0, 1e-9);
  EXPECT_NEAR(fit.b.at<double>(20, 30), 0.0, 1e-9);
}

TEST(PlaneFit, RefusesWhatWouldCrashOrNeverEnd) {
  const cv::Mat z = plane(8, 8, 0, 0, 500);
  struct Case {
    double scale, radius;
    const char* key;
  } cases[] = {{0.01, 5, "scale"},   {0, 5, "scale"},      {-1, 5, "scale"},
               {NAN, 5, "scale"},    {1e5, 5, "scale"},    {1, -1, "nb_radius"},
               {1, NAN, "nb_radius"}, {1, 1e300, "nb_radius"},
               // a size beyond every integer type is told as it is
               {1e18, 5, "scale 1e+18 makes the depth crop too large (8000000000000000000 x 8000000000000000000)"}};
  for (const Case& c : cases) {
    try {
      fit_local_planes(z, c.scale, c.radius);
      ADD_FAILURE() << c.scale << " " << c.radius;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(fit_local_planes(cv::Mat(4, 4, CV_64FC3), 1, 1), std::invalid_argument);
}
