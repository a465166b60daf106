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
using search::margin_of;
using search::shared;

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
  if (search::size_gate_removes(args, in_mask, steps)) return res;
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
      res.mask = search::refine_by_depth(args, in_mask, depth, depth_mask_fn, steps);
      res.mask_is_input = false;
    }
  }

  // Closing and the odd square. Past the mask every closing size gives the
  // same result, so sizes beyond the span are taken at the span.
  const Int close_value = std::min(args.get_int_at_least("close_size", 1), kSpan);
  const search::PaddedRegion region =
      search::prepare_region(res.mask, static_cast<int>(close_value), &steps);

  // The sweep: npose slots, dy stripes, the collision test at the plate points.
  const search::PlateHeight grip_h = search::plate_height(args);
  search::SweepSettings s = search::sweep_settings(args, grip_h, margin);
  s.npose = Lazy<Int>::read([&args] { return args.get_int_at_least("npose", 1); });
  s.dy = Lazy<Int>::read([&args] { return args.get_int_at_least("dy", 1); });
  s.color_image_without_rows = false;
  search::DepthCollision collision = search::plate_collision(args, margin, depth1, region);
  // The test runs with check_collision on, and then only on a frame with depth.
  collision.enabled =
      Lazy<bool>::read([&args, &have_depth] { return args.get_bool("check_collision") && have_depth(); });
  s.veto = [&collision](const search::Gap& g) { return collision(g); };

  const std::vector<search::Slot> slots = search::sweep(region, s, &steps);
  const std::vector<search::Found> found = search::assemble(region, slots, shared(grip_h.value));
  if (found.empty()) {
    if (steps.on()) print_line("Cannot find grip pose");
    return res;
  }

  res.found = true;
  const bool angle_is_int = s.thetas().integral;
  for (const search::Found& f : found) {
    res.rects.push_back(f.rect);
    res.poses.push_back({search::whole_number(f.center.col), search::whole_number(f.center.row),
                         search::whole_number(f.width), (*grip_h.value)(), *grip_h.is_int,
                         Number{f.theta, angle_is_int}});
    if (steps.on()) {
      search::write_optimal_mask(region, f, steps);
      if (have_depth()) search::plate_depth_report(depth1, region, f.plates_square, (*margin)(), steps);
    }
  }
  return res;
}

// ---- the per-frame road --------------------------------------------------------------

void begin_frame(Params& args, bool has_depth) {
  args.set("have_depth", Value(has_depth));
  search::prepare_step_folder(args);
}

FrameResult find_grip_pose(Params& args, const Frame& frame, const FrameHooks& hooks,
                           const DepthMaskFn& depth_mask) {
  // Intake: the depth flag, the step folder and the input step images.
  if (!frame.begun) begin_frame(args, frame.has_depth);
  if (args.get_bool("show_steps")) {
    const std::string out_steps = step_folder(args);
    write_image(join_path(out_steps, "in.png"), frame.im);
    if (args.get_bool("have_depth")) write_image(join_path(out_steps, "depth.png"), frame.depth);
  }
  print_line("---------------------------->>>>>>>>>> Find Grip Pose");

  const cv::Mat& org_im = frame.im;
  search::Drawing drawing = search::start_drawing(org_im);
  FrameResult out;
  out.im = drawing.im;
  const cv::Mat& gray = drawing.gray;
  const int height = org_im.rows, width = org_im.cols;
  const auto t = std::chrono::steady_clock::now();
  const cv::Mat depth = args.get_bool("have_depth") ? channel0(frame.depth) : cv::Mat();

  // Workspace, the depth crop with its optional matting, the workspace's outline.
  const std::array<int, 4> crop = search::workspace_of(args, hooks, height, width);
  const int top = crop[0], left = crop[1], bottom = crop[2], right = crop[3];
  const Point origin = search::crop_origin(crop);  // image pixel of the crops' (0, 0)
  cv::Mat depth_crop;
  if (args.get_bool("have_depth")) {
    depth_crop = search::matted_depth_crop(
        args, search::crop_window(gray, crop), search::crop_window(depth, crop),
        [&] { return search::matting_detections(frame.detections); }, {origin.row, origin.col});
    if (args.get_bool("show_steps")) write_image(join_path(step_folder(args), "depth_crop.png"), depth_crop);
  }
  cv::rectangle(out.im, cv::Point(left, top), cv::Point(right, bottom), cv::Scalar(0, 0, 255),
                args.get_line_thickness("line_thick"));

  cv::Mat all_masks(height, width, CV_8U, cv::Scalar(255));
  Int obj_ind = 0;
  const proc::CropRect crop_rect{top, left, bottom, right};
  const std::vector<std::string> classes = hooks.classes ? hooks.classes() : args.get_str_list("classes");
  for (size_t j = 0; j < classes.size(); ++j) {
    const search::ClassBoxes* cls = search::walked_class(frame.detections, j, classes[j]);
    if (!cls) continue;
    for (int i = 0; i < cls->boxes.rows; ++i) {
      // Detection gates: score, then workspace.
      const proc::Color color = proc::get_color(obj_ind);
      const search::DetectionRow row = search::detection_row(cls->boxes, i, org_im.size());
      const proc::Box& bbox = row.box;
      const double score = row.score;
      if (search::below_score(args, score, i)) continue;
      if (proc::box_out_of_workspace(bbox, crop_rect, static_cast<int>(margin_of(args)))) continue;
      if (!row.holds_region) continue;

      // The region cut to its clipped box, the depth window around it (grown
      // by the margin; zeros before the crop keep the (m, m) alignment).
      const int m = static_cast<int>(margin_of(args));
      const search::Region region =
          search::cut_region(*cls, i, bbox, crop_rect, m, false, search::mask_name(i, classes[j]));
      const proc::Box& b = region.bbox;
      cv::Mat depth_box;
      if (args.get_bool("have_depth"))
        depth_box = search::cut_window(depth_crop, b[1] - origin.row - m,
                                       std::min(b[3] - origin.row + m, depth_crop.rows), b[0] - origin.col - m,
                                       std::min(b[2] - origin.col + m, depth_crop.cols));
      search::label_region(all_masks, region, i);

      // Overlay, then the background-depth gate.
      search::draw_region(args, out.im, region, color, obj_ind);
      if (args.get_bool("have_depth") && search::background_removes(args, depth, region, i)) continue;

      // The grips of the region.
      if (args.get_bool("show_steps")) print_line("Reg " + py_str(obj_ind) + ": ");
      const bool with_depth = args.get_bool("have_depth");
      const GripLocs g =
          hooks.find_grip_loc
              ? hooks.find_grip_loc(region.mask, obj_ind, with_depth ? &depth_box : nullptr)
              : find_grip_loc(args, region.mask, depth_box, with_depth, py_str(obj_ind), depth_mask);
      if (!g.found) continue;
      for (size_t k = 0; k < g.poses.size() && k < g.rects.size(); ++k) {
        const GripPose& p = g.poses[k];
        out.scores.push_back(py_round(score, 2));
        // Plain addition: a fractional centre keeps its fraction.
        out.centers.push_back({Number{p.x_c.value + region.box_orig.col, p.x_c.is_int},
                               Number{p.y_c.value + region.box_orig.row, p.y_c.is_int}});
        out.thetas.push_back(p.angle);
        out.widths.push_back(p.width);
        search::draw_grip(args, out.im, g.mask, g.rects[k], region.box_orig, color);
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
