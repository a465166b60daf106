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

// Why the bound holds to the last bit. Each column of the gap has more than
// half of its samples at or above its lower median, so more than half of the
// gap's samples lie at or above the smallest of those medians, and so does
// the gap's median; the free depth is at most the nearest plate sample minus
// that smallest median. The samples' absolute
// deviation from the gap's median is at least the sum of each column's
// deviation from its own median (the median minimises that sum), taken a
// little smaller than computed so that rounding cannot lift it. The prior's
// arithmetic only grows as the free depth grows and the deviation shrinks.
void PriorBound::RangeMin::build(std::vector<double> first) {
  const size_t n = first.size();
  levels.clear();
  levels.push_back(std::move(first));
  for (size_t k = 1; (size_t(1) << k) <= n; ++k) {
    const std::vector<double>& prev = levels[k - 1];
    const size_t half = size_t(1) << (k - 1);
    std::vector<double> next(n - (size_t(1) << k) + 1);
    for (size_t c = 0; c < next.size(); ++c) next[c] = std::min(prev[c], prev[c + half]);
    levels.push_back(std::move(next));
  }
}

double PriorBound::RangeMin::operator()(int c0, int c1) const {
  int k = 0;
  while ((2 << k) <= c1 - c0 + 1) ++k;
  const double v = std::min(levels[size_t(k)][size_t(c0)], levels[size_t(k)][size_t(c1 - (1 << k) + 1)]);
  return std::isinf(v) ? 0.0 : v;
}

PriorBound::PriorBound(const cv::Mat& depth, int top, int bottom, int margin, double grip_deep_max)
    : rows_(bottom - top), margin_(margin), deep_max_(grip_deep_max) {
  zero_ = depth.empty() || depth.channels() != 1 || margin < 2 || !(grip_deep_max > 0.0) || rows_ <= 0;
  if (zero_) return;
  const size_t cols = size_t(depth.cols);
  constexpr double kNone = std::numeric_limits<double>::infinity();
  std::vector<double> nearest(cols, kNone), lower_median(cols, kNone);
  count_.assign(cols + 1, 0);
  spread_.assign(cols + 1, 0.0);
  std::vector<double> column;
  for (size_t c = 0; c < cols; ++c) {
    column.clear();
    for (int r = top; r < bottom; ++r) {
      const double v = sample(depth, r, int(c));
      if (valid(v)) column.push_back(v);
    }
    double dev = 0.0;
    if (!column.empty()) {
      std::sort(column.begin(), column.end());
      nearest[c] = column.front();
      lower_median[c] = column[(column.size() - 1) / 2];
      for (double v : column) dev += std::fabs(v - lower_median[c]);
    }
    count_[c + 1] = count_[c] + std::int64_t(column.size());
    spread_[c + 1] = spread_[c] + dev;
  }
  nearest_.build(std::move(nearest));
  median_.build(std::move(lower_median));
}

double PriorBound::upper(int x_left, int x_right) const {
  if (zero_) return 0.0;
  const double zl = nearest_(x_left - margin_ + 1, x_left - 1);
  const double zr = nearest_(x_right + 1, x_right + margin_ - 1);
  if (zl == 0.0 || zr == 0.0) return 0.0;
  const std::int64_t n = count_[size_t(x_right) + 1] - count_[size_t(x_left)];
  const int total = rows_ * (x_right - x_left + 1);
  if (n == 0 || total == 0) return 0.0;
  const double share = std::clamp((std::min(zl, zr) - median_(x_left, x_right)) / deep_max_, 0.0, 1.0);
  if (share == 0.0) return 0.0;
  const double dev = (spread_[size_t(x_right) + 1] - spread_[size_t(x_left)]) * (1.0 - 1e-6) -
                     1e-9 * spread_.back();
  const double spread = std::max(dev, 0.0) / static_cast<double>(n);
  return static_cast<double>(n) / total * share / (1.0 + spread / deep_max_);
}

std::pair<std::array<double, 2>, std::array<double, 2>> Grip::getpts() const {
  const double h = width() / 2.0;
  const double c = cosdg(angle), s = sindg(angle);
  return {{im_center.x - h * c, im_center.y - h * s}, {im_center.x + h * c, im_center.y + h * s}};
}

}  // namespace zorvex::ombry
