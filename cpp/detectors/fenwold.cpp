/*
 * Finds suction pickup points in one colour-and-depth frame from per-class detection boxes and
 * masks. find_suction_pose picks a workspace rectangle, and prepare_frame cuts and mats the depth
 * inside it. A local plane fit turns the depth's variance into a flatness probability in [0, 1],
 * and the plane slopes a and b are pasted into full-frame maps that are zero outside the
 * workspace. walk_regions gates each detection by score, workspace, mask, margin clip and
 * background-depth share, then hands the survivor to a callback. The callback in find_suction_pose
 * runs find_valid_suction and records the point's score, position and surface normal. Hooks in
 * Steps and FrameHooks can replace the flatness, pickup and crop stages.
 */
#include "detectors/fenwold.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/image_io.h"
#include "core/pyformat.h"
#include "core/sink.h"
#include "search/region_road.h"

namespace zorvex::fenwold {

namespace {

using Int = std::int64_t;

// One sample of a 2-D image as a real number; a position outside raises
// IndexError (negative indices never wrap).
double sample(const cv::Mat& m, Int row, Int col, const char* what) {
  // Checked before at<>, so a row of -1 raises here instead of being read as a position outside
  // the image.
  if (row < 0 || col < 0 || row >= m.rows || col >= m.cols)
    throw std::out_of_range(std::string("index (") + std::to_string(row) + ", " + std::to_string(col) +
                            ") is out of bounds for the " + what + " of " + std::to_string(m.rows) +
                            " x " + std::to_string(m.cols));
  // Reads the element type the image really holds; callers pass one-channel images (check_image
  // and channel0 see to that for the depth).
  switch (m.depth()) {
    case CV_8U: return m.at<uint8_t>(int(row), int(col));
    case CV_8S: return m.at<int8_t>(int(row), int(col));
    case CV_16U: return m.at<uint16_t>(int(row), int(col));
    case CV_16S: return m.at<int16_t>(int(row), int(col));
    case CV_32S: return m.at<int32_t>(int(row), int(col));
    case CV_32F: return m.at<float>(int(row), int(col));
    default: return m.at<double>(int(row), int(col));
  }
}

void check_image(const cv::Mat& m, const char* what) {
  // An empty image or a multi-channel one is refused before any stage reads it with ptr or at.
  if (m.empty())
    throw std::invalid_argument(std::string(what) + " holds no pixel (" + std::to_string(m.rows) + " x " +
                                std::to_string(m.cols) + ")");
  if (m.dims != 2 || m.channels() != 1)
    throw std::invalid_argument(std::string(what) + " must be a 2-D array of one channel");
}

// "%d" of a depth sample: its whole part.
std::string int_text(double v) {
  // Infinities and NaN have no whole part, so they are printed by their repr; finite values
  // truncate toward zero, e.g. 812.9 gives "812" and -3.7 gives "-3".
  if (!std::isfinite(v)) return py_repr(v);
  return py_str(static_cast<Int>(std::trunc(v)));
}

// A key read once, at its first use.
template <class T>
class Once {
 public:
  Once(std::function<T()> read) : read_(std::move(read)) {}
  // The reader runs on the first call only and the value is cached in the mutable optional; a key
  // that is never needed is never read, and a read that throws leaves nothing cached.
  const T& operator()() const {
    if (!v_) v_ = read_();
    return *v_;
  }

