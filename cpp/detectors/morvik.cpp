#include "detectors/morvik.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "core/image_io.h"
#include "core/pyformat.h"
#include "core/sink.h"

namespace zorvex::morvik {

using search::Lazy;
using search::Point;

namespace {

using Int = std::int64_t;

// Pixel offsets and sizes (margins, plate heights, coordinates of boxes and
// crops) are held within this span, so that sums and differences of a few of
// them still fit the ints of the image arithmetic.
constexpr Int kSpan = Int(1) << 29;
constexpr Int kIntMin = std::numeric_limits<int>::min(), kIntMax = std::numeric_limits<int>::max();

Lazy<Int> int_key(const Params& args, const char* key) {
  return Lazy<Int>::read([&args, key] { return args.get_int(key); });
}
// A key handed to the drawing as an int (sizes, thicknesses).
Lazy<Int> int32_key(const Params& args, const char* key) {
  return Lazy<Int>::read([&args, key] { return args.get_int_in(key, kIntMin, kIntMax); });
}
Int margin_of(const Params& args) { return args.get_int_in("grip_w_margin", -kSpan, kSpan); }
// A value already read, checked as a whole number of at least `min` (the
// same errors as a checked read of the key) and within the span.
Int whole_at_least(const Value& v, const std::string& key, Int min) {
  MapParams p{{key, v}};
  p.get_int_at_least(key, min);
  return p.get_int_in(key, min, kSpan);
}
Lazy<double> real_key(const Params& args, const char* key) {
  return Lazy<double>::read([&args, key] { return args.get_real(key); });
}
Lazy<bool> bool_key(const Params& args, const char* key) {
  return Lazy<bool>::read([&args, key] { return args.get_bool(key); });
}
// One lazily read setting used by several parts of the search (read once).
template <class T>
Lazy<T> shared(const std::shared_ptr<Lazy<T>>& p) {
  return Lazy<T>::read([p] { return (*p)(); });
}

cv::Mat channel0(const cv::Mat& m) {
  if (m.channels() == 1) return m;
  cv::Mat out;
  cv::extractChannel(m, out, 0);
  return out;
}

// The whole number a real depth sample is printed as (truncated toward zero).
std::string depth_text(double v) {
  if (!std::isfinite(v)) return py_repr(v);
  return py_str(static_cast<Int>(std::trunc(v)));
}

// Marks the plate points on a three-channel copy of the depth patch, writes
// it over the region's depth step image and prints the depths at the first
// plate, the centre and the second plate. Samples outside the patch are left
// out (with their markers); the line needs all three.
void depth_report(const cv::Mat& depth, Point p1, Point p2, Point p,
                  const search::FolderSteps& steps) {
  double d1 = 0, d2 = 0, dm = 0;
  const bool ok1 = search::sample_depth(depth, p1.row, p1.col, &d1);
  const bool ok2 = search::sample_depth(depth, p2.row, p2.col, &d2);
  const bool okm = search::sample_depth(depth, p.row, p.col, &dm);
  if (!depth.empty()) {
    cv::Mat disp;
    cv::merge(std::vector<cv::Mat>{depth, depth, depth}, disp);
    const cv::Scalar mark(0, 0, 1000);
    if (ok1) cv::drawMarker(disp, cv::Point(p1.col, p1.row), mark, cv::MARKER_TILTED_CROSS, 10, 1);
    if (ok2) cv::drawMarker(disp, cv::Point(p2.col, p2.row), mark, cv::MARKER_TILTED_CROSS, 10, 1);
    steps.write("depth_margin.png", disp);
  }
  if (ok1 && ok2 && okm)
    print_line("depth1: " + depth_text(d1) + ", depth: " + depth_text(dm) +
               ", depth2: " + depth_text(d2));
}

}  // namespace

GripLoc find_grip_loc(const Params& args, const cv::Mat& in_mask, const cv::Mat& depth_margin,
                      const std::string& ind, const DepthMaskFn& depth_mask_fn) {
  if (!in_mask.empty() && in_mask.type() != CV_8UC1)
    throw std::invalid_argument("in_mask must be a 2-D 8-bit mask");
  // Step folder and file prefix, decided anew on every call. The folder's
  // value is taken whatever it is; it must be a path only when images are written.
  const Value out_value = args.has("out_steps") ? args.get("out_steps") : Value("../steps");
  const Lazy<std::string> out_dir = Lazy<std::string>::read([out_value] {
    if (!out_value.is_str()) throw TypeError("parameter 'out_steps' must be a path");
    return std::get<std::string>(out_value.v);
  });
  const std::string prefix = ind + "_";
  const search::FolderSteps steps(bool_key(args, "show_steps"), out_dir, prefix,
                                  int32_key(args, "marker_size"), int32_key(args, "marker_thick"));
  if (steps.on()) {
    check_file_part(prefix, "region index");
    make_dirs(out_dir());
    steps.write("in_mask.png", in_mask);
    steps.write("depth_margin.png", depth_margin);
  }

  GripLoc res;
  res.mask = in_mask;
  res.mask_is_input = true;

  // Region size gate: only pixels equal to 255 count.
  const Int n = search::count_region_pixels(in_mask, search::PixelTest::Equal255);
  if (search::outside_size_range(n, int_key(args, "min_size"), int_key(args, "max_size")) &&
      args.get_bool("check_size")) {
    if (steps.on()) print_line("Detected region size: " + py_str(n) + " >> removed");
    return res;
  }
  if (in_mask.empty()) {
    if (steps.on()) print_line("Cannot find grip pose");
    return res;
  }

  const cv::Mat depth1 = channel0(depth_margin);
  const auto margin = std::make_shared<Lazy<Int>>(Lazy<Int>::read([&args] { return margin_of(args); }));

  // Depth refinement: the region narrowed to the pixels its depth supports.
  if (args.get_bool("depth_mask")) {
    const int m = static_cast<int>((*margin)());
    const cv::Mat depth =
        search::cut_window(depth1, m, m + in_mask.rows, m, m + in_mask.cols);
    const cv::Mat region = in_mask == 255;
    const bool auto_cluster = args.get_bool("auto_cluster_depth");
    const proc::DepthMask dm = depth_mask_fn ? depth_mask_fn(depth, region, auto_cluster)
                                             : proc::calc_depth_mask(depth, region, auto_cluster);
    cv::Mat keep = channel0(dm.mask);
    if (keep.depth() != CV_8U) keep.convertTo(keep, CV_8U);
    if (keep.size() != in_mask.size())
      throw std::invalid_argument("the depth mask must have the size of the region mask");
    cv::Mat refined;  // a new array: the caller's mask stays as it is
    cv::bitwise_and(in_mask, keep, refined);
    res.mask = refined;
    res.mask_is_input = false;
    if (steps.on())
      print_line("std: " + format_fixed(dm.stats.std, 4) + ", std_rat: " +
                 format_fixed(dm.stats.std_rat, 4) + ", num_lb: " + py_str(dm.stats.num_lb));
  }

  // Closing and the odd square.
  const Int close_value = args.get_int_at_least("close_size", 1);
  if (close_value > kSpan) throw std::invalid_argument("close_size must be at most " + std::to_string(kSpan));
  const int close_size = static_cast<int>(close_value);
  const search::PaddedRegion region = search::prepare_region(res.mask, close_size, &steps);

  // The sweep with one best record and the collision test at the plates.
  // grip_h is handed back as given (an integer, or a whole real).
  auto grip_h_is_int = std::make_shared<bool>(true);
  const auto grip_h = std::make_shared<Lazy<Int>>(Lazy<Int>::read([&args, grip_h_is_int] {
    const Value v = args.get("grip_h");
    *grip_h_is_int = !v.is_real();
    return whole_at_least(v, "grip_h", 1);
  }));
  search::SweepSettings s;
  s.thetas = Lazy<AngleList>::read([&args] {
    const Number step = args.get_number("angle_step");
    return arange_angles(step.value, step.is_int, "angle_step");
  });
  s.npose = Lazy<Int>::fixed(1);
  s.grip_h = shared(grip_h);
  s.grip_w_min = real_key(args, "grip_w_min");
  s.grip_w_max = real_key(args, "grip_w_max");
  s.center_prior = bool_key(args, "center_prior");
  s.grip_d_sigma = real_key(args, "grip_d_sigma");
  s.grip_w_margin = shared(margin);
  s.color_image_without_rows = true;
  search::DepthCollision collision;
  collision.enabled = bool_key(args, "check_collision");
  collision.grip_deep = real_key(args, "grip_deep");
  collision.grip_w_margin = shared(margin);
  collision.samples = search::DepthCollision::Samples::PlatePoints;
  collision.depth = depth1;
  collision.region = &region;
  s.veto = [&collision](const search::Gap& g) { return collision(g); };

  const std::vector<search::Slot> slots = search::sweep(region, s, &steps);
  if (!slots[0].filled) {
    if (steps.on()) print_line("Cannot find grip pose");
    return res;
  }

  const search::Found f = search::assemble(region, slots, shared(grip_h))[0];
  res.found = true;
  res.rect = f.rect;
  res.plates = f.plates;
  res.pose = {f.center.col, f.center.row, f.width, (*grip_h)(), *grip_h_is_int,
              f.theta, s.thetas().integral};

  if (steps.on()) {
    search::write_optimal_mask(region, f, steps);
    const int m = static_cast<int>((*margin)());
    const auto to_patch = [&](Point q) {
      return Point{q.row + m - 1 - region.pad.top, q.col + m - 1 - region.pad.left};
    };
    const Point p1 = to_patch(f.plates_square[0]), p2 = to_patch(f.plates_square[1]);
    const Point p{static_cast<int>((p1.row + p2.row) / 2.0),
                  static_cast<int>((p1.col + p2.col) / 2.0)};
    depth_report(depth1, p1, p2, p, steps);
  }
  return res;
}

// ---- the per-frame road --------------------------------------------------------------

namespace {

// A box or crop coordinate truncated toward zero and held within the span
// (beyond it lies no pixel of any frame).
int trunc_coord(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= -double(kSpan)) return static_cast<int>(-kSpan);
  if (t >= double(kSpan)) return static_cast<int>(kSpan);
  return static_cast<int>(t);
}

int line_width(const Params& args, const char* key) {
  return static_cast<int>(args.get_int_in(key, kIntMin, kIntMax));
}

cv::Scalar scalar(const proc::Color& c) { return cv::Scalar(c[0], c[1], c[2]); }

// The detections as the depth refinement takes them (rows with a mask).
proc::Detections matting_detections(const std::vector<ClassBoxes>& dets) {
  proc::Detections out(dets.size());
  for (size_t j = 0; j < dets.size(); ++j) {
    const cv::Mat& b = dets[j].boxes;
    for (int i = 0; i < b.rows && i < static_cast<int>(dets[j].masks.size()); ++i) {
      proc::Detection d;
      const double* row = b.ptr<double>(i);
      d.x1 = row[0];
      d.y1 = row[1];
      d.x2 = row[2];
      d.y2 = row[3];
      d.score = row[b.cols - 1];
      d.mask = dets[j].masks[static_cast<size_t>(i)];
      out[j].push_back(d);
    }
  }
  return out;
}

}  // namespace

