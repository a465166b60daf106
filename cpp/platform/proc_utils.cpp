/*
 * Depth-image helpers for a detector pipeline, where a depth sample counts as present only when it
 * is finite and above 0. calc_depth_mask keeps the region pixels whose depth belongs to the
 * dominant depth population, found either by an Otsu split or by a median band.
 * mask_guided_matting refits depth inside each scoring detection mask with a weighted guided
 * filter driven by the grey image, growing the window until every mask pixel is filled.
 * truncate_box and box_out_of_workspace shrink boxes to a crop minus a margin, and the rest picks
 * palette colours, draws boxes and indices, takes a mask-normalised window mean and forwards point
 * rotation.
 */
#include "platform/proc_utils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "core/geometry.h"

namespace zorvex::proc {

namespace {

void require_single_channel(const cv::Mat& m, const char* what) {
  if (m.channels() != 1)
    throw std::invalid_argument(std::string(what) + " must have one channel");
}

void require_same_size(const cv::Mat& a, const cv::Mat& b, const char* what_a,
                       const char* what_b) {
  if (a.size() != b.size())
    throw std::invalid_argument(std::string(what_a) + " and " + what_b +
                                " must have the same size");
}

// 255 where the sample is present (> 0 and finite), 0 elsewhere.
cv::Mat valid_depth(const cv::Mat& depth64) {
  cv::Mat valid(depth64.size(), CV_8U);
  for (int r = 0; r < depth64.rows; ++r) {
    const double* d = depth64.ptr<double>(r);
    uchar* v = valid.ptr<uchar>(r);
    for (int c = 0; c < depth64.cols; ++c) v[c] = (std::isfinite(d[c]) && d[c] > 0.0) ? 255 : 0;
  }
  return valid;
}

// Takes its argument by value so the caller's order is kept. For an even count, the upper middle
// from nth_element is averaged with the largest of the lower half: {4, 1, 3, 2} gives 3 and 2, so
// 2.5. The vector must not be empty.
double median_of(std::vector<double> v) {
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) {
    const double lower = *std::max_element(v.begin(), v.begin() + static_cast<long>(mid));
    m = 0.5 * (m + lower);
  }
  return m;
}

// Otsu's threshold over 256 bins between min and max. Returns false when the
// values do not form two clear populations (see calc_depth_mask).
bool otsu_split(const std::vector<double>& v, double median, double* threshold) {
  const auto [mn_it, mx_it] = std::minmax_element(v.begin(), v.end());
  const double lo = *mn_it, hi = *mx_it;
  // When all values are equal there is no range to bin, so no split is possible.
  if (!(hi > lo)) return false;
  constexpr int kBins = 256;
  std::vector<double> hist(kBins, 0.0), sum(kBins, 0.0);
  // scale maps [lo, hi] onto bins 0..256 and the min below puts hi itself into bin 255; with lo
  // 500 and hi 756, scale is 1 and 600.5 lands in bin 100.
  const double scale = kBins / (hi - lo);
  for (double x : v) {
    const int b = std::min(kBins - 1, static_cast<int>((x - lo) * scale));
    hist[b] += 1.0;
    sum[b] += x;
  }
  const double n = static_cast<double>(v.size());
  double total_sum = 0.0;
  for (double s : sum) total_sum += s;
  const double mean = total_sum / n;
  double total_var = 0.0;
  for (double x : v) total_var += (x - mean) * (x - mean);
  total_var /= n;

  double best = -1.0, n0_best = 0, s0_best = 0;
  int best_bin = -1;
  double n0 = 0.0, s0 = 0.0;
  // Bin b splits the values into bins 0..b and b+1..255. The running n0 and s0 make each candidate
  // cost constant time, and the last bin is left out because it would leave no upper class.
  for (int b = 0; b < kBins - 1; ++b) {
    n0 += hist[b];
    s0 += sum[b];
    const double n1 = n - n0;
    if (n0 <= 0.0 || n1 <= 0.0) continue;
    const double m0 = s0 / n0, m1 = (total_sum - s0) / n1;
    // The between-class variance is w0 * w1 * (m1 - m0)^2 with the weights as shares of n. The
    // strict > keeps the lowest bin on ties.
    const double between = n0 * n1 / (n * n) * (m1 - m0) * (m1 - m0);
    if (between > best) {
      best = between;
      best_bin = b;
      n0_best = n0;
      s0_best = s0;
    }
  }
  if (best_bin < 0) return false;
  const double n1 = n - n0_best;
  const double m0 = s0_best / n0_best, m1 = (total_sum - s0_best) / n1;
  // With 800 samples at 600 and 200 at 900, between = 0.8 * 0.2 * 300^2 = 14400, which equals the
  // total variance. Both classes hold at least 10% of the values and the gap 300 exceeds 2% of the
  // median 600, so the split is accepted.
  const bool big_enough = n0_best >= 0.1 * n && n1 >= 0.1 * n;
  const bool apart = (m1 - m0) > 0.02 * std::fabs(median);
  const bool separable = total_var > 0.0 && best >= 0.85 * total_var;
  if (!(big_enough && apart && separable)) return false;
  *threshold = lo + (best_bin + 1) / scale;
  return true;
}

// Grey levels as doubles scaled to [0, 1] for 8- and 16-bit images.
cv::Mat grey_unit(const cv::Mat& gray) {
  // This is a shallow copy, so a one-channel input reaches convertTo without any colour
  // conversion.
  cv::Mat g = gray;
  if (g.channels() == 3) {
    cv::cvtColor(gray, g, cv::COLOR_BGR2GRAY);
  } else if (g.channels() == 4) {
    cv::cvtColor(gray, g, cv::COLOR_BGRA2GRAY);
  } else if (g.channels() != 1) {
    throw std::invalid_argument("gray_crop must have 1 or 3 channels");
  }
  double scale = 1.0;
  // Element types other than 8- and 16-bit unsigned are converted with scale 1.
  if (g.depth() == CV_8U) scale = 1.0 / 255.0;
  if (g.depth() == CV_16U) scale = 1.0 / 65535.0;
  cv::Mat out;
  g.convertTo(out, CV_64F, scale);
  return out;
}

cv::Mat box_sum(const cv::Mat& src, int radius) {
  cv::Mat out;
  // With normalize false this gives window sums rather than means. The constant border pads with
  // zeros, so edge windows sum only the pixels inside, and the weight sum Sw counts exactly those.
  cv::boxFilter(src, out, CV_64F, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1),
                false, cv::BORDER_CONSTANT);
  return out;
}

