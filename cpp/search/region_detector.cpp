/*
 * Shared helpers of the region detectors. Lazy readers capture `args` and the key pointer, so both
 * must outlive every Lazy or settings object built from them. Reading happens only when the search
 * first calls the value. Numeric helpers bound values to ±kSpan, and image helpers take channel 0
 * and check colour frames. The size gate, the depth refinement, the sweep and collision settings
 * (which share one lazily read margin and plate height) and the plate-end depth report are built
 * on these.
 */
#include "search/region_detector.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/pyformat.h"
#include "core/sink.h"

namespace zorvex::search {

namespace {
using Int = std::int64_t;
constexpr Int kIntMin = std::numeric_limits<int>::min(), kIntMax = std::numeric_limits<int>::max();

// The whole number a real depth sample is printed as (truncated toward zero).
std::string depth_text(double v) {
  // A cast of NaN or infinity would be undefined, so these print in their Python form.
  if (!std::isfinite(v)) return py_repr(v);
  // -3.7 prints as -3.
  return py_str(static_cast<Int>(std::trunc(v)));
}
}  // namespace

Lazy<Int> int_key(const Params& args, const char* key) {
  return Lazy<Int>::read([&args, key] { return args.get_int(key); });
}
Lazy<Int> int32_key(const Params& args, const char* key) {
  return Lazy<Int>::read([&args, key] { return args.get_int_in(key, kIntMin, kIntMax); });
}
Lazy<double> real_key(const Params& args, const char* key) {
  return Lazy<double>::read([&args, key] { return args.get_real(key); });
}
Lazy<bool> bool_key(const Params& args, const char* key) {
  return Lazy<bool>::read([&args, key] { return args.get_bool(key); });
}

Int margin_of(const Params& args) { return args.get_int_in("grip_w_margin", -kSpan, kSpan); }

// The value is wrapped in a one-entry set so the same checked reads apply. The at-least read comes
// first, so a value below `min` gets that error rather than a range error. The second read adds
// the kSpan cap.
Int whole_at_least(const Value& v, const std::string& key, Int min) {
  MapParams p{{key, v}};
  p.get_int_at_least(key, min);
  return p.get_int_in(key, min, kSpan);
}

int line_width(const Params& args, const char* key) {
  return static_cast<int>(args.get_int_in(key, kIntMin, kIntMax));
}

int trunc_coord(double v) {
  // NaN goes to 0 before any cast. Infinities fall into the clamps below.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  // -2.9 gives -2, and 1e12 gives 2^29.
  if (t <= -double(kSpan)) return static_cast<int>(-kSpan);
  if (t >= double(kSpan)) return static_cast<int>(kSpan);
  return static_cast<int>(t);
}

cv::Mat channel0(const cv::Mat& m) {
  // The returned header shares the caller's data.
  if (m.channels() == 1) return m;
  cv::Mat out;
  cv::extractChannel(m, out, 0);
  return out;
}

void check_colour_image(const cv::Mat& im, const char* name) {
  // The type is checked first, so an empty default matrix (CV_8UC1) reports the type message.
  if (im.type() != CV_8UC3)
    throw std::invalid_argument(std::string(name) + " must be an 8-bit colour image of three channels");
  if (im.empty())
    throw std::invalid_argument(std::string(name) + " holds no pixel (" + std::to_string(im.rows) + " x " +
                                std::to_string(im.cols) + ")");
}

Drawing start_drawing(const cv::Mat& im, const char* name) {
  check_colour_image(im, name);
  Drawing d;
  // The clone lets drawing leave the caller's image untouched.
  d.im = im.clone();
  cv::cvtColor(d.im, d.gray, cv::COLOR_BGR2GRAY);
  return d;
}

bool size_gate_removes(const Params& args, const cv::Mat& in_mask, const StepImages& steps) {
  const Int n = count_region_pixels(in_mask, PixelTest::Equal255);
  // `check_size` is read only when the count lies outside the range, because of the short-circuit.
  if (!(outside_size_range(n, int_key(args, "min_size"), int_key(args, "max_size")) &&
        args.get_bool("check_size")))
    return false;
  if (steps.on()) print_line("Detected region size: " + py_str(n) + " >> removed");
  return true;
}

cv::Mat refine_by_depth(const Params& args, const cv::Mat& in_mask, const cv::Mat& depth,
                        const DepthMaskFn& depth_mask, const StepImages& steps) {
  const cv::Mat region = in_mask == 255;
  const bool auto_cluster = args.get_bool("auto_cluster_depth");
  // The processing utilities' mask is used when no hook is given.
  const proc::DepthMask dm = depth_mask ? depth_mask(depth, region, auto_cluster)
                                        : proc::calc_depth_mask(depth, region, auto_cluster);
  cv::Mat keep = channel0(dm.mask);
  // `bitwise_and` needs both operands of one type and size. Conversion to CV_8U saturates.
  if (keep.depth() != CV_8U) keep.convertTo(keep, CV_8U);
  if (keep.size() != in_mask.size())
    throw std::invalid_argument("the depth mask must have the size of the region mask");
  cv::Mat refined;
  cv::bitwise_and(in_mask, keep, refined);
  if (steps.on())
    print_line("std: " + format_fixed(dm.stats.std, 4) + ", std_rat: " +
               format_fixed(dm.stats.std_rat, 4) + ", num_lb: " + py_str(dm.stats.num_lb));
  return refined;
}

PlateHeight plate_height(const Params& args) {
  PlateHeight out;
  out.is_int = std::make_shared<bool>(true);
  out.value = std::make_shared<Lazy<Int>>(Lazy<Int>::read([&args, is_int = out.is_int] {
    // The flag lives in a shared pointer captured by the lambda, so it is set at the first read
    // and seen by every holder. Before that read it stays true.
    const Value v = args.get("grip_h");
    *is_int = !v.is_real();
    return whole_at_least(v, "grip_h", 1);
  }));
  return out;
}

SweepSettings sweep_settings(const Params& args, const PlateHeight& grip_h,
                             const std::shared_ptr<Lazy<Int>>& margin) {
  SweepSettings s;
  s.thetas = Lazy<AngleList>::read([&args] {
    // The step's integer-ness is passed on along with its value.
    const Number step = args.get_number("angle_step");
    return arange_angles(step.value, step.is_int, "angle_step");
  });
  // Wrapping with `shared` lets each consumer call the one underlying lazy, which reads the key
  // once.
  s.grip_h = shared(grip_h.value);
  s.grip_w_min = real_key(args, "grip_w_min");
  s.grip_w_max = real_key(args, "grip_w_max");
  s.center_prior = bool_key(args, "center_prior");
  s.grip_d_sigma = real_key(args, "grip_d_sigma");
  s.grip_w_margin = shared(margin);
  return s;
}

DepthCollision plate_collision(const Params& args, const std::shared_ptr<Lazy<Int>>& margin,
                               const cv::Mat& depth, const PaddedRegion& region) {
  DepthCollision c;
  c.grip_deep = real_key(args, "grip_deep");
  c.grip_w_margin = shared(margin);
  c.samples = DepthCollision::Samples::PlatePoints;
  c.depth = depth;
  // Only the address is kept, so `region` must outlive the returned test.
  c.region = &region;
  return c;
}

void plate_depth_report(const cv::Mat& depth, const PaddedRegion& region,
                        const std::array<Point, 2>& plates_square, Int margin,
                        const FolderSteps& steps) {
  const int m = static_cast<int>(margin);
  const auto to_patch = [&](Point q) {
    // Moves a square coordinate into the depth patch. With margin 10, pad.top 4 and row 20, the
    // result is 20 + 9 - 4 = 25.
    return Point{q.row + m - 1 - region.pad.top, q.col + m - 1 - region.pad.left};
  };
  const Point p1 = to_patch(plates_square[0]), p2 = to_patch(plates_square[1]);
  // Truncated midpoint: rows 3 and 6 give 4.
  const Point p{static_cast<int>((p1.row + p2.row) / 2.0), static_cast<int>((p1.col + p2.col) / 2.0)};
  double d1 = 0, d2 = 0, dm = 0;
  const bool ok1 = sample_depth(depth, p1.row, p1.col, &d1);
  const bool ok2 = sample_depth(depth, p2.row, p2.col, &d2);
  const bool okm = sample_depth(depth, p.row, p.col, &dm);
  // A grip whose samples leave the window gets no report: neither image nor line.
  if (!(ok1 && ok2 && okm)) return;
  cv::Mat disp;
  cv::merge(std::vector<cv::Mat>{depth, depth, depth}, disp);
  const cv::Scalar mark(0, 0, 1000);
  // cv::Point takes (x, y), that is (column, row).
  cv::drawMarker(disp, cv::Point(p1.col, p1.row), mark, cv::MARKER_TILTED_CROSS, 10, 1);
  cv::drawMarker(disp, cv::Point(p2.col, p2.row), mark, cv::MARKER_TILTED_CROSS, 10, 1);
  steps.write("depth_margin.png", disp);
  print_line("depth1: " + depth_text(d1) + ", depth: " + depth_text(dm) + ", depth2: " + depth_text(d2));
}

}  // namespace zorvex::search
