#include "platform/ombry/grip.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/geometry.h"

namespace zorvex::ombry {

namespace {

double sample(const cv::Mat& m, int r, int c) {
  switch (m.depth()) {
    case CV_8U: return m.at<std::uint8_t>(r, c);
    case CV_8S: return m.at<std::int8_t>(r, c);
    case CV_16U: return m.at<std::uint16_t>(r, c);
    case CV_16S: return m.at<std::int16_t>(r, c);
    case CV_32S: return m.at<std::int32_t>(r, c);
    case CV_32F: return m.at<float>(r, c);
    default: return m.at<double>(r, c);
  }
}

bool valid(double v) { return std::isfinite(v) && v > 0.0; }

// Valid samples of columns [c0, c1] (inclusive) of a one-channel patch,
// appended to `out`; returns how many samples the columns hold.
int valid_samples(const cv::Mat& m, int c0, int c1, std::vector<double>& out) {
  c0 = std::max(c0, 0);
  c1 = std::min(c1, m.cols - 1);
  if (c1 < c0) return 0;
  for (int r = 0; r < m.rows; ++r)
    for (int c = c0; c <= c1; ++c) {
      const double v = sample(m, r, c);
      if (valid(v)) out.push_back(v);
    }
  return m.rows * (c1 - c0 + 1);
}

// The smallest valid sample of columns [c0, c1], or 0 when there is none.
double nearest(const cv::Mat& m, int c0, int c1) {
  double best = 0.0;
  for (int r = 0; r < m.rows; ++r)
    for (int c = std::max(c0, 0); c <= std::min(c1, m.cols - 1); ++c) {
      const double v = sample(m, r, c);
      if (valid(v) && (best == 0.0 || v < best)) best = v;
    }
  return best;
}

// The median of the values (reordered in place); 0 for none.
double median(std::vector<double>& v) {
  if (v.empty()) return 0.0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), v.begin() + mid)) / 2.0;
  return m;
}

}  // namespace

Grip::Grip(GripCenter c, double a, cv::Mat rgb_patch, cv::Mat depth_patch, int m, double w_max,
           double deep_max)
    : im_center(c), angle(a), rgb(std::move(rgb_patch)), depth_im(std::move(depth_patch)), margin(m),
      grip_w_max(w_max), grip_deep_max(deep_max) {}

int Grip::width() const { return std::max(depth_im.cols - 2 * margin + 1, 0); }

double Grip::center_depth() const {
  if (depth_im.empty() || depth_im.channels() != 1) return 0.0;
  const int m = std::max(margin, 1);
  std::vector<double> gap;
  valid_samples(depth_im, m - 1, depth_im.cols - m, gap);
  return median(gap);
}

double band_prior(const cv::Mat& depth_im, int margin, double grip_deep_max) {
  if (depth_im.empty() || depth_im.channels() != 1 || margin < 2 || !(grip_deep_max > 0.0)) return 0.0;
  const int cols = depth_im.cols;
  const double zl = nearest(depth_im, 0, margin - 2);
  const double zr = nearest(depth_im, cols - margin + 1, cols - 1);
  if (zl == 0.0 || zr == 0.0) return 0.0;
  thread_local std::vector<double> gap;  // reused: the prior runs once per candidate
  gap.clear();
  const int total = valid_samples(depth_im, margin - 1, cols - margin, gap);
  if (gap.empty() || total == 0) return 0.0;
  const double zc = median(gap);
  const double free_depth = std::min(zl, zr) - zc;
  const double share = std::clamp(free_depth / grip_deep_max, 0.0, 1.0);
  double spread = 0.0;
  for (double z : gap) spread += std::fabs(z - zc);
  spread /= static_cast<double>(gap.size());
  return static_cast<double>(gap.size()) / total * share / (1.0 + spread / grip_deep_max);
}

double Grip::eval() const { return band_prior(depth_im, margin, grip_deep_max); }

// The bound leaves out the unevenness discount (a division by a number of at
// least 1) and puts the smallest gap sample in place of the gap's median,
// which is never below it; every step of the prior's arithmetic grows with
// these changes, so the bound holds to the last bit.
PriorBound::PriorBound(const cv::Mat& depth, int top, int bottom, int margin, double grip_deep_max)
    : rows_(bottom - top), margin_(margin), deep_max_(grip_deep_max) {
  zero_ = depth.empty() || depth.channels() != 1 || margin < 2 || !(grip_deep_max > 0.0) || rows_ <= 0;
  if (zero_) return;
  const int cols = depth.cols;
  constexpr double kNone = std::numeric_limits<double>::infinity();
  min_.assign(1, std::vector<double>(static_cast<size_t>(cols), kNone));
  count_.assign(static_cast<size_t>(cols) + 1, 0);
  std::vector<std::int64_t> per_col(static_cast<size_t>(cols), 0);
  std::vector<double>& m0 = min_[0];
  for (int r = top; r < bottom; ++r)
    for (int c = 0; c < cols; ++c) {
      const double v = sample(depth, r, c);
      if (!valid(v)) continue;
      ++per_col[static_cast<size_t>(c)];
      if (v < m0[static_cast<size_t>(c)]) m0[static_cast<size_t>(c)] = v;
    }
  for (int c = 0; c < cols; ++c)
    count_[static_cast<size_t>(c) + 1] = count_[static_cast<size_t>(c)] + per_col[static_cast<size_t>(c)];
  for (size_t k = 1; (size_t(1) << k) <= size_t(cols); ++k) {
    const std::vector<double>& prev = min_[k - 1];
    const size_t half = size_t(1) << (k - 1), n = size_t(cols) - (size_t(1) << k) + 1;
    std::vector<double> next(n);
    for (size_t c = 0; c < n; ++c) next[c] = std::min(prev[c], prev[c + half]);
    min_.push_back(std::move(next));
  }
}

double PriorBound::range_min(int c0, int c1) const {
  int k = 0;
  while ((2 << k) <= c1 - c0 + 1) ++k;
  const double v = std::min(min_[size_t(k)][size_t(c0)], min_[size_t(k)][size_t(c1 - (1 << k) + 1)]);
  return std::isinf(v) ? 0.0 : v;
}

double PriorBound::upper(int x_left, int x_right) const {
  if (zero_) return 0.0;
  const double zl = range_min(x_left - margin_ + 1, x_left - 1);
  const double zr = range_min(x_right + 1, x_right + margin_ - 1);
  if (zl == 0.0 || zr == 0.0) return 0.0;
  const std::int64_t n = count_[size_t(x_right) + 1] - count_[size_t(x_left)];
  const int total = rows_ * (x_right - x_left + 1);
  if (n == 0 || total == 0) return 0.0;
  const double zc_low = range_min(x_left, x_right);
  const double share = std::clamp((std::min(zl, zr) - zc_low) / deep_max_, 0.0, 1.0);
  return static_cast<double>(n) / total * share;
}

std::pair<std::array<double, 2>, std::array<double, 2>> Grip::getpts() const {
  const double h = width() / 2.0;
  const double c = cosdg(angle), s = sindg(angle);
  return {{im_center.x - h * c, im_center.y - h * s}, {im_center.x + h * c, im_center.y + h * s}};
}

}  // namespace zorvex::ombry