// Guided refinement of one region inside `roi` of the working images.
// `region` (8-bit, roi-sized) marks the region; `valid` the present samples.
void refine_region(const cv::Mat& grey, const cv::Mat& depth, const cv::Mat& valid_all,
                   const cv::Rect& roi, const cv::Mat& region, double eps, cv::Mat& out) {
  cv::Mat valid;
  // Restricting the valid samples to this region keeps pixels of other detections out of this
  // region's fit.
  cv::bitwise_and(region, valid_all(roi), valid);
  if (cv::countNonZero(valid) == 0) return;

  cv::Mat w;
  valid.convertTo(w, CV_64F, 1.0 / 255.0);
  const cv::Mat I = grey(roi), P = depth(roi);
  cv::Mat wI = w.mul(I), wP;
  // Missing samples may hold NaN or garbage: weight 0 must really mean 0.
  wP = cv::Mat::zeros(w.size(), CV_64F);
  P.copyTo(wP, valid);
  const cv::Mat wII = wI.mul(I), wIP = wI.mul(wP);

  cv::Mat filled = cv::Mat::zeros(roi.size(), CV_8U);
  cv::Mat result(roi.size(), CV_64F, cv::Scalar(0));
  // This count includes region pixels without present depth; they are filled from neighbouring
  // data as the radius grows.
  const int remaining_total = cv::countNonZero(region);
  int done = 0;
  // Once the radius passes this cap, each window covers the whole roi. The check sits after the
  // fill, so one pass at that size still runs.
  const int max_radius = 2 * std::max(roi.width, roi.height) + 2;
  // The radii run 4, 8, 16 and so on. A pass writes only region pixels still unfilled, so pixels
  // near data keep the small-window result and only gaps take larger windows.
  for (int radius = 4; done < remaining_total; radius *= 2) {
    const cv::Mat Sw = box_sum(w, radius), SI = box_sum(wI, radius), SP = box_sum(wP, radius),
                  SII = box_sum(wII, radius), SIP = box_sum(wIP, radius);
    cv::Mat a(roi.size(), CV_64F, cv::Scalar(0)), b(roi.size(), CV_64F, cv::Scalar(0)),
        u(roi.size(), CV_64F, cv::Scalar(0));
    for (int r = 0; r < roi.height; ++r) {
      const double* sw = Sw.ptr<double>(r);
      const double* si = SI.ptr<double>(r);
      const double* sp = SP.ptr<double>(r);
      const double* sii = SII.ptr<double>(r);
      const double* sip = SIP.ptr<double>(r);
      double* pa = a.ptr<double>(r);
      double* pb = b.ptr<double>(r);
      double* pu = u.ptr<double>(r);
      for (int c = 0; c < roi.width; ++c) {
        // The weights are 0 or 1, so Sw counts the present samples in the window, and a value
        // below 0.5 means none.
        if (sw[c] < 0.5) continue;  // no valid sample in this window
        const double inv = 1.0 / sw[c];
        const double mi = si[c] * inv, mp = sp[c] * inv;
        // This fits the weighted local model depth ≈ a * grey + b. The variance is clamped at 0
        // against rounding, eps pulls a toward 0 (the plain window mean), and the extra 1e-6 keeps
        // the division finite on flat grey when eps is 0.
        const double var_i = std::max(0.0, sii[c] * inv - mi * mi);
        const double cov = sip[c] * inv - mi * mp;
        const double coef = cov / (var_i + eps + 1e-6);
        pa[c] = coef;
        pb[c] = mp - coef * mi;
        pu[c] = 1.0;
      }
    }
    // The second box pass averages a and b over every window covering a pixel, counting through u
    // only windows that had data.
    const cv::Mat Su = box_sum(u, radius), Sa = box_sum(a, radius), Sb = box_sum(b, radius);
    for (int r = 0; r < roi.height; ++r) {
      const uchar* reg = region.ptr<uchar>(r);
      uchar* f = filled.ptr<uchar>(r);
      const double* su = Su.ptr<double>(r);
      const double* sa = Sa.ptr<double>(r);
      const double* sb = Sb.ptr<double>(r);
      const double* gi = I.ptr<double>(r);
      double* q = result.ptr<double>(r);
      for (int c = 0; c < roi.width; ++c) {
        if (!reg[c] || f[c] || su[c] < 0.5) continue;
        q[c] = (sa[c] * gi[c] + sb[c]) / su[c];
        f[c] = 255;
        ++done;
      }
    }
    if (radius > max_radius) break;
  }
  cv::Mat dst = out(roi);
  // Only filled pixels are written. The rest of out keeps its depth, and a later detection
  // overwrites an earlier one where their masks overlap.
  result.copyTo(dst, filled);
}

}  // namespace

