#pragma once
// Array helpers of the frame library: gradients, value thinning, list and
// range partitions, grid cells of points, clipping, tiling, line and plane
// fits and surface normals; and MaskUtils::sparse_mask.
//
// The classes hold no state: `ArrayUtils().op(...)` is the usual call.
// Choices of this library (each also tested):
// - get_gradient(im, r, axis): g = im[p - r] - im[p + r] along the axis, the
//   index clamped to the image (replicated border), no division: positive
//   where the value falls as the index grows. Float32 result (float64 for a
//   float64 input). r < 1 or an axis other than 0/1 is refused.
// - sparsing_values(values, spacing): walks the values in order and keeps a
//   value when it is the first or lies at least `spacing` above the last kept
//   one (for ascending input: a subset, still ascending). Default spacing 2.
// - reduce_connected_redundancy(values, value): splits the values (in order)
//   into runs where neighbours differ by less than `value`, and keeps one
//   representative per run: its middle element (the lower middle for an even
//   run), so every result is one of the inputs.
// - get_list_partition(items, n): exactly n contiguous parts in order; the
//   first (size % n) parts hold one item more; parts may be empty.
// - get_range_partition(start, end, n): min(n, end - start) half-open pairs
//   (first, end), ascending, contiguous, covering [start, end), none empty;
//   an empty range gives no pair.
// - meshgrid_locs(pts, (px, py)): the cells split the points' bounding box
//   into px x py equal cells; the point on the far edge goes into the last
//   cell. Item 0 the cell column in [0, px), item 1 the cell row in [0, py).
// - truncate(v, vmin, vmax): clip into [vmin, vmax], element by element.
// - repmat(a, reps): the array is first given trailing axes of length 1 up to
//   reps.size(), then tiled (numpy.tile of the extended array), so an n x 2
//   array with (1, 1, m) gives n x 2 x m with [i, c, j] = a[i, c].
// - line3Dregress(X, Y, Z): the principal direction of the points (largest
//   eigenvector of their covariance), unit length, signed so that its first
//   non-zero component is positive; zeros for fewer than 2 distinct points.
// - line_regress(X, Y): least squares y = slope * x + intercept (slope 0,
//   intercept mean(Y) when all X are equal).
// - plane_regress(X, Y, Z): least squares z = a x + b y + c.
// - piecewise_linear_regress(X, Y): two lines y = s x + t joined at a break
//   x value, chosen among the data's x values to minimise the squared error;
//   item 0 = [break_x, s_left, t_left, s_right, t_right], item 1 = the sum of
//   squared residuals. Fewer than 4 points: one line for both sides, break at
//   the largest x; no point: item 0 empty, item 1 0.
// - get_mat_normals(depth): per pixel the unit normal (dz/dx, dz/dy, -1)/norm
//   (pointing to the camera; central differences inside, one-sided at the
//   border, 0 along an axis of length 1); item 1 the mean of the unit normals
//   (not renormalised); an empty region gives (0, 0, 0).
// - get_3points_normal(p0, p1, p2) with points (x, y, depth): the unit normal
//   of their plane, pointing to the camera (z <= 0); zeros when collinear.
// - MaskUtils::sparse_mask(mask, stride): keeps the mask's value at pixels
//   whose row and column are multiples of `stride`, 0 elsewhere (same shape
//   and type). stride < 1 is refused.
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zorvex::velcor {

// A small n-d array of reals, row-major (the last axis fastest).
struct NdArray {
  std::vector<std::int64_t> shape;
  std::vector<double> data;
  std::int64_t size() const;
};

struct LineFit {
  double slope = 0.0, intercept = 0.0;
};
struct PlaneFit {
  double a = 0.0, b = 0.0, c = 0.0;  // z = a x + b y + c
};
struct PiecewiseFit {
  std::vector<double> params;  // break_x, s_left, t_left, s_right, t_right
  double sse = 0.0;
};
struct MatNormals {
  cv::Mat normals;  // H x W, CV_64FC3 (x, y, z)
  cv::Vec3d mean;
};
struct CellIndices {
  std::vector<int> cols, rows;
};

class ArrayUtils {
 public:
  static constexpr std::int64_t kDefaultSpacing = 2;

  double truncate(double value, double vmin, double vmax) const;
  std::vector<double> truncate(const std::vector<double>& values, double vmin, double vmax) const;
  cv::Mat truncate(const cv::Mat& values, double vmin, double vmax) const;

  cv::Mat get_gradient(const cv::Mat& im, int r = 1, int axis = 1) const;

  std::vector<std::int64_t> sparsing_values(const std::vector<std::int64_t>& values,
                                            std::int64_t spacing = kDefaultSpacing) const;
  std::vector<std::int64_t> reduce_connected_redundancy(const std::vector<std::int64_t>& values,
                                                        std::int64_t value = 2) const;

  template <typename T>
  std::vector<std::vector<T>> get_list_partition(const std::vector<T>& items, int n) const {
    check_parts(n);
    std::vector<std::vector<T>> out(static_cast<size_t>(n));
    const size_t base = items.size() / n, extra = items.size() % n;
    size_t at = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const size_t len = base + (i < extra ? 1 : 0);
      out[i].assign(items.begin() + at, items.begin() + at + len);
      at += len;
    }
    return out;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> get_range_partition(std::int64_t start,
                                                                         std::int64_t end,
                                                                         int n) const;

  CellIndices meshgrid_locs(const std::vector<cv::Point2d>& pts, int px, int py) const;

  NdArray repmat(const NdArray& a, const std::vector<std::int64_t>& reps) const;

  cv::Vec3d line3Dregress(const std::vector<double>& X, const std::vector<double>& Y,
                          const std::vector<double>& Z) const;
  LineFit line_regress(const std::vector<double>& X, const std::vector<double>& Y) const;
  PlaneFit plane_regress(const std::vector<double>& X, const std::vector<double>& Y,
                         const std::vector<double>& Z) const;
  PiecewiseFit piecewise_linear_regress(const std::vector<double>& X,
                                        const std::vector<double>& Y) const;

  MatNormals get_mat_normals(const cv::Mat& depth) const;
  cv::Vec3d get_3points_normal(const std::array<cv::Vec3d, 3>& pts) const;

 private:
  static void check_parts(int n) {
    if (n < 1) throw std::invalid_argument("n must be at least 1");
  }
};

class MaskUtils {
 public:
  cv::Mat sparse_mask(const cv::Mat& mask, int stride) const;
};

}  // namespace zorvex::velcor