 private:
  std::function<T()> read_;
  mutable std::optional<T> v_;
};

cv::Scalar scalar(const proc::Color& c) { return cv::Scalar(c[0], c[1], c[2]); }

}  // namespace

// Only pixels equal to 255 count, in row-major order, shifted by origin; e.g. 255 at (1, 0) with
// origin (10, 20) gives rows [11], cols [20].
PixelList pixels_of(const cv::Mat& mask, Point origin) {
  PixelList out;
  for (int r = 0; r < mask.rows; ++r) {
    const uint8_t* p = mask.ptr<uint8_t>(r);
    for (int c = 0; c < mask.cols; ++c)
      if (p[c] == 255) {
        out.rows.push_back(Int(r) + origin.row);
        out.cols.push_back(Int(c) + origin.col);
      }
  }
  return out;
}

// ---- flatness -------------------------------------------------------------------------

search::PlaneFit calc_depth_var_scale(const cv::Mat& depth_crop, double scale, double nb_radius) {
  check_image(depth_crop, "depth_crop");
  cv::Mat working;
  // The plane fit also fills `working`, which is only written out as a view.
  search::PlaneFit fit = search::fit_local_planes(depth_crop, scale, nb_radius, &working);
  write_view("results/depth_crop.png", working, CV_16U);
  return fit;
}

Flatness calc_depth_var(const Params& args, const cv::Mat& depth, const Steps& steps) {
  check_image(depth, "depth");
  // (the plane fit reads the depth as real numbers itself)
  if (args.get_bool("scale_depth")) {
    const std::vector<double> p = args.get_list("dp_scl_prm");
    if (p.size() != 4) throw std::invalid_argument("dp_scl_prm must hold four numbers (d0, d1, g0, g1)");
    cv::Mat d;
    depth.convertTo(d, CV_64F);
    const cv::Mat depth_scl = (d - p[0]) * ((p[3] - p[2]) / (p[1] - p[0])) + p[2];
    write_view("results/depth_scl.png", depth_scl, CV_8U);
  } else {
    write_view("results/depth_scl.png", depth, CV_8U);
  }
  const Number scale = args.get_number("scale");
  const Number nb_radius = args.get_number("nb_radius");
  search::PlaneFit fit;
  // A host step replaces the fit; its three arrays are checked because the loop below reads them
  // as doubles of the depth's size.
  if (steps.depth_var_scale) {
    cv::Mat as_doubles;
    depth.convertTo(as_doubles, CV_64F);
    fit = steps.depth_var_scale(as_doubles, scale, nb_radius);
    for (const cv::Mat* m : {&fit.var_depth, &fit.a, &fit.b})
      if (m->size() != depth.size() || m->type() != CV_64FC1)
        throw std::invalid_argument("calc_depth_var_scale must give three arrays of the depth's size");
  } else {
    fit = calc_depth_var_scale(depth, scale.value, nb_radius.value);
  }
  // Read as strictly positive, so the division below has a nonzero divisor.
  const double max_avg_height = args.get_real_positive("max_avg_height");

  Flatness out;
  out.prob_map.create(fit.var_depth.size(), CV_64F);
  for (int r = 0; r < fit.var_depth.rows; ++r) {
    const double* v = fit.var_depth.ptr<double>(r);
    double* p = out.prob_map.ptr<double>(r);
    for (int c = 0; c < fit.var_depth.cols; ++c) {
      // E.g. a variance of 400 with max_avg_height 40 gives 1 - 20/40 = 0.5, and a variance of
      // 1600 or more clamps to 0; a NaN variance fails both comparisons and stays NaN.
      double q = 1.0 - std::sqrt(v[c]) / max_avg_height;
      if (q < 0) q = 0;
      if (q > 1) q = 1;
      p[c] = q;
    }
  }
  write_view("results/var_depth.png", fit.var_depth, CV_16U);
  // Probabilities are multiplied by 255 for the 8-bit view.
  write_view("results/prob_map.png", out.prob_map, CV_8U, 255.0);
  out.a = fit.a;
  out.b = fit.b;
  return out;
}

// ---- pickup point ---------------------------------------------------------------------

namespace {

// The depth range test of the pickup point: the range is read and compared
// first, the switch only when the sample lies outside. A sample that is not
// a number is missing depth, outside every range (infinities already are).
struct DepthRange {
  explicit DepthRange(const Params& args)
      : min_depth([&args] { return args.get_real("min_depth"); }),
        max_depth([&args] { return args.get_real("max_depth"); }),
        check([&args] { return args.get_bool("check_depth"); }) {}
  bool rejects(double v) const {
    // Short-circuit order: a sample below min_depth never reads max_depth, and check_depth is read
    // only when the sample is outside; e.g. with range 300..2000, 250 is rejected only when
    // check_depth is on.
    const bool outside = v < min_depth() || v > max_depth() || std::isnan(v);
    return outside && check();
  }
  Once<double> min_depth, max_depth;
  Once<bool> check;
};

// A depth sample that counts in a region's averages and shares: above 5
// and finite (0, NaN and the infinities are all missing depth).
bool depth_present(double z) { return z > 5 && std::isfinite(z); }

void check_list(const PixelList& loc, const char* what) {
  if (loc.rows.size() != loc.cols.size())
    throw std::invalid_argument(std::string(what) + " needs as many rows as columns");
}

}  // namespace

Point find_suction_loc(const Params& args, const cv::Mat& prob_map, const cv::Mat& depth,
                       const PixelList& loc) {
  check_list(loc, "loc");
  // A region without pixels has no pickup point; the caller catches this earlier via the erosion
  // check.
  if (loc.empty()) throw std::out_of_range("loc holds no pixel");
  const size_t n = loc.size();
  double sy = 0, sx = 0;
  for (size_t k = 0; k < n; ++k) {
    sy += static_cast<double>(loc.rows[k]);
    sx += static_cast<double>(loc.cols[k]);
  }
  // The centroid is truncated, e.g. rows 10 and 11 give y_c = 10.
  const double y_c = std::trunc(sy / double(n)), x_c = std::trunc(sx / double(n));
  const DepthRange range(args);
  const Once<bool> center_prior([&args] { return args.get_bool("center_prior"); });
  const Once<double> sigma([&args] { return args.get_real_positive("suction_d_sigma"); });
  // With center_prior on, a pixel of probability 0.8 at distance sigma from the centroid scores
  // 0.8 * e^-1, about 0.294.
  const auto score_of = [&](size_t k) {
    const double p = sample(prob_map, loc.rows[k], loc.cols[k], "probability map");
    if (!center_prior()) return p;
    const double dy = double(loc.rows[k]) - y_c, dx = double(loc.cols[k]) - x_c;
    return p * std::exp(-std::sqrt(dy * dy + dx * dx) / sigma());
  };
  const auto out_of_range = [&](size_t k) {
    return range.rejects(sample(depth, loc.rows[k], loc.cols[k], "depth"));
  };
  size_t best = 0;
  // Index 0 is the fallback: if every pixel is out of range or scores at most 0, it is returned,
  // and find_valid_suction's own depth test then rejects it if needed. Strict > keeps the first of
  // equal scores.
  double best_score = out_of_range(0) ? 0.0 : score_of(0);
  for (size_t k = 0; k < n; ++k) {
    if (out_of_range(k)) continue;
    const double s = score_of(k);
    if (s > best_score) {
      best = k;
      best_score = s;
    }
  }
  return Point{static_cast<int>(loc.rows[best]), static_cast<int>(loc.cols[best])};
}

// The gates run in order and the first that fails sets the message; keys of later gates are not
// read after a failure.
SuctionCheck find_valid_suction(const Params& args, const cv::Mat& depth, const cv::Mat& prob_map,
                                const PixelList& loc1, const PixelList& loc1_erode, const Steps& steps) {
  check_list(loc1, "loc1");
  check_list(loc1_erode, "loc1_erode");
  SuctionCheck out;
  const Int size = static_cast<Int>(loc1.size());
  // check_size is read only when the region is smaller than small_obj_size.
  if (static_cast<double>(size) < args.get_real("small_obj_size") && args.get_bool("check_size")) {
    out.msg = "Detected region size: " + py_str(size) + " >> removed";
    return out;
  }
  if (loc1_erode.empty()) {
    out.msg = "0 size after erosion >> removed";
    return out;
  }
  double sum = 0;
  size_t count = 0;
  // The average takes only pixels whose depth is present; missing depth does not pull it down.
  for (size_t k = 0; k < loc1_erode.size(); ++k) {
    const double d = sample(depth, loc1_erode.rows[k], loc1_erode.cols[k], "depth");
    const double p = sample(prob_map, loc1_erode.rows[k], loc1_erode.cols[k], "probability map");
    if (depth_present(d)) {
      sum += p;
      ++count;
    }
  }
  const double avg = count ? sum / double(count) : std::numeric_limits<double>::quiet_NaN();
  // With no present depth the average is NaN, and NaN < threshold is false, so this gate lets such
  // a region through.
  if (avg < args.get_real("surf_avg_prob_threshold") && args.get_bool("check_prob")) {
    out.msg = "Avg probability: " + format_fixed(avg, 2) + " >> removed";
    return out;
  }
  // A host's suction_loc step replaces the search over the eroded pixels.
  const Point p = steps.suction_loc ? steps.suction_loc(prob_map, depth, loc1_erode)
                                    : find_suction_loc(args, prob_map, depth, loc1_erode);
  const double s = sample(prob_map, p.row, p.col, "probability map");
  if (s < args.get_real("surf_prob_threshold") && args.get_bool("check_prob")) {
    out.msg = "Probability at pickup point: " + format_fixed(s, 2) + " >> removed";
    return out;
  }
  const double v = sample(depth, p.row, p.col, "depth");
  // A fresh DepthRange reads the depth keys again for this test.
  if (DepthRange(args).rejects(v)) {
    out.msg = "depth at pickup point: " + int_text(v) + " >> removed";
    return out;
  }
  out.found = true;
  out.point = p;
  return out;
}

// The unit normal of the plane with slopes a and b, pointing toward negative depth; e.g. a = 1, b
// = 0 gives about (0.707, 0, -0.707), a flat plane gives (0, 0, -1).
std::array<double, 3> surface_normal(double a, double b) {
  const double len = std::sqrt(a * a + b * b + 1.0);
  return {a / len, b / len, -1.0 / len};
}

// ---- drawing ---------------------------------------------------------------------------

void draw_suction(cv::Mat& im, Point p, const std::array<double, 3>& normal, double score,
                  double depth_value, const SuctionMarks& marks, const std::function<void()>& between) {
  // Score and depth text share the anchor 50 pixels left of the point, so with both on the depth
  // is drawn over the score; `between` runs in between.
  const cv::Point at(p.col, p.row), left(p.col - 50, p.row);
  cv::drawMarker(im, at, cv::Scalar(0, 0, 255), cv::MARKER_TILTED_CROSS, 10, 1);
  if (marks.norm_vector)
    cv::putText(im,
                format_fixed(normal[0], 2) + ", " + format_fixed(normal[1], 2) + ", " +
                    format_fixed(normal[2], 2),
                at, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 255, 255));
  if (marks.score)
    cv::putText(im, format_fixed(score, 2), left, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255, 0, 0));
  if (between) between();
  if (marks.depth)
    cv::putText(im, int_text(depth_value), left, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255, 0, 0));
}