// ---- depth keep-mask ------------------------------------------------------------

DepthMask calc_depth_mask(const cv::Mat& depth, const cv::Mat& region, bool auto_cluster) {
  require_single_channel(depth, "depth");
  require_single_channel(region, "region");
  require_same_size(depth, region, "depth", "region");
  DepthMask out;
  out.mask = cv::Mat::zeros(region.size(), CV_8U);
  if (region.empty()) return out;

  cv::Mat reg;
  // Any nonzero region value counts as inside.
  cv::compare(region, 0, reg, cv::CMP_NE);
  cv::Mat d64;
  depth.convertTo(d64, CV_64F);
  cv::Mat valid;
  cv::bitwise_and(valid_depth(d64), reg, valid);

  std::vector<double> values;
  values.reserve(static_cast<size_t>(cv::countNonZero(valid)));
  for (int r = 0; r < d64.rows; ++r) {
    const double* d = d64.ptr<double>(r);
    const uchar* v = valid.ptr<uchar>(r);
    for (int c = 0; c < d64.cols; ++c)
      if (v[c]) values.push_back(d[c]);
  }
  // When the region has no present depth, the whole region is kept.
  if (values.empty()) {
    out.mask = reg;
    return out;
  }

  double mean = 0.0;
  for (double x : values) mean += x;
  mean /= static_cast<double>(values.size());
  double var = 0.0;
  for (double x : values) var += (x - mean) * (x - mean);
  var /= static_cast<double>(values.size());
  out.stats.std = std::sqrt(var);
  out.stats.std_rat = out.stats.std / (mean + 1e-6);

  const double median = median_of(values);
  double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
  double threshold = 0.0;
  // With two populations, only values up to the threshold are kept, which is the lower-depth one;
  // lo stays at minus infinity.
  if (auto_cluster && otsu_split(values, median, &threshold)) {
    hi = threshold;
    out.stats.num_lb = 2;
  } else {
    std::vector<double> dev(values.size());
    for (size_t i = 0; i < values.size(); ++i) dev[i] = std::fabs(values[i] - median);
    const double mad = median_of(dev);
    // 1.4826 * MAD estimates a normal standard deviation, so the band is ±3 sigma, and never
    // narrower than 1% of the median: median 800 with MAD 4 gives 17.8 (above 8), keeping [782.2,
    // 817.8].
    const double band = std::max(3.0 * 1.4826 * mad, 0.01 * std::fabs(median));
    lo = median - band;
    hi = median + band;
    out.stats.num_lb = 1;
  }
  for (int r = 0; r < d64.rows; ++r) {
    const double* d = d64.ptr<double>(r);
    const uchar* v = valid.ptr<uchar>(r);
    const uchar* g = reg.ptr<uchar>(r);
    uchar* m = out.mask.ptr<uchar>(r);
    for (int c = 0; c < d64.cols; ++c) {
      if (!g[c]) continue;
      // Region pixels without present depth are kept; pixels outside the region stay 0.
      m[c] = (!v[c] || (d[c] >= lo && d[c] <= hi)) ? 255 : 0;
    }
  }
  return out;
}

