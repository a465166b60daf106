/*
 * Const numeric helpers that keep no state between calls, grouped as clipping, an r-step
 * difference gradient, thinning of integer positions, range partitions and grid cells, NdArray
 * tiling, least-squares fits, surface normals and strided mask sampling. They mostly stand alone.
 * piecewise_linear_regress fits each candidate piece with line_regress, and repmat checks and
 * sizes its arrays through NdArray::size. Bad arguments throw std::invalid_argument instead of
 * returning a partial result.
 */
#include "platform/velcor/array_utils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <cstring>

namespace zorvex::velcor {

// Product of the shape's lengths, so an empty shape counts as one element. A product too large for
// 64 bits throws instead of wrapping to a wrong size.
std::int64_t NdArray::size() const {
  std::int64_t n = 1;
  for (auto s : shape)
    if (__builtin_mul_overflow(n, s, &n)) throw std::invalid_argument("the array would be too large");
  return n;
}

// ---- clipping ------------------------------------------------------------------

double ArrayUtils::truncate(double value, double vmin, double vmax) const {
  // A NaN fails both comparisons and comes back unchanged.
  if (value < vmin) return vmin;
  if (value > vmax) return vmax;
  return value;
}

std::vector<double> ArrayUtils::truncate(const std::vector<double>& values, double vmin,
                                         double vmax) const {
  std::vector<double> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = truncate(values[i], vmin, vmax);
  return out;
}

// Clipping is done in double, then converted back to the input's depth. For integer types that
// conversion rounds and saturates, so a fractional bound on a CV_8U input is rounded.
cv::Mat ArrayUtils::truncate(const cv::Mat& values, double vmin, double vmax) const {
  cv::Mat d, out;
  values.convertTo(d, CV_64F);
  d.forEach<double>([&](double& v, const int*) { v = truncate(v, vmin, vmax); });
  d.convertTo(out, values.depth());
  return out;
}

// ---- gradient --------------------------------------------------------------------

cv::Mat ArrayUtils::get_gradient(const cv::Mat& im, int r, int axis) const {
  // Each output is the value r steps back minus the value r steps forward along the axis: along a
  // row for axis 1, down a column for axis 0. Indices are clamped to the ends. Example: row
  // [1,2,4,7] with r = 1 gives [-1,-3,-5,-3]. Double input gives double output, any other type
  // float.
  if (r < 1) throw std::invalid_argument("r must be at least 1");
  if (axis != 0 && axis != 1) throw std::invalid_argument("axis must be 0 or 1");
  if (im.channels() != 1) throw std::invalid_argument("get_gradient needs a one-channel array");
  const int out_depth = im.depth() == CV_64F ? CV_64F : CV_32F;
  if (im.empty()) return cv::Mat(im.rows, im.cols, out_depth);
  // Past the far edge every index is the edge itself: a larger reach changes
  // nothing and must not overflow the index sums below.
  r = std::min(r, std::max(im.rows, im.cols));
  // Read in place when the input already has the output's type.
  cv::Mat src = im;
  if (im.depth() != out_depth) im.convertTo(src, out_depth);
  cv::Mat out(im.rows, im.cols, out_depth);
  const int rows = im.rows, cols = im.cols;
  auto run = [&](auto tag) {
    using T = decltype(tag);
    for (int y = 0; y < rows; ++y) {
      T* o = out.ptr<T>(y);
      if (axis == 1) {
        const T* s = src.ptr<T>(y);
        // Clamped indices only near the two ends; the middle runs without them.
        const int lo = std::min(r, cols), hi = std::max(lo, cols - r);
        for (int x = 0; x < lo; ++x) o[x] = s[std::max(x - r, 0)] - s[std::min(x + r, cols - 1)];
        for (int x = lo; x < hi; ++x) o[x] = s[x - r] - s[x + r];
        for (int x = hi; x < cols; ++x) o[x] = s[std::max(x - r, 0)] - s[std::min(x + r, cols - 1)];
      } else {
        // Both rows are picked once per output row, so the column loop needs no clamping.
        const T* a = src.ptr<T>(std::max(y - r, 0));
        const T* b = src.ptr<T>(std::min(y + r, rows - 1));
        for (int x = 0; x < cols; ++x) o[x] = a[x] - b[x];
      }
    }
  };
  if (out_depth == CV_64F)
    run(double{});
  else
    run(float{});
  return out;
}

// ---- thinning -------------------------------------------------------------------------

std::vector<std::int64_t> ArrayUtils::sparsing_values(const std::vector<std::int64_t>& values,
                                                      std::int64_t spacing) const {
  // Keeps a value only when it lies at least spacing above the last kept one, which suits
  // ascending input. A value below the last kept one is dropped. Example: [0,1,3,4,7] with spacing
  // 3 gives [0,3,7].
  if (spacing < 1) throw std::invalid_argument("dy must be at least 1");
  std::vector<std::int64_t> out;
  // v - back >= spacing, compared without overflowing 64 bits.
  const auto far_enough = [spacing](std::int64_t v, std::int64_t back) {
    if (v < back) return false;
    return static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(back) >=
           static_cast<std::uint64_t>(spacing);
  };
  for (auto v : values)
    if (out.empty() || far_enough(v, out.back())) out.push_back(v);
  return out;
}

namespace {
// |a - b| without overflowing 64 bits.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}
}  // namespace

// Cuts the values into runs whose neighbours differ by less than value, then emits one element per
// run: the middle one, or the lower middle for an even run. Example: [1,2,3,10,11] with value 2
// gives runs [1,2,3] and [10,11], so the result is [2,10]. Empty input gives an empty result.
std::vector<std::int64_t> ArrayUtils::reduce_connected_redundancy(
    const std::vector<std::int64_t>& values, std::int64_t value) const {
  if (value < 1) throw std::invalid_argument("value must be at least 1");
  std::vector<std::int64_t> out;
  size_t start = 0;
  for (size_t i = 1; i <= values.size(); ++i) {
    // i == values.size() closes the last run, so it is emitted too.
    const bool split = i == values.size() || distance(values[i], values[i - 1]) >= static_cast<std::uint64_t>(value);
    if (split && i > start) {
      out.push_back(values[start + (i - start - 1) / 2]);
      start = i;
    }
  }
  return out;
}

// ---- partitions ---------------------------------------------------------------------------

std::vector<std::pair<std::int64_t, std::int64_t>> ArrayUtils::get_range_partition(
    std::int64_t start, std::int64_t end, int n) const {
  check_parts(n);
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (end <= start) return out;
  // The length is taken in unsigned arithmetic. A span longer than the int64 maximum cannot be
  // stored in total, so it throws.
  if (static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start) >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw std::invalid_argument("the range " + std::to_string(start) + ".." + std::to_string(end) +
                                " is too long");
  const std::int64_t total = end - start;
  const std::int64_t parts = std::min<std::int64_t>(n, total);
  // The first extra pieces get one more element. Example: 0..10 with n = 3 gives [0,4), [4,7),
  // [7,10). A range shorter than n gives one-element pieces: 0..2 with n = 5 gives [0,1), [1,2).
  const std::int64_t base = total / parts, extra = total % parts;
  std::int64_t at = start;
  for (std::int64_t i = 0; i < parts; ++i) {
    const std::int64_t len = base + (i < extra ? 1 : 0);
    out.emplace_back(at, at + len);
    at += len;
  }
  return out;
}

// Splits the points' bounding box into px equal columns and py equal rows and returns each point's
// cell. Example: x values 0, 5, 10 with px = 2 give f = 0, 1, 2, so cells 0, 1 and 1; the maximum
// lands in the last cell. When every point has the same x (or y), all points go to cell 0 on that
// axis.
CellIndices ArrayUtils::meshgrid_locs(const std::vector<cv::Point2d>& pts, int px, int py) const {
  if (px < 1 || py < 1) throw std::invalid_argument("partitions must be at least 1");
  CellIndices out;
  if (pts.empty()) return out;
  for (const auto& p : pts)
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
      throw std::invalid_argument("meshgrid_locs: the points must be finite");
  double x0 = pts[0].x, x1 = x0, y0 = pts[0].y, y1 = y0;
  for (const auto& p : pts) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  auto cell = [](double v, double lo, double hi, int n) {
    if (!(hi > lo)) return 0;
    const double f = (v - lo) / (hi - lo) * n;
    // Clamped before the conversion (a span too wide for a double gives NaN).
    if (!(f > 0.0)) return 0;
    if (f >= n) return n - 1;
    return static_cast<int>(std::floor(f));
  };
  out.cols.reserve(pts.size());
  out.rows.reserve(pts.size());
  for (const auto& p : pts) {
    out.cols.push_back(cell(p.x, x0, x1, px));
    out.rows.push_back(cell(p.y, y0, y1, py));
  }
  return out;
}

// ---- tiling -----------------------------------------------------------------------------

NdArray ArrayUtils::repmat(const NdArray& a, const std::vector<std::int64_t>& reps) const {
  // The flat data must hold exactly the product of the shape's lengths, or the source index below
  // would run past it.
  if (static_cast<std::int64_t>(a.data.size()) != a.size())
    throw std::invalid_argument("repmat: data does not match the shape");
  for (auto r : reps)
    if (r < 0) throw std::invalid_argument("repmat: repetitions must not be negative");
  const size_t nd = std::max(a.shape.size(), reps.size());
  std::vector<std::int64_t> in_shape = a.shape, rep = reps;
  in_shape.resize(nd, 1);  // trailing axes of length 1
  rep.insert(rep.begin(), nd - rep.size(), 1);  // leading repetitions of 1
  NdArray out;
  out.shape.resize(nd);
  for (size_t i = 0; i < nd; ++i)
    if (__builtin_mul_overflow(in_shape[i], rep[i], &out.shape[i]))
      throw std::invalid_argument("repmat: the result would be too large");
  out.data.resize(static_cast<size_t>(out.size()));
  std::vector<std::int64_t> idx(nd, 0);
  // idx is the output's multi-index, advanced odometer-style from the last axis. The source
  // position is each coordinate modulo the input length, combined row-major. Example: shape {2},
  // reps {3} gives shape {6} and data a0 a1 a0 a1 a0 a1. A zero repetition gives no data at all.
  for (size_t flat = 0; flat < out.data.size(); ++flat) {
    std::int64_t src = 0;
    for (size_t k = 0; k < nd; ++k) src = src * in_shape[k] + idx[k] % in_shape[k];
    out.data[flat] = a.data[static_cast<size_t>(src)];
    for (size_t k = nd; k-- > 0;) {
      if (++idx[k] < out.shape[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

// ---- fits -----------------------------------------------------------------------------------

namespace {
// A third length of SIZE_MAX means there is no third array to compare.
void check_same(size_t a, size_t b, size_t c = SIZE_MAX) {
  if (a != b || (c != SIZE_MAX && c != a))
    throw std::invalid_argument("the coordinate arrays must have the same length");
}
}  // namespace

// The fitted line's direction is the eigenvector of the largest eigenvalue of the points' scatter
// matrix. Fewer than two points, or points that all coincide, give the zero vector.
cv::Vec3d ArrayUtils::line3Dregress(const std::vector<double>& X, const std::vector<double>& Y,
                                    const std::vector<double>& Z) const {
  check_same(X.size(), Y.size(), Z.size());
  const size_t n = X.size();
  if (n < 2) return {0, 0, 0};
  double m[3] = {0, 0, 0};
  for (size_t i = 0; i < n; ++i) {
    m[0] += X[i];
    m[1] += Y[i];
    m[2] += Z[i];
  }
  for (double& v : m) v /= n;
  cv::Matx33d cov = cv::Matx33d::zeros();
  for (size_t i = 0; i < n; ++i) {
    const double d[3] = {X[i] - m[0], Y[i] - m[1], Z[i] - m[2]};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) cov(a, b) += d[a] * d[b];
  }
  cv::Mat evals, evecs;
  cv::eigen(cv::Mat(cov), evals, evecs);  // descending eigenvalues, vectors in rows
  if (evals.at<double>(0) <= 0.0) return {0, 0, 0};
  cv::Vec3d v(evecs.at<double>(0, 0), evecs.at<double>(0, 1), evecs.at<double>(0, 2));
  v /= cv::norm(v);
  // The first component that is clearly non-zero is made positive, so a line gives the same
  // direction whichever way it is traced. Example: points along (0,-1,0) give (0,1,0).
  for (int k = 0; k < 3; ++k) {
    if (std::abs(v[k]) > 1e-12) {
      if (v[k] < 0) v = -v;
      break;
    }
  }
  return v;
}

// Ordinary least squares of y on x. Example: X {0,1,2}, Y {1,3,5} gives mx 1, my 3, sxx 2, sxy 4,
// so slope 2 and intercept 1.
LineFit ArrayUtils::line_regress(const std::vector<double>& X, const std::vector<double>& Y) const {
  check_same(X.size(), Y.size());
  LineFit f;
  const size_t n = X.size();
  if (n == 0) return f;
  const double mx = std::accumulate(X.begin(), X.end(), 0.0) / n;
  const double my = std::accumulate(Y.begin(), Y.end(), 0.0) / n;
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    sxx += (X[i] - mx) * (X[i] - mx);
    sxy += (X[i] - mx) * (Y[i] - my);
  }
  // When all x are equal, sxx is 0, the slope is set to 0 and the intercept becomes the mean of y.
  f.slope = sxx > 0 ? sxy / sxx : 0.0;
  f.intercept = my - f.slope * mx;
  return f;
}

// Least-squares plane z = a x + b y + c through the points. Example: points lying on z = 2x + 3y +
// 1 give a = 2, b = 3, c = 1. With no points the default PlaneFit is returned.
PlaneFit ArrayUtils::plane_regress(const std::vector<double>& X, const std::vector<double>& Y,
                                   const std::vector<double>& Z) const {
  check_same(X.size(), Y.size(), Z.size());
  PlaneFit f;
  const int n = static_cast<int>(X.size());
  if (n == 0) return f;
  // The decomposition does not settle on values that are no numbers.
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(X[i]) || !std::isfinite(Y[i]) || !std::isfinite(Z[i]))
      throw std::invalid_argument("plane_regress: the coordinates must be finite numbers");
  cv::Mat A(n, 3, CV_64F), b(n, 1, CV_64F), sol;
  for (int i = 0; i < n; ++i) {
    A.at<double>(i, 0) = X[i];
    A.at<double>(i, 1) = Y[i];
    A.at<double>(i, 2) = 1.0;
    b.at<double>(i) = Z[i];
  }
  cv::solve(A, b, sol, cv::DECOMP_SVD);  // least squares, minimum norm when degenerate
  f.a = sol.at<double>(0);
  f.b = sol.at<double>(1);
  f.c = sol.at<double>(2);
  return f;
}

// params holds the break x, then the left slope and intercept, then the right slope and intercept.
// The break x is the largest x of the left piece. The stable sort keeps input order among equal x.
PiecewiseFit ArrayUtils::piecewise_linear_regress(const std::vector<double>& X,
                                                  const std::vector<double>& Y) const {
  check_same(X.size(), Y.size());
  PiecewiseFit out;
  const size_t n = X.size();
  if (n == 0) return out;
  auto sse_of = [&](const LineFit& f, const std::vector<size_t>& idx) {
    double s = 0;
    for (size_t i : idx) {
      const double r = Y[i] - (f.slope * X[i] + f.intercept);
      s += r * r;
    }
    return s;
  };
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return X[a] < X[b]; });
  auto fit = [&](const std::vector<size_t>& idx) {
    std::vector<double> xs, ys;
    for (size_t i : idx) {
      xs.push_back(X[i]);
      ys.push_back(Y[i]);
    }
    return line_regress(xs, ys);
  };
  if (n < 4) {
    const LineFit f = fit(order);
    out.params = {X[order.back()], f.slope, f.intercept, f.slope, f.intercept};
    out.sse = sse_of(f, order);
    return out;
  }
  double best = std::numeric_limits<double>::infinity();
  // Left piece: the points with x <= break (at least 2); right piece: the rest (at least 2).
  for (size_t k = 2; k + 2 <= n; ++k) {
    if (X[order[k - 1]] == X[order[k]]) continue;  // a break between equal x is not a break
    const std::vector<size_t> left(order.begin(), order.begin() + k);
    const std::vector<size_t> right(order.begin() + k, order.end());
    const LineFit fl = fit(left), fr = fit(right);
    const double s = sse_of(fl, left) + sse_of(fr, right);
    // Strict less keeps the earliest split when two are equally good. Example: X 0..5, Y
    // {0,1,2,2,2,2} fits exactly at k = 2 and at k = 3, and the break is reported at x = 1. A NaN
    // total never wins, so all-NaN sums also reach the one-line fallback.
    if (s < best) {
      best = s;
      out.params = {X[order[k - 1]], fl.slope, fl.intercept, fr.slope, fr.intercept};
      out.sse = s;
    }
  }
  if (out.params.empty()) {  // every split fell between equal x values
    const LineFit f = fit(order);
    out.params = {X[order.back()], f.slope, f.intercept, f.slope, f.intercept};
    out.sse = sse_of(f, order);
  }
  return out;
}

// ---- normals ----------------------------------------------------------------------------------

MatNormals ArrayUtils::get_mat_normals(const cv::Mat& depth) const {
  // Per pixel normal (dz/dx, dz/dy, -1), scaled to unit length. The slopes are central differences
  // inside the image and one-sided differences over a span of 1 at the edges. Example: depth
  // rising by 2 per column gives (2,0,-1)/sqrt(5). For finite depth the third component is
  // negative. mean is the plain average of the unit normals, not rescaled to unit length.
  if (depth.channels() != 1) throw std::invalid_argument("get_mat_normals needs a one-channel array");
  MatNormals out;
  out.mean = {0, 0, 0};
  out.normals = cv::Mat(depth.rows, depth.cols, CV_64FC3);
  if (depth.empty()) return out;
  cv::Mat d;
  depth.convertTo(d, CV_64F);
  const int rows = d.rows, cols = d.cols;
  auto diff = [](const double* lo, const double* hi, double span) { return (*hi - *lo) / span; };
  cv::Vec3d sum(0, 0, 0);
  for (int y = 0; y < rows; ++y) {
    const double* row = d.ptr<double>(y);
    const double* up = d.ptr<double>(std::max(y - 1, 0));
    const double* down = d.ptr<double>(std::min(y + 1, rows - 1));
    // The row span is 2 inside the image and 1 on the edge rows. It is 0 for a single row, where
    // dz/dy is taken as 0.
    const double yspan = std::min(y + 1, rows - 1) - std::max(y - 1, 0);
    cv::Vec3d* o = out.normals.ptr<cv::Vec3d>(y);
    for (int x = 0; x < cols; ++x) {
      const int xl = std::max(x - 1, 0), xr = std::min(x + 1, cols - 1);
      const double dzdx = xr > xl ? diff(row + xl, row + xr, xr - xl) : 0.0;
      const double dzdy = yspan > 0 ? diff(up + x, down + x, yspan) : 0.0;
      cv::Vec3d n(dzdx, dzdy, -1.0);
      n /= cv::norm(n);
      o[x] = n;
      sum += n;
    }
  }
  out.mean = sum / double(rows * cols);
  return out;
}

// Unit normal of the plane through the three points, turned so its z is not positive, the
// orientation get_mat_normals uses. Example: (0,0,0), (1,0,0), (0,1,0) give (0,0,-1). Collinear or
// coincident points give the zero vector.
cv::Vec3d ArrayUtils::get_3points_normal(const std::array<cv::Vec3d, 3>& pts) const {
  const cv::Vec3d n = (pts[1] - pts[0]).cross(pts[2] - pts[0]);
  const double len = cv::norm(n);
  if (!(len > 1e-12)) return {0, 0, 0};
  cv::Vec3d u = n / len;
  if (u[2] > 0) u = -u;
  return u;
}

// ---- masks ---------------------------------------------------------------------------------

cv::Mat MaskUtils::sparse_mask(const cv::Mat& mask, int stride) const {
  // Keeps the element at every stride-th row and column and zeroes the rest, with the same size
  // and type as the input. Elements are copied as whole byte blocks of elemSize, so any depth and
  // channel count works. Example: stride 2 on a 4x4 mask keeps (0,0), (0,2), (2,0) and (2,2).
  if (stride < 1) throw std::invalid_argument("stride must be at least 1");
  cv::Mat out = cv::Mat::zeros(mask.size(), mask.type());
  const size_t es = mask.elemSize();
  for (int y = 0; y < mask.rows; y += stride) {
    const uchar* s = mask.ptr<uchar>(y);
    uchar* o = out.ptr<uchar>(y);
    for (int x = 0; x < mask.cols; x += stride) std::memcpy(o + x * es, s + x * es, es);
  }
  return out;
}

}  // namespace zorvex::velcor
