#include "core/geometry.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>
#include <stdexcept>
#include <string>

namespace zorvex {

namespace {

// Cephes sindg/cosdg coefficients.
constexpr double kSinCof[] = {1.58962301572218447952E-10, -2.50507477628503540135E-8,
                              2.75573136213856773549E-6,  -1.98412698295895384658E-4,
                              8.33333333332211858862E-3,  -1.66666666666666307295E-1};
constexpr double kCosCof[] = {1.13678171382044553091E-11, -2.08758833757683644217E-9,
                              2.75573155429816611547E-7,  -2.48015872936186303776E-5,
                              1.38888888888806666760E-3,  -4.16666666666666348141E-2,
                              4.99999999999999999798E-1};
constexpr double kPi180 = 1.74532925199432957692E-2;

template <size_t N>
double polevl(double x, const double (&c)[N]) {
  double a = c[0];
  for (size_t i = 1; i < N; ++i) a = a * x + c[i];
  return a;
}

double trig_dg(double x, bool want_cos) {
  int sign = 1;
  if (x < 0) {
    x = -x;
    if (!want_cos) sign = -1;
  }
  if (!std::isfinite(x) || x > 1.0e14) return 0.0;
  double y = std::floor(x / 45.0);
  double z = std::ldexp(y, -4);
  z = std::floor(z);
  z = y - std::ldexp(z, 4);
  int j = static_cast<int>(z);
  if (j & 1) {
    j += 1;
    y += 1.0;
  }
  j &= 7;
  if (j > 3) {
    sign = -sign;
    j -= 4;
  }
  if (want_cos && j > 1) sign = -sign;
  z = x - y * 45.0;
  z *= kPi180;
  const double zz = z * z;
  const bool sin_series = want_cos ? (j == 1 || j == 2) : !(j == 1 || j == 2);
  double r = sin_series ? z + z * (zz * polevl(zz, kSinCof)) : 1.0 - zz * polevl(zz, kCosCof);
  return sign < 0 ? -r : r;
}

// Copies pixel by pixel for one element size.
//
// Output (r, c) reads input (round(rr), round(cc)) with
//   rr = (m00 r + m01 c) + off0,  cc = (m10 r + m11 c) + off1
// evaluated in exactly this order, so the result is the same to the bit as
// the plain per-pixel loop. The speed comes from three things that change no
// value: the column products m01 c and m11 c are computed once per call; each
// of rr, cc is a monotone function of c in floating point (rounding is
// monotone), so the columns that land inside the input form one interval per
// row, found by bisection, and the zero fill outside it is a memset; and the
// inner loop has no bounds tests.
//
// `win` is the part of the output to compute (the whole output: the picture's
// own size); dst is win-sized and its (0, 0) is output pixel (win.y, win.x).
//
// The input is a picture of `src.size` of which `src.data` holds the part
// from row src.oy, column src.ox on: every input pixel the window reaches
// must lie in that part.
struct Source {
  const uchar* data;
  size_t step;
  cv::Size size;   // the whole picture's
  int oy = 0, ox = 0;  // where `data` starts in it
};

template <typename T>
void rotate_rows(const Source& src, cv::Mat& dst, const double m[2][2], const double off[2],
                 const cv::Rect& win) {
  const int cols = win.width;
  const double rmax = src.size.height - 1, cmax = src.size.width - 1;
  thread_local std::vector<double> col_terms;
  col_terms.resize(2 * static_cast<size_t>(cols));
  double* b0 = col_terms.data();
  double* b1 = b0 + cols;
  for (int c = 0; c < cols; ++c) {
    const double o1 = c + win.x;
    b0[c] = m[0][1] * o1;
    b1[c] = m[1][1] * o1;
  }
  const uchar* sdata = src.data;
  const size_t sstep = src.step;
  const int oy = src.oy, ox = src.ox;
  // The gathers run tile by tile (kBand rows by kChunk columns): the input
  // pixels of one output tile lie close together, so a large picture is read
  // from cache rather than memory. The order of the copies changes no value.
  constexpr int kBand = 16, kChunk = 64;
  int lo_of[kBand], hi_of[kBand];
  for (int r0 = 0; r0 < win.height; r0 += kBand) {
    const int r1 = std::min(win.height, r0 + kBand);
    int band_lo = cols, band_hi = 0;
    for (int r = r0; r < r1; ++r) {
      T* out = dst.ptr<T>(r);
      const double o0 = r + win.y;
      const double a0 = m[0][0] * o0;  // row contribution to the input row
      const double a1 = m[1][0] * o0;  // row contribution to the input column
      // Each of the four bounds holds on a prefix or a suffix of the columns,
      // so the inside columns are one interval [lo, hi).
      int lo = 0, hi = cols;
      auto clip = [&](auto pred) {
        const bool first = pred(0), last = pred(cols - 1);
        if (first && last) return;
        if (!first && !last) {
          lo = hi = 0;
          return;
        }
        // bisection for the switch point: pred(a) == first, pred(b) != first
        int a = 0, b = cols - 1;
        while (b - a > 1) {
          const int mid = a + (b - a) / 2;
          (pred(mid) == first ? a : b) = mid;
        }
        if (first)
          hi = std::min(hi, b);  // true on [0, b)
        else
          lo = std::max(lo, b);  // true on [b, cols)
      };
      clip([&](int c) { return (a0 + b0[c]) + off[0] >= 0.0; });
      clip([&](int c) { return (a0 + b0[c]) + off[0] <= rmax; });
      clip([&](int c) { return (a1 + b1[c]) + off[1] >= 0.0; });
      clip([&](int c) { return (a1 + b1[c]) + off[1] <= cmax; });
      if (hi < lo) hi = lo;
      if (lo > 0) std::memset(static_cast<void*>(out), 0, sizeof(T) * lo);
      if (hi < cols) std::memset(static_cast<void*>(out + hi), 0, sizeof(T) * (cols - hi));
      lo_of[r - r0] = lo;
      hi_of[r - r0] = hi;
      if (lo < hi) {
        band_lo = std::min(band_lo, lo);
        band_hi = std::max(band_hi, hi);
      }
    }
    for (int c0 = band_lo; c0 < band_hi; c0 += kChunk) {
      const int c1 = std::min(band_hi, c0 + kChunk);
      for (int r = r0; r < r1; ++r) {
        T* out = dst.ptr<T>(r);
        const double o0 = r + win.y;
        const double a0 = m[0][0] * o0, a1 = m[1][0] * o0;
        const int from = std::max(c0, lo_of[r - r0]), to = std::min(c1, hi_of[r - r0]);
        for (int c = from; c < to; ++c) {
          const double rr = (a0 + b0[c]) + off[0];
          const double cc = (a1 + b1[c]) + off[1];
          const int ri = static_cast<int>(rr + 0.5);  // rr >= 0: truncation is floor
          const int ci = static_cast<int>(cc + 0.5);
          out[c] = reinterpret_cast<const T*>(sdata + sstep * (ri - oy))[ci - ox];
        }
      }
    }
  }
}

template <int N>
struct Bytes {
  unsigned char b[N];
};

}  // namespace

double cosdg(double degrees) { return trig_dg(degrees, true); }
double sindg(double degrees) { return trig_dg(degrees, false); }

namespace {

// The turn's matrix and offset for a picture of `size` (see rotate_rows).
struct Turn {
  double m[2][2];
  double off[2];
};

Turn turn_of(double angle, cv::Size size) {
  const double c = cosdg(angle), s = sindg(angle);
  Turn t{{{c, s}, {-s, c}}, {0.0, 0.0}};
  const double in_c[2] = {(size.height - 1) / 2.0, (size.width - 1) / 2.0};
  // out_center = m @ centre, offset = in_center - out_center (the same centre,
  // since the size is kept).
  const double out_c[2] = {t.m[0][0] * in_c[0] + t.m[0][1] * in_c[1],
                           t.m[1][0] * in_c[0] + t.m[1][1] * in_c[1]};
  t.off[0] = in_c[0] - out_c[0];
  t.off[1] = in_c[1] - out_c[1];
  return t;
}

void rotate_source(const Source& src, size_t elem_size, const Turn& t, const cv::Rect& win, cv::Mat& dst) {
  switch (elem_size) {
    case 1: rotate_rows<uint8_t>(src, dst, t.m, t.off, win); break;
    case 2: rotate_rows<uint16_t>(src, dst, t.m, t.off, win); break;
    case 3: rotate_rows<Bytes<3>>(src, dst, t.m, t.off, win); break;
    case 4: rotate_rows<uint32_t>(src, dst, t.m, t.off, win); break;
    case 6: rotate_rows<Bytes<6>>(src, dst, t.m, t.off, win); break;
    case 8: rotate_rows<uint64_t>(src, dst, t.m, t.off, win); break;
    case 12: rotate_rows<Bytes<12>>(src, dst, t.m, t.off, win); break;
    case 16: rotate_rows<Bytes<16>>(src, dst, t.m, t.off, win); break;
    case 24: rotate_rows<Bytes<24>>(src, dst, t.m, t.off, win); break;
    default: throw std::invalid_argument("rotate_mask: unsupported element size");
  }
}

void rotate_into(const cv::Mat& src_in, double angle, const cv::Rect& win, cv::Mat& dst) {
  CV_Assert(src_in.dims == 2);
  const cv::Mat src = src_in.isContinuous() ? src_in : src_in.clone();
  if (dst.data == src.data) dst = cv::Mat();
  dst.create(win.height, win.width, src.type());
  if (src.empty() || win.empty()) return;
  rotate_source({src.data, src.step[0], src.size()}, src.elemSize(), turn_of(angle, src.size()), win, dst);
}

}  // namespace

void rotate_mask(const cv::Mat& src, double angle, cv::Mat& dst) {
  rotate_into(src, angle, cv::Rect(0, 0, src.cols, src.rows), dst);
}

void rotate_mask_window(const cv::Mat& src, double angle, const cv::Rect& window, cv::Mat& dst) {
  if ((window & cv::Rect(0, 0, src.cols, src.rows)) != window)
    throw std::invalid_argument("rotate_mask_window: the window must lie inside the picture");
  rotate_into(src, angle, window, dst);
}

void rotate_placed_window(const cv::Mat& src, cv::Point at, cv::Size canvas, double angle,
                          const cv::Rect& window, cv::Mat& dst) {
  CV_Assert(src.dims == 2);
  const cv::Rect whole(0, 0, canvas.width, canvas.height);
  if ((window & whole) != window)
    throw std::invalid_argument("rotate_placed_window: the window must lie inside the canvas");
  const cv::Rect placed(at, src.size());
  if ((placed & whole) != placed)
    throw std::invalid_argument("rotate_placed_window: the picture must lie inside the canvas");
  cv::Mat out(window.size(), src.type(), cv::Scalar::all(0));
  if (!window.empty()) {
    const Turn t = turn_of(angle, canvas);
    // The input pixels the window reaches: each input coordinate is monotone
    // in the output row and column, so the window's corners bound them; one
    // pixel more on each side covers the rounding.
    double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
    for (const int r : {window.y, window.y + window.height - 1})
      for (const int c : {window.x, window.x + window.width - 1})
        for (int k = 0; k < 2; ++k) {
          const double v = (t.m[k][0] * double(r) + t.m[k][1] * double(c)) + t.off[k];
          lo[k] = std::min(lo[k], v);
          hi[k] = std::max(hi[k], v);
        }
    const cv::Rect reach(cv::Point(static_cast<int>(std::floor(lo[1])) - 1, static_cast<int>(std::floor(lo[0])) - 1),
                         cv::Point(static_cast<int>(std::ceil(hi[1])) + 2, static_cast<int>(std::ceil(hi[0])) + 2));
    const cv::Rect part_box = reach & whole;
    if (!part_box.empty()) {
      // That part of the canvas: zeros, with the picture's pixels where it lies.
      cv::Mat part(part_box.size(), src.type(), cv::Scalar::all(0));
      const cv::Rect shared = part_box & placed;
      if (!shared.empty())
        src(shared - at).copyTo(part(shared - part_box.tl()));
      rotate_source({part.data, part.step[0], canvas, part_box.y, part_box.x}, part.elemSize(), t, window, out);
    }
  }
  dst = out;
}

cv::Mat rotate_mask_window(const cv::Mat& src, double angle, const cv::Rect& window) {
  const cv::Rect clipped = window & cv::Rect(0, 0, src.cols, src.rows);
  cv::Mat dst;
  rotate_into(src, angle, clipped.empty() ? cv::Rect(0, 0, 0, 0) : clipped, dst);
  return dst;
}

cv::Mat rotate_mask(const cv::Mat& src, double angle) {
  cv::Mat dst;
  rotate_mask(src, angle, dst);
  return dst;
}

PointXY rotateXY(double x, double y, double theta, PointXY org) {
  const double c = cosdg(theta), s = sindg(theta);
  const double dx = x - org.x, dy = y - org.y;
  return {org.x + c * dx - s * dy, org.y + s * dx + c * dy};
}

std::array<double, 2> rotate2D_exact(std::array<double, 2> point, double angle,
                                     std::array<double, 2> center) {
  const PointXY p = rotateXY(point[1], point[0], angle, {center[1], center[0]});
  return {p.y, p.x};
}

std::array<int, 2> rotate2D(std::array<double, 2> point, double angle,
                            std::array<double, 2> center) {
  const auto p = rotate2D_exact(point, angle, center);
  // A whole pixel exists only for a finite point within the int range; NaN
  // or a far-off point would otherwise come back as an arbitrary pixel.
  for (double v : p)
    if (!(std::fabs(v) < 2147483647.0))
      throw std::invalid_argument("rotate2D: the turned point (" + std::to_string(p[0]) + ", " +
                                  std::to_string(p[1]) + ") is not a pixel position");
  return {static_cast<int>(std::lround(p[0])), static_cast<int>(std::lround(p[1]))};
}

AngleList arange_angles(double step, bool step_is_int, const char* key) {
  if (!(step > 0.0) || !std::isfinite(step))
    throw std::invalid_argument(std::string(key) + " must be a positive number");
  AngleList out;
  out.integral = step_is_int;
  const double stop = 180.0 + step;
  const auto n = static_cast<std::int64_t>(std::ceil((stop - 0.0) / step));
  // Finer than 0.05 degrees is below what a pixel grid can tell apart and
  // would only make a search run for minutes.
  if (n > kMaxAngles)
    throw std::invalid_argument(std::string(key) + " is too small (finer than 0.05 degrees)");
  out.values.reserve(static_cast<size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out.values.push_back(static_cast<double>(i) * step);
  return out;
}

std::vector<std::int64_t> py_range(std::int64_t start, std::int64_t stop, std::int64_t step,
                                   const char* key) {
  if (step == 0) throw std::invalid_argument(std::string(key) + " must not be zero");
  std::vector<std::int64_t> out;
  if (step > 0)
    for (std::int64_t v = start; v < stop; v += step) out.push_back(v);
  else
    for (std::int64_t v = start; v > stop; v += step) out.push_back(v);
  return out;
}

DiagPad get_diag_pad_params(int height, int width) {
  if (height < 0 || width < 0)
    throw std::invalid_argument("get_diag_pad_params: height and width must not be negative");
  // The diagonal of a frame with sides near the int limit is no int itself.
  if (std::sqrt(double(height) * height + double(width) * width) > 2.0e9)
    throw std::invalid_argument("get_diag_pad_params: the frame is too large to pad to its diagonal");
  DiagPad p;
  const double d = std::sqrt(double(height) * height + double(width) * width);
  p.diag = 2 * static_cast<int>(d / 2.0) + 1;
  p.left = static_cast<int>((p.diag - width) / 2.0);
  p.top = static_cast<int>((p.diag - height) / 2.0);
  p.right = p.diag - width - p.left;
  p.bottom = p.diag - height - p.top;
  return p;
}

cv::Mat pad_to_diag(const cv::Mat& src, DiagPad* pad) {
  const DiagPad p = get_diag_pad_params(src.rows, src.cols);
  if (pad) *pad = p;
  cv::Mat out;
  cv::copyMakeBorder(src, out, p.top, p.bottom, p.left, p.right, cv::BORDER_CONSTANT,
                     cv::Scalar::all(0));
  return out;
}

}  // namespace zorvex