// ---- mask-guided depth refinement ----------------------------------------------------

cv::Mat mask_guided_matting(const cv::Mat& gray_crop, const cv::Mat& depth_crop,
                            const Detections& detections, std::array<int, 2> offset,
                            double rpn_theta, double eps) {
  require_single_channel(depth_crop, "depth_crop");
  require_same_size(gray_crop, depth_crop, "gray_crop", "depth_crop");
  if (!std::isfinite(eps) || eps < 0.0)
    throw std::invalid_argument("depth_matting_eps must be a finite number >= 0");
  // An empty crop is returned as a copy without any checks on the detections.
  if (depth_crop.empty()) return depth_crop.clone();

  const cv::Mat grey = grey_unit(gray_crop);
  cv::Mat depth;
  depth_crop.convertTo(depth, CV_64F);
  const cv::Mat valid = valid_depth(depth);
  cv::Mat out = depth.clone();
  const cv::Rect crop_rect(0, 0, depth.cols, depth.rows);

  for (const ClassDetections& cls : detections) {
    for (const Detection& det : cls) {
      if (!(det.score >= rpn_theta)) continue;  // NaN scores never pass
      if (det.mask.empty()) continue;
      if (det.mask.channels() != 1)
        throw std::invalid_argument("detection masks must have one channel");
      if (!std::isfinite(det.x1) || !std::isfinite(det.y1)) continue;
      // Mask pixel (r, c) sits at crop pixel (y0 + r, x0 + c).
      const double x0d = std::trunc(det.x1) - offset[1], y0d = std::trunc(det.y1) - offset[0];
      // Corners beyond 1e9 are skipped so that the int conversion cannot overflow.
      if (std::fabs(x0d) > 1e9 || std::fabs(y0d) > 1e9) continue;
      const int x0 = static_cast<int>(x0d), y0 = static_cast<int>(y0d);
      const cv::Rect placed = cv::Rect(x0, y0, det.mask.cols, det.mask.rows) & crop_rect;
      if (placed.empty()) continue;
      // This is the same rectangle in mask coordinates: a mask at x0 = -3 with width 10 gives
      // placed.x 0 and width 7, and in_mask.x 3.
      const cv::Rect in_mask(placed.x - x0, placed.y - y0, placed.width, placed.height);
      cv::Mat region;
      cv::compare(det.mask(in_mask), 0, region, cv::CMP_NE);
      if (cv::countNonZero(region) == 0) continue;
      // Each fit reads the original depth and valid samples, never the results of earlier
      // detections.
      refine_region(grey, depth, valid, placed, region, eps, out);
    }
  }
  cv::Mat result;
  // Converting back to the input type rounds and saturates for integer types.
  out.convertTo(result, depth_crop.type());
  return result;
}

// ---- workspace gating and clipping --------------------------------------------------

Box truncate_box(const Box& bbox, const CropRect& crop, int margin) {
  // A negative margin counts as 0. crop is (top, left, bottom, right) while the box is (x1, y1,
  // x2, y2).
  const std::int64_t m = std::max(margin, 0);
  const std::int64_t top = crop[0], left = crop[1], bottom = crop[2], right = crop[3];
  auto clip = [m](std::int64_t a, std::int64_t b, std::int64_t lo_edge, std::int64_t hi_edge,
                  int* out_a, int* out_b) {
    std::int64_t lo = std::max(a, lo_edge + m);
    std::int64_t hi = std::min(b, hi_edge - m);
    // If the shrunk crop misses this span, the side collapses to a single point inside the box's
    // own span: box 10..20 against crop 30..100 with margin 0 gives lo 30 and hi 20, so both
    // become 20.
    if (hi <= lo) {
      lo = std::clamp(lo, std::min(a, b), std::max(a, b));
      hi = lo;
    }
    *out_a = static_cast<int>(lo);
    *out_b = static_cast<int>(hi);
  };
  Box out{};
  clip(bbox[0], bbox[2], left, right, &out[0], &out[2]);
  clip(bbox[1], bbox[3], top, bottom, &out[1], &out[3]);
  return out;
}