FrameResult find_grip_pose(const Params& args, const Frame& frame, const FrameHooks& hooks,
                           const DepthMaskFn& depth_mask) {
  const cv::Mat& org_im = frame.im;
  // Input records, then the banner.
  write_image("../results/in.png", org_im);
  write_image("../results/depth.png", frame.depth);
  print_line("---------------------------->>>>>>>>>> Find Grip Pose");

  if (org_im.type() != CV_8UC3)
    throw std::invalid_argument("im must be an 8-bit colour image of three channels");
  FrameResult out;
  out.im = org_im.clone();
  cv::Mat gray;
  cv::cvtColor(out.im, gray, cv::COLOR_BGR2GRAY);
  const int height = org_im.rows, width = org_im.cols;
  const auto t = std::chrono::steady_clock::now();
  const cv::Mat depth = channel0(frame.depth);

  // Workspace: args['crop_rect'] is read (and recorded as given) on every
  // call; its value counts only when crop_im is on.
  const Value given = hooks.take_crop_rect ? hooks.take_crop_rect() : args.get("crop_rect");
  std::array<int, 4> crop{0, 0, height, width};
  if (args.get_bool("crop_im")) {
    if (!given.is_list() || std::get<std::vector<double>>(given.v).size() < 4)
      throw std::invalid_argument("crop_rect must hold top, left, bottom and right");
    const std::vector<double>& r = std::get<std::vector<double>>(given.v);
    crop = {trunc_coord(r[0]), trunc_coord(r[1]), trunc_coord(r[2]), trunc_coord(r[3])};
  } else if (hooks.whole_image) {
    hooks.whole_image(crop);
  }
  const int top = crop[0], left = crop[1], bottom = crop[2], right = crop[3];
  // Crops: past the far edges only what lies inside; before the near edges 0,
  // so that crop pixel (r, c) is always image pixel (top + r, left + c).
  const auto crop_of = [&](const cv::Mat& m) {
    return search::cut_window(m, top, std::min(bottom, m.rows), left, std::min(right, m.cols));
  };
  cv::Mat depth_crop = crop_of(depth);
  const cv::Mat gray_crop = crop_of(gray);
  if (args.get_bool("depth_matting")) {
    const double rpn_theta = args.get_real("rpn_theta");
    const double eps = args.get_real("depth_matting_eps");
    depth_crop = proc::mask_guided_matting(gray_crop, depth_crop,
                                           matting_detections(frame.detections), {top, left},
                                           rpn_theta, eps);
  }
  write_image("../results/depth_crop.png", depth_crop);
  cv::rectangle(out.im, cv::Point(left, top), cv::Point(right, bottom), cv::Scalar(0, 0, 255),
                line_width(args, "line_thick"));

  cv::Mat all_masks(height, width, CV_8U, cv::Scalar(255));
  Int obj_ind = 0;
  const proc::CropRect crop_rect{top, left, bottom, right};

  const std::vector<std::string> classes = hooks.classes ? hooks.classes() : std::vector<std::string>{};
  for (size_t j = 0; j < classes.size(); ++j) {
    if (j >= frame.detections.size()) throw std::out_of_range("list index out of range");
    const ClassBoxes& cls = frame.detections[j];
    if (!cls.has_masks) throw std::out_of_range("list index out of range");
    const int num_boxes = cls.boxes.rows;
    if (num_boxes == 0) continue;
    if (classes[j] == "__background__") continue;
    if (cls.boxes.type() != CV_64FC1 || cls.boxes.cols < 5)
      throw std::invalid_argument("boxes need x1, y1, x2, y2 and a score");
    for (int i = 0; i < num_boxes; ++i) {
      // Box gates.
      const proc::Color color = proc::get_color(obj_ind);
      const double* row = cls.boxes.ptr<double>(i);
      proc::Box bbox{trunc_coord(row[0]), trunc_coord(row[1]), trunc_coord(row[2]), trunc_coord(row[3])};
      const double score = row[cls.boxes.cols - 1];
      if (score < args.get_real("rpn_theta")) {
        if (args.get_bool("show_steps"))
          print_line("Reg " + std::to_string(i) + ": rpn score: " + format_fixed(score, 2) +
                     " >> removed");
        continue;
      }
      const int m = static_cast<int>(margin_of(args));
      if (proc::box_out_of_workspace(bbox, crop_rect, m)) continue;
      if (static_cast<size_t>(i) >= cls.masks.size())
        throw std::out_of_range("list index out of range");
      cv::Mat det_mask = channel0(cls.masks[static_cast<size_t>(i)]);
      if (det_mask.depth() != CV_8U) det_mask.convertTo(det_mask, CV_8U);
      Point box_orig{bbox[1], bbox[0]};
      bbox = proc::truncate_box(bbox, crop_rect, static_cast<int>(margin_of(args)));
      // The region's mask cut to the truncated box and the depth window around it.
      const cv::Mat mask = search::cut_window(det_mask, bbox[1] - box_orig.row, bbox[3] - box_orig.row,
                                              bbox[0] - box_orig.col, bbox[2] - box_orig.col);
      const int mm = static_cast<int>(margin_of(args));
      const cv::Mat depth_box = search::cut_window(depth_crop, bbox[1] - top - mm, bbox[3] - top + mm,
                                                   bbox[0] - left - mm, bbox[2] - left + mm);

      // Region mask, label and marks.
      const int x1 = bbox[0], y1 = bbox[1], x2 = bbox[2], y2 = bbox[3];
      box_orig = {y1, x1};
      const Point box_center{static_cast<int>((y1 + static_cast<double>(y2)) / 2.0),
                             static_cast<int>((x1 + static_cast<double>(x2)) / 2.0)};
      std::vector<Point> loc1;
      for (int r = 0; r < mask.rows; ++r) {
        const uint8_t* p = mask.ptr<uint8_t>(r);
        for (int c = 0; c < mask.cols; ++c)
          if (p[c] == 255) loc1.push_back({r + y1, c + x1});
      }
      const auto inside = [&](const Point& q) {
        return q.row >= 0 && q.col >= 0 && q.row < height && q.col < width;
      };
      if (i < 255)  // 255 stays "no region"
        for (const Point& q : loc1)
          if (inside(q)) all_masks.at<uint8_t>(q.row, q.col) = static_cast<uint8_t>(i);
      if (args.get_bool("show_mask")) search::blend_mask(out.im, mask, box_orig, scalar(color));
      if (args.get_bool("show_steps"))
        cv::rectangle(out.im, cv::Point(x1, y1), cv::Point(x2, y2), scalar(color),
                      line_width(args, "line_thick"));
      if (args.get_bool("show_steps")) {
        const double scale = args.get_real("text_scale");
        const int thick = line_width(args, "text_thick");
        cv::putText(out.im, py_str(obj_ind), cv::Point(box_center.col, box_center.row),
                    cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), thick);
      }

      // Background-depth gate.
      std::vector<double> z;
      for (const Point& q : loc1) {
        double v;
        if (search::sample_depth(depth, q.row, q.col, &v) && v > 5) z.push_back(v);
      }
      double bg_rate = 1.0;
      if (!z.empty()) {
        const double min_depth = args.get_real("min_depth");
        const double max_depth = args.get_real("max_depth");
        size_t num_bg = 0;
        for (double v : z) num_bg += (v < min_depth || v > max_depth);
        bg_rate = static_cast<double>(num_bg) / static_cast<double>(z.size());
      }
      if (bg_rate > args.get_real("max_bg_rate") && args.get_bool("check_depth")) {
        if (args.get_bool("show_steps"))
          print_line("Reg " + std::to_string(i) + ": Ratio of bg pixels out of range: " +
                     format_fixed(bg_rate, 2) + ">> removed");
        continue;
      }

      // The grip of the region.
      if (args.get_bool("show_steps")) print_line("Reg " + py_str(obj_ind) + ": ");
      const GripLoc g = find_grip_loc(args, mask, depth_box, py_str(obj_ind), depth_mask);
      if (!g.found) continue;
      const int x_c = g.pose.x_c + box_orig.col, y_c = g.pose.y_c + box_orig.row;
      out.scores.push_back(py_round(score, 2));
      out.centers.push_back({x_c, y_c});
      out.thetas.push_back(g.pose.angle);
      out.thetas_int = g.pose.angle_is_int;
      out.widths.push_back(g.pose.width);
      if (args.get_bool("show_steps"))
        search::blend_mask(out.im, g.mask, box_orig, cv::Scalar(0, 255, 0));
      for (int k = 0; k < 4; ++k) {
        const Point a = g.rect[k], b = g.rect[(k + 1) % 4];
        cv::line(out.im, cv::Point(a.col + box_orig.col, a.row + box_orig.row),
                 cv::Point(b.col + box_orig.col, b.row + box_orig.row), scalar(color),
                 line_width(args, "line_thick"));
      }
      ++obj_ind;
    }
  }

  write_image("../results/all_masks.png", all_masks);
  write_image("../results/grip_out.png", out.im);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  print_line("Runtime: " + format_fixed(elapsed, 3) + " s");
  return out;
}

}  // namespace zorvex::morvik