// ---- the region walk -------------------------------------------------------------------

namespace {

// Box coordinates truncated toward zero and held within a span in which sums
// of a few of them still fit an int.
int trunc_coord(double v) {
  // 2^29 keeps sums of up to three coordinates inside a 32-bit int; NaN maps to 0.
  constexpr double span = double(1 << 29);
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::trunc(v), -span, span));
}

// Erosion with an all-ones square of side `size`; a side beyond twice the
// mask's larger side plus one covers the whole mask from every pixel, so it
// is cut to that (the same result, without the cost of the huge kernel).
cv::Mat erode_square(const cv::Mat& mask, Int size) {
  if (mask.empty()) return mask.clone();
  // E.g. a 30 x 40 mask caps the side at 81, so an erode_size of 1000 erodes with an 81 x 81
  // square.
  const Int cap = 2 * Int(std::max(mask.rows, mask.cols)) + 1;
  const int side = static_cast<int>(std::min(size, cap));
  cv::Mat out;
  cv::erode(mask, out, cv::Mat::ones(side, side, CV_8U));
  return out;
}

// The region of a mask of any element type: 255 where it holds exactly 255
// (a wider type is compared, never saturated into 8 bits).
cv::Mat mask_8u(const cv::Mat& m) {
  cv::Mat one = search::channel0(m);
  // An 8-bit mask is returned as it is; pixels_of later keeps only its 255 values.
  if (one.depth() == CV_8U) return one;
  cv::Mat out;
  cv::compare(one, 255, out, cv::CMP_EQ);
  return out;
}

}  // namespace

