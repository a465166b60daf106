#include "detectors/tavrel.h"

#include <algorithm>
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

namespace zorvex::tavrel {

using search::Lazy;
using search::Point;

namespace {

using Int = std::int64_t;
using search::bool_key;
using search::channel0;
using search::int32_key;
using search::int_key;
using search::kSpan;
using search::line_width;
using search::margin_of;
using search::real_key;
using search::shared;
using search::trunc_coord;
using search::whole_at_least;

// The step folder: args['out_steps'], which must then be a path.
std::string step_folder(const Params& args) {
  const Value v = args.get("out_steps");
  if (!v.is_str()) throw TypeError("parameter 'out_steps' must be a path");
  return std::get<std::string>(v.v);
}

}  // namespace

GripLocs find_grip_loc(const Params& args, const cv::Mat& in_mask, const cv::Mat& depth_margin,
                       bool has_depth_margin, const std::string& ind, const DepthMaskFn& depth_mask_fn) {
  if (!in_mask.empty() && in_mask.type() != CV_8UC1)
    throw std::invalid_argument("in_mask must be a 2-D 8-bit mask");
  const std::string prefix = ind + "_";
  const search::FolderSteps steps(bool_key(args, "show_steps"),
                                  Lazy<std::string>::read([&args] { return step_folder(args); }),
                                  prefix, int32_key(args, "marker_size"),
                                  int32_key(args, "marker_thick"));
  // Depth counts only when the frame has it and the window was handed in.
  const auto have_depth = [&] { return args.get_bool("have_depth") && has_depth_margin; };
  if (steps.on()) {
    check_file_part(prefix, "region index");
    steps.write("in_mask.png", in_mask);
    if (have_depth()) steps.write("depth_margin.png", depth_margin);
  }

  GripLocs res;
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

  const cv::Mat depth1 = has_depth_margin ? channel0(depth_margin) : cv::Mat();
  const auto margin = std::make_shared<Lazy<Int>>(Lazy<Int>::read([&args] { return margin_of(args); }));

  // Depth refinement: the region narrowed to the pixels its depth supports.
  const bool depth_on = have_depth();
  if (depth_on) {
    const int m = static_cast<int>((*margin)());
    // The box's own depth; outside the window reads 0, keeping the (m, m) alignment.
    const cv::Mat depth = search::cut_window(depth1, m, m + in_mask.rows, m, m + in_mask.cols);
    if (args.get_bool("depth_mask")) {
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
  }

  // Closing and the odd square. Past the mask every closing size gives the
  // same result, so sizes beyond the span are taken at the span.
  const Int close_value = std::min(args.get_int_at_least("close_size", 1), kSpan);
  const search::PaddedRegion region =
      search::prepare_region(res.mask, static_cast<int>(close_value), &steps);

  // The sweep: npose slots, dy stripes, the collision test at the plate points.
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
  s.npose = Lazy<Int>::read([&args] { return args.get_int_at_least("npose", 1); });
  s.grip_h = shared(grip_h);
  s.dy = Lazy<Int>::read([&args] { return args.get_int_at_least("dy", 1); });
  s.grip_w_min = real_key(args, "grip_w_min");
  s.grip_w_max = real_key(args, "grip_w_max");
  s.center_prior = bool_key(args, "center_prior");
  s.grip_d_sigma = real_key(args, "grip_d_sigma");
  s.grip_w_margin = shared(margin);
  s.color_image_without_rows = false;
  search::DepthCollision collision;
  // The test runs with check_collision on, and then only on a frame with depth.
  collision.enabled =
      Lazy<bool>::read([&args, &have_depth] { return args.get_bool("check_collision") && have_depth(); });
  collision.grip_deep = real_key(args, "grip_deep");
  collision.grip_w_margin = shared(margin);
  collision.samples = search::DepthCollision::Samples::PlatePoints;
  collision.depth = depth1;
  collision.region = &region;
  s.veto = [&collision](const search::Gap& g) { return collision(g); };

  const std::vector<search::Slot> slots = search::sweep(region, s, &steps);
  const std::vector<search::Found> found = search::assemble(region, slots, shared(grip_h));
  if (found.empty()) {
    if (steps.on()) print_line("Cannot find grip pose");
    return res;
  }

  res.found = true;
  res.angle_is_int = s.thetas().integral;
  for (const search::Found& f : found) {
    res.rects.push_back(f.rect);
    res.poses.push_back({f.center.col, f.center.row, f.width, (*grip_h)(), *grip_h_is_int, f.theta});
    if (steps.on()) {
      search::write_optimal_mask(region, f, steps);
      if (have_depth()) search::plate_depth_report(depth1, region, f.plates_square, (*margin)(), steps);
    }
  }
  return res;
}

// ---- the per-frame road --------------------------------------------------------------

namespace {

cv::Scalar scalar(const proc::Color& c) { return cv::Scalar(c[0], c[1], c[2]); }

// The detections as the depth matting takes them (rows with a mask).
proc::Detections matting_detections(const std::vector<search::ClassBoxes>& dets) {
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

// The pixels of `mask` equal to 255 placed at `origin`, in row-major order.
std::vector<Point> region_pixels(const cv::Mat& mask, Point origin) {
  std::vector<Point> out;
  for (int r = 0; r < mask.rows; ++r) {
    const uint8_t* p = mask.ptr<uint8_t>(r);
    for (int c = 0; c < mask.cols; ++c)
      if (p[c] == 255) out.push_back({r + origin.row, c + origin.col});
  }
  return out;
}

// The share of a region's valid depth samples (above 5) that lie outside
// [min_depth, max_depth]; 1 without any valid sample (then neither limit is read).
double background_rate(const Params& args, const cv::Mat& depth, const std::vector<Point>& pixels) {
  std::vector<double> z;
  for (const Point& q : pixels) {
    double v;
    if (search::sample_depth(depth, q.row, q.col, &v) && v > 5) z.push_back(v);
  }
  if (z.empty()) return 1.0;
  const double min_depth = args.get_real("min_depth");
  const double max_depth = args.get_real("max_depth");
  size_t num_bg = 0;
  for (double v : z) num_bg += (v < min_depth || v > max_depth);
  return static_cast<double>(num_bg) / static_cast<double>(z.size());
}

}  // namespace

FrameResult find_grip_pose(Params& args, const Frame& frame, const FrameHooks& hooks,
                           const DepthMaskFn& depth_mask) {
  // Intake: the depth flag, the step folder and the input step images.
  args.set("have_depth", Value(frame.has_depth));
  const bool show = args.get_bool("show_steps");
  std::string out_steps;
  if (show) {
    if (!args.has("out_steps")) args.set("out_steps", Value("../steps"));
    out_steps = step_folder(args);
    if (!path_exists(out_steps)) make_dirs(out_steps);
    write_image(join_path(out_steps, "in.png"), frame.im);
    if (args.get_bool("have_depth")) write_image(join_path(out_steps, "depth.png"), frame.depth);
  }
  print_line("---------------------------->>>>>>>>>> Find Grip Pose");

  const cv::Mat& org_im = frame.im;
  if (org_im.type() != CV_8UC3)
    throw std::invalid_argument("im must be an 8-bit colour image of three channels");
  FrameResult out;
  out.im = org_im.clone();
  cv::Mat gray;
  cv::cvtColor(out.im, gray, cv::COLOR_BGR2GRAY);
  const int height = org_im.rows, width = org_im.cols;
  const auto t = std::chrono::steady_clock::now();
  const bool have_depth = args.get_bool("have_depth");
  const cv::Mat depth = have_depth ? channel0(frame.depth) : cv::Mat();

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
  cv::Mat depth_crop;
  if (args.get_bool("have_depth")) {
    depth_crop = crop_of(depth);
    if (args.get_bool("depth_matting")) {
      const cv::Mat gray_crop = crop_of(gray);
      const double rpn_theta = args.get_real("rpn_theta");
      const double eps = args.get_real("depth_matting_eps");
      depth_crop = proc::mask_guided_matting(gray_crop, depth_crop,
                                             matting_detections(frame.detections), {top, left},
                                             rpn_theta, eps);
    }
    if (args.get_bool("show_steps")) write_image(join_path(step_folder(args), "depth_crop.png"), depth_crop);
  }
  cv::rectangle(out.im, cv::Point(left, top), cv::Point(right, bottom), cv::Scalar(0, 0, 255),
                line_width(args, "line_thick"));

  cv::Mat all_masks(height, width, CV_8U, cv::Scalar(255));
  Int obj_ind = 0;
  const proc::CropRect crop_rect{top, left, bottom, right};

  const std::vector<std::string> classes = hooks.classes ? hooks.classes() : args.get_str_list("classes");
  for (size_t j = 0; j < classes.size(); ++j) {
    if (j >= frame.detections.size()) throw std::out_of_range("list index out of range");
    const search::ClassBoxes& cls = frame.detections[j];
    if (!cls.has_masks) throw std::out_of_range("list index out of range");
    const int num_boxes = cls.boxes.rows;
    if (num_boxes == 0 || classes[j] == "__background__") continue;
    if (cls.boxes.type() != CV_64FC1 || cls.boxes.cols < 5)
      throw std::invalid_argument("boxes need x1, y1, x2, y2 and a score");
    for (int i = 0; i < num_boxes; ++i) {
      // Detection gates: score, then workspace.
      const proc::Color color = proc::get_color(obj_ind);
      const double* row = cls.boxes.ptr<double>(i);
      proc::Box bbox{trunc_coord(row[0]), trunc_coord(row[1]), trunc_coord(row[2]), trunc_coord(row[3])};
      const double score = row[cls.boxes.cols - 1];
      if (score < args.get_real("rpn_theta")) {
        if (args.get_bool("show_steps"))
          print_line("Reg " + std::to_string(i) + ": rpn score: " + format_fixed(score, 2) + " >> removed");
        continue;
      }
      if (proc::box_out_of_workspace(bbox, crop_rect, static_cast<int>(margin_of(args)))) continue;

      // Region box and mask: the mask cut to the clipped box, the depth window around it.
      if (static_cast<size_t>(i) >= cls.masks.size()) throw std::out_of_range("list index out of range");
      cv::Mat det_mask = channel0(cls.masks[static_cast<size_t>(i)]);
      if (det_mask.depth() != CV_8U) det_mask.convertTo(det_mask, CV_8U);
      Point box_orig{bbox[1], bbox[0]};
      const int m = static_cast<int>(margin_of(args));
      bbox = proc::truncate_box(bbox, crop_rect, m);
      const auto cut = [](const cv::Mat& src, int r0, int r1, int c0, int c1) {
        return search::cut_window(src, r0, std::min(r1, src.rows), c0, std::min(c1, src.cols));
      };
      cv::Mat mask = cut(det_mask, bbox[1] - box_orig.row, bbox[3] - box_orig.row,
                         bbox[0] - box_orig.col, bbox[2] - box_orig.col);
      cv::Mat depth_box;
      if (args.get_bool("have_depth"))
        depth_box = cut(depth_crop, bbox[1] - top - m, bbox[3] - top + m, bbox[0] - left - m,
                        bbox[2] - left + m);
      box_orig = {bbox[1], bbox[0]};
      const Point box_center{static_cast<int>((bbox[1] + static_cast<double>(bbox[3])) / 2.0),
                             static_cast<int>((bbox[0] + static_cast<double>(bbox[2])) / 2.0)};
      const std::vector<Point> loc1 = region_pixels(mask, box_orig);
      if (i < 255)  // 255 stays "no region"; larger indices have no 8-bit label
        for (const Point& q : loc1)
          if (q.row >= 0 && q.col >= 0 && q.row < height && q.col < width)
            all_masks.at<uint8_t>(q.row, q.col) = static_cast<uint8_t>(i);

      // Overlay, then the background-depth gate.
      if (args.get_bool("show_mask")) search::blend_mask(out.im, mask, box_orig, scalar(color));
      if (args.get_bool("show_steps"))
        cv::rectangle(out.im, cv::Point(bbox[0], bbox[1]), cv::Point(bbox[2], bbox[3]), scalar(color),
                      line_width(args, "line_thick"));
      if (args.get_bool("show_steps")) {
        const double scale = args.get_real("text_scale");
        const int thick = line_width(args, "text_thick");
        cv::putText(out.im, py_str(obj_ind), cv::Point(box_center.col, box_center.row),
                    cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), thick);
      }
      if (args.get_bool("have_depth")) {
        const double bg_rate = background_rate(args, depth, loc1);
        if (bg_rate > args.get_real("max_bg_rate") && args.get_bool("check_depth")) {
          if (args.get_bool("show_steps"))
            print_line("Reg " + std::to_string(i) + ": Ratio of bg pixels out of range: " +
                       format_fixed(bg_rate, 2) + ">> removed");
          continue;
        }
      }

      // The grips of the region.
      if (args.get_bool("show_steps")) print_line("Reg " + py_str(obj_ind) + ": ");
      const bool with_depth = args.get_bool("have_depth");
      const GripLocs g =
          hooks.find_grip_loc
              ? hooks.find_grip_loc(mask, obj_ind, with_depth ? &depth_box : nullptr)
              : find_grip_loc(args, mask, depth_box, with_depth, py_str(obj_ind), depth_mask);
      if (!g.found) continue;
      for (size_t k = 0; k < g.poses.size() && k < g.rects.size(); ++k) {
        const GripPose& p = g.poses[k];
        out.scores.push_back(py_round(score, 2));
        out.centers.push_back({p.x_c + box_orig.col, p.y_c + box_orig.row});
        out.thetas.push_back(p.angle);
        out.thetas_int = g.angle_is_int;
        out.widths.push_back(p.width);
        // The grip: the region tinted green (step images only), then its four sides.
        if (args.get_bool("show_steps")) search::blend_mask(out.im, g.mask, box_orig, cv::Scalar(0, 255, 0));
        const std::array<Point, 4>& rect = g.rects[k];
        for (int e = 0; e < 4; ++e) {
          const Point a = rect[e], b = rect[(e + 1) % 4];
          cv::line(out.im, cv::Point(a.col + box_orig.col, a.row + box_orig.row),
                   cv::Point(b.col + box_orig.col, b.row + box_orig.row), scalar(color),
                   line_width(args, "line_thick"));
        }
      }
      ++obj_ind;
    }
  }

  write_image("../results/all_masks.png", all_masks);
  write_image("../results/grip_out.png", out.im);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  print_line("Runtime: " + format_fixed(elapsed, 3) + " s");
  return out;
}

}  // namespace zorvex::tavrel
