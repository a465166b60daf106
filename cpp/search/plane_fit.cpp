#include "search/plane_fit.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/pyformat.h"

namespace zorvex::search {

namespace {

using Int = std::int64_t;

// Index i of a reflect-101 border over n >= 2 samples (period 2(n-1)).
inline Int reflect(Int i, Int n) {
  const Int p = 2 * (n - 1);
  Int m = i % p;
  if (m < 0) m += p;
  return m < n ? m : p - m;
}

// Window sums along one axis. `line(i)` gives a pointer to element i of the
// axis (a block of `width` doubles); `out(i)` where the sum centred on i goes.
// The first window is the whole periods it covers plus the rest; the others
// slide by one sample, so the cost does not depend on k. `acc` holds `width`
// doubles of scratch. A fixed width (Width > 0) lets the compiler unroll.
struct Nothing {
  void operator()(Int) const {}
};
template <size_t Width, class In, class Out, class Done = Nothing>
void sums_along(Int n, Int k, size_t width, double* acc, In line, Out out, Done done = {}) {
  if (Width > 0) width = Width;
  if (n == 1) {
    const double* v = line(0);
    double* o = out(0);
    const double s = static_cast<double>(2 * k + 1);
    for (size_t j = 0; j < width; ++j) o[j] = s * v[j];
    done(0);
    return;
  }
  const Int p = 2 * (n - 1);
  const Int side = 2 * k + 1;
  const Int whole = side / p, rest = side % p;
  for (size_t j = 0; j < width; ++j) acc[j] = 0.0;
  if (whole > 0) {
    // One period: every sample twice, the two ends once.
    for (Int i = 0; i < n; ++i) {
      const double* v = line(i);
      const double f = static_cast<double>(whole) * ((i == 0 || i == n - 1) ? 1.0 : 2.0);
      for (size_t j = 0; j < width; ++j) acc[j] += f * v[j];
    }
  }
  const Int first = -k;  // the window of centre 0 starts here
  for (Int t = 0; t < rest; ++t) {
    const double* v = line(reflect(first + t, n));
    for (size_t j = 0; j < width; ++j) acc[j] += v[j];
  }
  // The samples entering and leaving the window, as places in the period
  // (stepped along without a division per step).
  const auto place = [p](Int i) {
    const Int m = i % p;
    return m < 0 ? m + p : m;
  };
  Int in = place(k + 1), out_at = place(-k);
  // With a fixed handful of channels the running sums stay in registers.
  double local[Width > 0 ? Width : 1];
  double* a = acc;
  if constexpr (Width > 0) {
    for (size_t j = 0; j < Width; ++j) local[j] = acc[j];
    a = local;
  }
  for (Int c = 0; c < n; ++c) {
    double* o = out(c);
    if (o != a)
      for (size_t j = 0; j < width; ++j) o[j] = a[j];
    done(c);
    if (c + 1 == n) break;
    const double* add = line(in < n ? in : p - in);
    const double* sub = line(out_at < n ? out_at : p - out_at);
    for (size_t j = 0; j < width; ++j) a[j] += add[j] - sub[j];
    if (++in == p) in = 0;
    if (++out_at == p) out_at = 0;
  }
}

enum Ch { W, X, Y, Z, XX, YY, XY, XZ, YZ, ZZ, kChannels };

}  // namespace

namespace {
// A whole number held in a double, written out in full (it may lie far
// beyond any integer type).
std::string whole_text(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}
}  // namespace

cv::Size working_size(cv::Size input, double scale) {
  if (!std::isfinite(scale)) throw std::invalid_argument("scale must be a finite number");
  if (scale == 1.0) return input;
  const double w = std::trunc(scale * input.width), h = std::trunc(scale * input.height);
  if (!(w >= 1 && h >= 1))
    throw std::invalid_argument("scale " + py_repr(scale) + " leaves no pixel of the depth crop");
  // (checked in double: the size need not fit any integer type)
  if (!std::isfinite(w * h) || w * h > static_cast<double>(kMaxWorkingPixels))
    throw std::invalid_argument("scale " + py_repr(scale) + " makes the depth crop too large (" +
                                whole_text(w) + " x " + whole_text(h) + ")");
  return cv::Size(static_cast<int>(w), static_cast<int>(h));
}

Int window_half_side(double nb_radius, double scale) {
  const double v = std::trunc(nb_radius * scale);
  if (!std::isfinite(v)) throw std::invalid_argument("nb_radius * scale must be a finite number");
  if (v < 0) throw std::invalid_argument("nb_radius * scale must be above -1 (a window of at least one pixel)");
  if (v > static_cast<double>(kMaxHalfSide)) throw std::invalid_argument("nb_radius is too large");
  return static_cast<Int>(v);
}

PlaneFit fit_local_planes(const cv::Mat& depth, double scale, double nb_radius, cv::Mat* working) {
  if (depth.dims != 2 || depth.channels() != 1)
    throw std::invalid_argument("the depth crop must be a 2-D array of one channel");
  if (depth.empty()) throw std::invalid_argument("the depth crop has no pixel");
  const cv::Size in_size = depth.size();
  const cv::Size work_size = working_size(in_size, scale);
  const Int k = window_half_side(nb_radius, scale);

  cv::Mat work = depth;
  if (scale != 1.0) cv::resize(depth, work, work_size, 0, 0, cv::INTER_NEAREST);
  if (working) *working = work;
  cv::Mat z64 = work;
  if (work.depth() != CV_64F) work.convertTo(z64, CV_64F);

  const int rows = z64.rows, cols = z64.cols;
  const auto valid = [](double z) { return std::isfinite(z) && z >= 10.0; };
  // Coordinates and depth are taken about whole-number origins near the
  // middle: whole-number data keeps every window sum exact, and the sums stay small.
  double z_sum = 0;
  Int z_count = 0;
  for (int r = 0; r < rows; ++r) {
    const double* zr = z64.ptr<double>(r);
    for (int c = 0; c < cols; ++c)
      if (valid(zr[c])) {
        z_sum += zr[c];
        ++z_count;
      }
  }
  const double z0 = z_count ? std::round(z_sum / static_cast<double>(z_count)) : 0.0;
  const int x0 = cols / 2, y0 = rows / 2;

  // The ten products of every sample of a row, made when the sliding sums
  // ask for the row (two rows are in use at a time); the window's rows are
  // summed first, down the image, then each row of those sums across its
  // columns and solved at once. Nothing of image size is kept but the results.
  const size_t row_width = static_cast<size_t>(cols) * kChannels;
  std::vector<double> rows_buf[2] = {std::vector<double>(row_width), std::vector<double>(row_width)};
  int next_buf = 0;
  const auto products = [&](Int i) {
    double* o = rows_buf[next_buf].data();
    next_buf ^= 1;
    double* const row = o;
    const double* zr = z64.ptr<double>(static_cast<int>(i));
    const double y = static_cast<double>(i - y0);
    for (int c = 0; c < cols; ++c, o += kChannels) {
      if (!valid(zr[c])) {
        for (int j = 0; j < kChannels; ++j) o[j] = 0.0;
        continue;
      }
      const double x = c - x0, z = zr[c] - z0;
      o[W] = 1.0;
      o[X] = x;
      o[Y] = y;
      o[Z] = z;
      o[XX] = x * x;
      o[YY] = y * y;
      o[XY] = x * y;
      o[XZ] = x * z;
      o[YZ] = y * z;
      o[ZZ] = z * z;
    }
    return static_cast<const double*>(row);
  };
  std::vector<double> acc_down(row_width), acc_across(kChannels);

  PlaneFit fit;
  fit.var_depth.create(rows, cols, CV_64F);
  fit.a.create(rows, cols, CV_64F);
  fit.b.create(rows, cols, CV_64F);
  const double inf = std::numeric_limits<double>::infinity();
  const auto solve_row = [&](Int r, const double* p) {
    double* var = fit.var_depth.ptr<double>(static_cast<int>(r));
    double* ar = fit.a.ptr<double>(static_cast<int>(r));
    double* br = fit.b.ptr<double>(static_cast<int>(r));
    for (int c = 0; c < cols; ++c, p += kChannels) {
      const double n = p[W];
      if (n < 0.5) {  // no valid sample in the window
        var[c] = inf;
        ar[c] = br[c] = 0.0;
        continue;
      }
      // n times the centred moments (exact for whole-number data).
      const double nxx = n * p[XX] - p[X] * p[X];
      const double nyy = n * p[YY] - p[Y] * p[Y];
      const double nxy = n * p[XY] - p[X] * p[Y];
      const double nxz = n * p[XZ] - p[X] * p[Z];
      const double nyz = n * p[YZ] - p[Y] * p[Z];
      const double nzz = std::max(0.0, n * p[ZZ] - p[Z] * p[Z]);
      const double inv_n2 = 1.0 / (n * n);
      const double var_z = nzz * inv_n2;
      const double det = nxx * nyy - nxy * nxy;
      if (!(nxx > 0 && nyy > 0 && det > 1e-10 * nxx * nyy)) {
        var[c] = var_z;
        ar[c] = br[c] = 0.0;
        continue;
      }
      const double inv_det = 1.0 / det;
      const double a = (nxz * nyy - nyz * nxy) * inv_det;
      const double b = (nyz * nxx - nxz * nxy) * inv_det;
      double v = (nzz - a * nxz - b * nyz) * inv_n2;
      if (!(v > 1e-10 * var_z)) v = 0.0;  // rounding residue of an exact plane (or below)
      var[c] = std::min(v, var_z);
      ar[c] = a;
      br[c] = b;
    }
  };
  std::vector<double> sums(row_width);
  sums_along<0>(rows, k, row_width, acc_down.data(), products, [&](Int) { return acc_down.data(); },
                [&](Int r) {
                  const double* down = acc_down.data();
                  double* out = sums.data();
                  sums_along<kChannels>(cols, k, kChannels, acc_across.data(),
                                        [down](Int i) { return down + i * kChannels; },
                                        [out](Int i) { return out + i * kChannels; });
                  solve_row(r, out);
                });
  if (work_size != in_size) {
    cv::resize(fit.var_depth, fit.var_depth, in_size, 0, 0, cv::INTER_NEAREST);
    cv::resize(fit.a, fit.a, in_size, 0, 0, cv::INTER_NEAREST);
    cv::resize(fit.b, fit.b, in_size, 0, 0, cv::INTER_NEAREST);
  }
  return fit;
}

}  // namespace zorvex::search
