/*
 * Scores each grip candidate by how close its centre lies to a reference point, and cuts the score
 * when any of its plate points has foreground within a square around it. Ranks the candidates best
 * first. One integral image of the foreground serves every probe, so the `touches` lambda tests
 * any square in four lookups. `removes` and `order` are built after all scores are known.
 */
#include "search/pose_choice.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace zorvex::search {

Ranking rank_by_centre_and_contact(const std::vector<std::array<double, 2>>& centers,
                                   const std::vector<std::vector<PointD>>& plates,
                                   const cv::Mat& fg_mask, PointD reference, std::int64_t radius) {
  using Int = std::int64_t;
  const size_t n = centers.size();
  if (plates.size() != n)
    throw std::invalid_argument("grip_plats must hold the plate points of every grip pose");
  if (!fg_mask.empty() && (fg_mask.dims != 2 || fg_mask.channels() != 1))
    throw std::invalid_argument("fg_mask must be a 2-D array");

  // Foreground pixels counted over any square in constant time (an empty
  // foreground has no pixel to touch).
  const Int rows = fg_mask.empty() ? 0 : fg_mask.rows, cols = fg_mask.empty() ? 0 : fg_mask.cols;
  cv::Mat sums;
  // `(fg_mask != 0)` is 0 or 255, so dividing by 255 makes each object pixel count 1. `sums` is
  // (rows+1) x (cols+1).
  if (rows > 0 && cols > 0) cv::integral((fg_mask != 0) / 255, sums, CV_32S);
  // Clamping keeps `r ± reach` from overflowing. With radius 10^18 on a 100 x 200 mask, reach is
  // 300, which still spans every row and column once clipped.
  const Int reach = std::min<Int>(radius, rows + cols);  // a larger square covers no more of the mask
  const auto touches = [&](const PointD& p) {
    if (radius < 0 || rows == 0 || cols == 0) return false;
    if (p.row != std::floor(p.row) || p.col != std::floor(p.col)) return false;  // between pixels
    // Bounds the magnitude so the cast to int64 is defined and `r ± reach` stays in range.
    if (std::abs(p.row) > 4e18 || std::abs(p.col) > 4e18) return false;
    const Int r = static_cast<Int>(p.row), c = static_cast<Int>(p.col);
    const Int r0 = std::max<Int>(r - reach, 0), r1 = std::min<Int>(r + reach, rows - 1);
    const Int c0 = std::max<Int>(c - reach, 0), c1 = std::min<Int>(c + reach, cols - 1);
    // A point whose square lies wholly off the mask probes no pixel.
    if (r0 > r1 || c0 > c1) return false;
    const auto at = [&](Int y, Int x) { return sums.at<int>(static_cast<int>(y), static_cast<int>(x)); };
    // Inclusive rectangle sum. For p = (5, 5) and reach 2, rows and columns 3..7 are covered, and
    // the lookups are at (8,8), (3,8), (8,3) and (3,3).
    return at(r1 + 1, c1 + 1) - at(r0, c1 + 1) - at(r1 + 1, c0) + at(r0, c0) > 0;
  };

  Ranking out;
  out.scores.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // Centres are (x, y), so index 1 is the row.
    const double dr = centers[i][1] - reference.row, dc = centers[i][0] - reference.col;
    // For d = 3 the score is 0.25; a touching candidate then gets 0.00025.
    double s = 1.0 / (1.0 + std::sqrt(dr * dr + dc * dc));
    // `removes` stays ascending because i only grows, and a candidate enters it at most once.
    if (std::any_of(plates[i].begin(), plates[i].end(), touches)) {
      out.removes.push_back(static_cast<Int>(i));
      s *= 0.001;
    }
    out.scores[i] = s;
  }
  // Ascending and stable (a score that is no number lowest), then reversed.
  out.order.resize(n);
  std::iota(out.order.begin(), out.order.end(), 0);
  // The sort is stable, and a NaN sorts below every number. For scores [0.5, 0.5, NaN] the
  // ascending order is [2, 0, 1], and the reversal gives [1, 0, 2].
  std::stable_sort(out.order.begin(), out.order.end(), [&](Int a, Int b) {
    const double pa = out.scores[a], pb = out.scores[b];
    if (std::isnan(pa) || std::isnan(pb)) return std::isnan(pa) && !std::isnan(pb);
    return pa < pb;
  });
  std::reverse(out.order.begin(), out.order.end());
  return out;
}

}  // namespace zorvex::search