// Each coordinate is truncated and held in [0, rows] or [0, cols]; e.g. (-10, 20.7, 5000, 640) on
// a 480 x 640 frame gives (0, 20, 480, 640).
proc::CropRect clamp_crop(const std::array<double, 4>& rect, int rows, int cols) {
  const auto clamp = [](double v, int hi) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(std::trunc(v), 0.0, double(hi)));
  };
  const proc::CropRect c{clamp(rect[0], rows), clamp(rect[1], cols), clamp(rect[2], rows), clamp(rect[3], cols)};
  if (c[2] <= c[0] || c[3] <= c[1])
    throw std::invalid_argument("crop_rect (top, left, bottom, right) leaves no pixel of the " +
                                std::to_string(rows) + " x " + std::to_string(cols) + " frame");
  return c;
}

void walk_regions(const Params& args, const std::vector<ClassDetections>& dets, const WalkFrame& frame,
                  const WalkSettings& settings, const std::function<bool(const Region&)>& on_region) {
  cv::Mat& im = *frame.im;
  const proc::CropRect& crop = frame.crop;
  Int obj_ind = 0;
  for (const ClassDetections& cls : dets) {
    const int num_boxes = static_cast<int>(cls.boxes.size());
    // Classes without boxes and the background class yield no regions.
    if (num_boxes == 0 || cls.name == "__background__") continue;
    for (int i = 0; i < num_boxes; ++i) {
      const proc::Detection& det = cls.boxes[static_cast<size_t>(i)];
      // With running_color, the colour index advances only for regions the callback accepted.
      const proc::Color color = proc::get_color(settings.running_color ? obj_ind : 0);
      // Boxes are x1, y1, x2, y2, unlike the crop, which is top, left, bottom, right.
      proc::Box bbox{trunc_coord(det.x1), trunc_coord(det.y1), trunc_coord(det.x2), trunc_coord(det.y2)};
      const double score = det.score;
      // rpn_theta is read again for every box.
      if (score < args.get_real("rpn_theta")) {
        print_line("Reg " + std::to_string(i) + ": rpn score: " + format_fixed(score, 2) + " >> removed");
        continue;
      }
      if (proc::box_out_of_workspace(bbox, crop)) continue;
      // A region without a mask pixel holds no pickup point: it is passed over.
      if (det.mask.empty()) continue;
      search::check_mask_fits_box(det.mask, bbox, search::mask_name(i, cls.name));
      // The unclipped top-left is kept because the detection mask is indexed from it.
      const int top0 = bbox[1], left0 = bbox[0];
      Int margin = 0;
      // The margin is bounded to ±2^29 so the int cast below cannot overflow.
      if (settings.clip_with_margin) margin = args.get_int_in("grip_w_margin", -(Int(1) << 29), Int(1) << 29);
      bbox = proc::truncate_box(bbox, crop, static_cast<int>(margin));
      const int x1 = bbox[0], y1 = bbox[1], x2 = bbox[2], y2 = bbox[3];
      // Clipped with the margin, a box that passed the gate can come out empty.
      if (x2 <= x1 || y2 <= y1) continue;
      Region reg;
      reg.i = i;
      reg.bbox = bbox;
      // Window offsets are relative to the unclipped box; e.g. x1 moved from 100 to 120 cuts the
      // mask from column 20.
      reg.mask = search::cut_window(mask_8u(det.mask), y1 - top0, y2 - top0, x1 - left0, x2 - left0);
      if (settings.with_depth_box) {
        const int m = static_cast<int>(margin);
        // The depth box is in crop coordinates and widened by the margin on every side.
        reg.depth_box = search::cut_window(frame.depth_crop, y1 - crop[0] - m, y2 - crop[0] + m,
                                           x1 - crop[1] - m, x2 - crop[1] + m);
      }
      const Int erode_size = args.get_int_at_least("erode_size", 1);
      const cv::Mat mask_erode = erode_square(reg.mask, erode_size);
      // The centre is the box midpoint truncated toward zero.
      reg.box_center = {static_cast<int>((y1 + double(y2)) / 2.0), static_cast<int>((x1 + double(x2)) / 2.0)};
      const Point origin{y1, x1};
      reg.loc1 = pixels_of(reg.mask, origin);
      const cv::Point center_pt(reg.box_center.col, reg.box_center.row);

      if (args.get_bool("show_rpn_mask")) search::blend_mask(im, reg.mask, origin, scalar(color));
      if (args.get_bool("show_bbox"))
        cv::rectangle(im, cv::Point(x1, y1), cv::Point(x2, y2), scalar(color), 2);
      if (args.get_bool("show_order")) proc::show_order(im, center_pt, i, {0, 0, 255});

      reg.loc1_erode = pixels_of(mask_erode, origin);
      // Background share of the region's depth samples.
      Int kept = 0, num_bg = 0;
      std::optional<double> min_depth, max_depth;
      for (size_t k = 0; k < reg.loc1.size(); ++k) {
        const double z = sample(frame.depth, reg.loc1.rows[k], reg.loc1.cols[k], "depth");
        if (!depth_present(z)) continue;
        // The depth range keys are read only once the region has a present depth sample.
        if (!min_depth) {
          min_depth = args.get_real("min_depth");
          max_depth = args.get_real("max_depth");
        }
        ++kept;
        num_bg += (z < *min_depth || z > *max_depth);
      }
      // A region with no present depth counts as all background, rate 1.
      const double bg_rate = kept ? double(num_bg) / double(kept) : 1.0;
      if (bg_rate > args.get_real("max_bg_rate") && args.get_bool("check_depth")) {
        print_line("Reg " + std::to_string(i) + ": Ratio of bg pixels out of range: " +
                   format_fixed(bg_rate, 2) + ">> removed");
        if (args.get_bool("show_removed_bbox")) proc::show_box(im, bbox);
        if (args.get_bool("show_order")) proc::show_order(im, center_pt, i);
        continue;
      }
      // Only regions the callback accepts advance obj_ind.
      if (on_region(reg)) ++obj_ind;
    }
  }
}