bool box_out_of_workspace(const Box& bbox, const CropRect& crop, int margin) {
  const Box t = truncate_box(bbox, crop, margin);
  // Returns true when either side has collapsed to zero extent.
  return t[2] <= t[0] || t[3] <= t[1];
}

// ---- colours and drawing ----------------------------------------------------------------

const std::vector<Color>& palette() {
  static const std::vector<Color> colors = {
      {255, 0, 0},     {0, 255, 0},     {0, 0, 255},     {255, 255, 0},   {255, 0, 255},
      {0, 255, 255},   {255, 128, 0},   {0, 128, 255},   {128, 0, 255},   {0, 255, 128},
      {128, 255, 0},   {255, 0, 128},   {255, 128, 128}, {128, 255, 128}, {128, 128, 255},
      {255, 255, 128}, {255, 128, 255}, {128, 255, 255}, {160, 80, 200},  {40, 170, 240},
  };
  return colors;
}

Color get_color(long long index) {
  const auto& p = palette();
  const long long n = static_cast<long long>(p.size());
  // In C++ the % operator keeps the sign of index, so negatives are shifted up: -1 gives 19, the
  // last of the 20 colours.
  long long i = index % n;
  if (i < 0) i += n;
  return p[static_cast<size_t>(i)];
}

void show_box(cv::Mat& im, const Box& bbox, const Color& color, int thickness) {
  if (im.empty()) throw std::invalid_argument("show_box needs a non-empty image");
  if (thickness < 1) throw std::invalid_argument("show_box: thickness must be >= 1");
  // The three colour components go into image channels 0, 1 and 2 in that order.
  cv::rectangle(im, cv::Point(bbox[0], bbox[1]), cv::Point(bbox[2], bbox[3]),
                cv::Scalar(color[0], color[1], color[2]), thickness);
}

void show_order(cv::Mat& im, cv::Point pt, long long index, const Color& color) {
  if (im.empty()) throw std::invalid_argument("show_order needs a non-empty image");
  cv::putText(im, std::to_string(index), pt, cv::FONT_HERSHEY_SIMPLEX, 0.6,
              cv::Scalar(color[0], color[1], color[2]), 2);
}

// ---- masked window mean -------------------------------------------------------------

cv::Mat box_mask_filter(const cv::Mat& values, const cv::Mat& mean_mk, cv::Size ksize) {
  require_single_channel(values, "values");
  require_single_channel(mean_mk, "mean_mk");
  require_same_size(values, mean_mk, "values", "mean_mk");
  if (ksize.width < 1 || ksize.height < 1)
    throw std::invalid_argument("ksize must be at least 1 by 1");
  if (ksize.width > kMaxWindow || ksize.height > kMaxWindow)
    throw std::invalid_argument("ksize must be at most " + std::to_string(kMaxWindow) + " by " +
                                std::to_string(kMaxWindow));
  if (values.empty()) return cv::Mat(values.size(), CV_64F);

  cv::Mat v64, mk64, sums;
  values.convertTo(v64, CV_64F);
  mean_mk.convertTo(mk64, CV_64F);
  cv::blur(v64, sums, ksize);
  // The floor is half of one pixel's share of the window: for 5 by 5 it is 0.02, so a single
  // masked pixel (0.04) passes, and where it does not the output is 0.
  const double floor_share = 0.5 / (static_cast<double>(ksize.width) * ksize.height);
  cv::Mat out(values.size(), CV_64F);
  for (int r = 0; r < out.rows; ++r) {
    const double* s = sums.ptr<double>(r);
    const double* k = mk64.ptr<double>(r);
    double* o = out.ptr<double>(r);
    // blur gives the window mean of values, so each output is that mean divided by the mean_mk
    // value at the same pixel.
    for (int c = 0; c < out.cols; ++c) o[c] = k[c] > floor_share ? s[c] / k[c] : 0.0;
  }
  return out;
}

// ---- point rotation --------------------------------------------------------------------

std::array<int, 2> rotate2D(std::array<double, 2> point, double angle,
                            std::array<double, 2> center) {
  // Forwards to the core geometry, which returns integer coordinates.
  return zorvex::rotate2D(point, angle, center);
}

}  // namespace zorvex::proc