// ---- the per-frame road ---------------------------------------------------------------

FlatFrame prepare_frame(const Params& args, cv::Mat& im, const cv::Mat& gray, const cv::Mat& depth,
                        const std::vector<ClassDetections>& detections, const std::array<double, 4>& rect,
                        const DepthVarFn& depth_var) {
  const int height = im.rows, width = im.cols;
  // Depth and gray must share the colour image's size, since one crop window indexes all three.
  if (depth.rows != height || depth.cols != width || gray.size() != im.size())
    throw std::invalid_argument("depth must lie on the colour image's grid");
  FlatFrame f;
  f.crop = clamp_crop(rect, height, width);
  const int top = f.crop[0], left = f.crop[1], bottom = f.crop[2], right = f.crop[3];
  const cv::Range rows(top, bottom), cols(left, right);
  // The detections are gathered only if the matting asks for them.
  f.depth_crop = search::matted_depth_crop(
      args, gray(rows, cols), depth(rows, cols),
      [&] {
        proc::Detections dets;
        for (const auto& c : detections) dets.push_back(c.boxes);
        return dets;
      },
      {top, left});
  write_image("../results/depth_crop.png", f.depth_crop);
  const Flatness flat = depth_var ? depth_var(f.depth_crop) : calc_depth_var(args, f.depth_crop);
  // A host's flatness maps must match the crop before being pasted in.
  for (const cv::Mat* m : {&flat.prob_map, &flat.a, &flat.b})
    if (m->size() != f.depth_crop.size())
      throw std::invalid_argument("the flatness maps must have the size of the depth crop");
  // Outside the workspace all three maps stay 0.
  f.prob_map = cv::Mat::zeros(height, width, CV_64F);
  f.a = cv::Mat::zeros(height, width, CV_64F);
  f.b = cv::Mat::zeros(height, width, CV_64F);
  flat.prob_map.copyTo(f.prob_map(rows, cols));
  flat.a.copyTo(f.a(rows, cols));
  flat.b.copyTo(f.b(rows, cols));
  // The workspace outline is drawn onto the output image.
  cv::rectangle(im, cv::Point(left, top), cv::Point(right, bottom), cv::Scalar(0, 0, 255), 2);
  return f;
}

FrameResult find_suction_pose(const Params& args, const Frame& frame, const FrameHooks& hooks) {
  const cv::Mat& org_im = frame.im;
  write_image("results/in.png", org_im);
  write_image("results/depth.png", frame.depth);
  print_line("---------------------------->>>>>>>>>> Find Suction Pose");
  const auto t = std::chrono::steady_clock::now();
  search::Drawing drawing = search::start_drawing(org_im);
  FrameResult out;
  out.im = drawing.im;
  const cv::Mat& gray = drawing.gray;
  // Only the first channel of the depth is used from here on.
  const cv::Mat depth = search::channel0(frame.depth);
  const int height = org_im.rows, width = org_im.cols;

  // Workspace: args['crop_rect'] is read on every call; it counts only with crop_im on.
  const Value given = hooks.take_crop_rect ? hooks.take_crop_rect() : args.get("crop_rect");
  std::array<double, 4> rect{0, 0, double(height), double(width)};
  if (args.get_bool("crop_im")) {
    // Values after the first four are ignored.
    if (!given.is_list() || std::get<std::vector<double>>(given.v).size() < 4)
      throw std::invalid_argument("crop_rect must hold top, left, bottom and right");
    const auto& r = std::get<std::vector<double>>(given.v);
    rect = {r[0], r[1], r[2], r[3]};
  } else if (hooks.whole_image) {
    // With crop_im off, the host hook is told the whole frame is used.
    hooks.whole_image({0, 0, height, width});
  }
  // (the steps are used where they are, never copied: a host's step may hold host objects)
  const Steps& steps = hooks.steps;
  // Each call resolves the hook first, then the plane-fit path with the same steps.
  const DepthVarFn depth_var = [&](const cv::Mat& c) {
    return steps.depth_var ? steps.depth_var(c) : calc_depth_var(args, c, steps);
  };
  const FlatFrame ff = prepare_frame(args, out.im, gray, depth, frame.detections, rect, depth_var);
  out.prob_map = ff.prob_map;
  const cv::Mat& a_array = ff.a;
  const cv::Mat& b_array = ff.b;
  cv::Mat prob_map_o;
  // The probability map is scaled to 8 bits and coloured with the jet map for its view.
  cv::cvtColor(saturate_trunc(out.prob_map, CV_8U, 255.0), prob_map_o, cv::COLOR_GRAY2RGB);
  cv::applyColorMap(prob_map_o, prob_map_o, cv::COLORMAP_JET);

  WalkFrame wf;
  wf.im = &out.im;
  wf.depth = depth;
  wf.depth_crop = ff.depth_crop;
  wf.crop = ff.crop;
  // The callback returns true only for a kept region, which is what walk_regions counts.
  walk_regions(args, frame.detections, wf, WalkSettings{}, [&](const Region& reg) {
    const cv::Point center_pt(reg.box_center.col, reg.box_center.row);
    const SuctionCheck sc = steps.valid_suction
                                ? steps.valid_suction(depth, out.prob_map, reg.loc1, reg.loc1_erode)
                                : find_valid_suction(args, depth, out.prob_map, reg.loc1, reg.loc1_erode, steps);
    if (!sc.found) {
      print_line("Reg " + std::to_string(reg.i) + ": " + sc.msg);
      if (args.get_bool("show_removed_bbox")) proc::show_box(out.im, reg.bbox);
      if (args.get_bool("show_order")) proc::show_order(out.im, center_pt, reg.i);
      return false;
    }
    const Point p = sc.point;
    const std::array<double, 3> normal =
        surface_normal(a_array.at<double>(p.row, p.col), b_array.at<double>(p.row, p.col));
    const double score = out.prob_map.at<double>(p.row, p.col);
    // Scores are rounded to two places; points are stored as (x, y).
    out.scores.push_back(py_round(score, 2));
    out.points.push_back({p.col, p.row});
    out.normals.push_back(normal);

    // The kept region's marks.
    if (args.get_bool("show_rpn_mask"))
      for (size_t k = 0; k < reg.loc1_erode.size(); ++k) {
        cv::Vec3b& px = out.im.at<cv::Vec3b>(int(reg.loc1_erode.rows[k]), int(reg.loc1_erode.cols[k]));
        px[0] = static_cast<uint8_t>(0.7 * px[0]);
        // Each eroded pixel keeps 70% of its colour and gains 76.5 = 0.3 * 255 in channel 1,
        // capped at 255.
        px[1] = static_cast<uint8_t>(std::min(255.0, 0.7 * px[1] + 76.5));
        px[2] = static_cast<uint8_t>(0.7 * px[2]);
      }
    cv::rectangle(prob_map_o, cv::Point(reg.bbox[0], reg.bbox[1]), cv::Point(reg.bbox[2], reg.bbox[3]),
                  cv::Scalar(0, 0, 0), 2);
    SuctionMarks marks;
    marks.norm_vector = args.get_bool("show_norm_vector");
    // (the order of the switches' reads follows the drawing)
    const bool show_score = args.get_bool("show_score");
    marks.score = show_score;
    const bool show_order = args.get_bool("show_order");
    marks.depth = args.get_bool("show_depth");
    cv::drawMarker(prob_map_o, cv::Point(p.col, p.row), cv::Scalar(0, 0, 0), cv::MARKER_TILTED_CROSS, 10, 1);
    draw_suction(out.im, p, normal, score, sample(depth, p.row, p.col, "depth"), marks, [&] {
      if (show_order) proc::show_order(out.im, center_pt, reg.i);
    });
    return true;
  });

  write_image("results/suction_out.png", out.im);
  write_image("results/prob_map_o.png", prob_map_o);
  // The timing covers the whole frame, including the written views.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  print_line("Runtime: " + format_fixed(elapsed, 3) + " s");
  return out;
}

}  // namespace zorvex::fenwold
