/*
 * Implements the region grip detector. find_grip_loc searches one region mask for a single best
 * two-plate grip. find_grip_pose walks every class's boxes in a frame, cuts each region and its
 * depth window, gates it, and collects the grips in frame coordinates. Most of the steps live in
 * search helpers; this file fixes their order and the data each one gets.
 */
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
using search::bool_key;
using search::channel0;
using search::int32_key;
using search::int_key;
using search::kSpan;
using search::margin_of;
using search::shared;

}  // namespace

GripLoc find_grip_loc(const Params& args, const cv::Mat& in_mask, const cv::Mat& depth_margin,
                      const std::string& ind, const DepthMaskFn& depth_mask_fn) {
  // An empty mask passes this check and is handled after the size gate.
  if (!in_mask.empty() && in_mask.type() != CV_8UC1)
    throw std::invalid_argument("in_mask must be a 2-D 8-bit mask");
  // Step folder and file prefix, decided anew on every call. The folder's
  // value is taken whatever it is; it must be a path only when images are written.
  const Value out_value = args.has("out_steps") ? args.get("out_steps") : Value("../steps");
  const Lazy<std::string> out_dir = Lazy<std::string>::read([out_value] {
    if (!out_value.is_str()) throw TypeError("parameter 'out_steps' must be a path");
    return std::get<std::string>(out_value.v);
  });
  // The prefix names every step image of this region, so an ind of "3" gives files such as
  // "3_in_mask.png".
  const std::string prefix = ind + "_";
  const search::FolderSteps steps(bool_key(args, "show_steps"), out_dir, prefix,
                                  int32_key(args, "marker_size"), int32_key(args, "marker_thick"));
  if (steps.on()) {
    // The prefix becomes part of file names, so it is checked before the folder is made and the
    // first image is written.
    check_file_part(prefix, "region index");
    make_dirs(out_dir());
    steps.write("in_mask.png", in_mask);
    steps.write("depth_margin.png", depth_margin);
  }

  // Until depth refinement runs, the result carries the caller's own mask, flagged by
  // mask_is_input; every early return keeps it that way.
  GripLoc res;
  res.mask = in_mask;
  res.mask_is_input = true;

  // Region size gate: only pixels equal to 255 count.
  if (search::size_gate_removes(args, in_mask, steps)) return res;
  // An empty mask that got past the size gate still cannot be searched, so the call returns
  // unfound.
  if (in_mask.empty()) {
    if (steps.on()) print_line("Cannot find grip pose");
    return res;
  }

  const cv::Mat depth1 = channel0(depth_margin);
  // The margin is read through a Lazy held in a shared pointer, and the depth cut, the sweep
  // settings and the collision test all share that same object.
  const auto margin = std::make_shared<Lazy<Int>>(Lazy<Int>::read([&args] { return margin_of(args); }));

  // Depth refinement: the region narrowed to the pixels its depth supports.
  if (args.get_bool("depth_mask")) {
    // The depth patch is wider than the mask by the margin on each side, so cutting rows m to m +
    // rows and columns m to m + cols aligns it pixel for pixel with the mask. For example, a 40x30
    // mask with margin 10 takes rows 10..50 and columns 10..40.
    const int m = static_cast<int>((*margin)());
    const cv::Mat depth =
        search::cut_window(depth1, m, m + in_mask.rows, m, m + in_mask.cols);
    // From here on, res.mask is the refined array, not the caller's.
    res.mask = search::refine_by_depth(args, in_mask, depth, depth_mask_fn, steps);
    res.mask_is_input = false;
  }

  // Closing and the odd square.
  const Int close_value = args.get_int_at_least("close_size", 1);
  // close_size must lie between 1 and kSpan; values outside that range are refused before any
  // closing runs.
  if (close_value > kSpan) throw std::invalid_argument("close_size must be at most " + std::to_string(kSpan));
  const int close_size = static_cast<int>(close_value);
  const search::PaddedRegion region = search::prepare_region(res.mask, close_size, &steps);

  // The sweep with one best record and the collision test at the plates.
  // grip_h is handed back as given (an integer, or a whole real).
  const search::PlateHeight grip_h = search::plate_height(args);
  search::SweepSettings s = search::sweep_settings(args, grip_h, margin);
  // npose is pinned to 1, so a single best record is kept whatever args holds.
  s.npose = Lazy<Int>::fixed(1);
  s.color_image_without_rows = true;
  search::DepthCollision collision = search::plate_collision(args, margin, depth1, region);
  // The collision test is built either way; check_collision only switches it on or off.
  collision.enabled = bool_key(args, "check_collision");
  // The veto holds collision by reference and is used only inside the sweep below, while collision
  // is still alive.
  s.veto = [&collision](const search::Gap& g) { return collision(g); };

  const std::vector<search::Slot> slots = search::sweep(region, s, &steps);
  // slots[0] is the one record that npose 1 gives; if it is unfilled, no gap passed the sweep.
  if (!slots[0].filled) {
    if (steps.on()) print_line("Cannot find grip pose");
    return res;
  }

  const search::Found f = search::assemble(region, slots, shared(grip_h.value))[0];
  res.found = true;
  res.rect = f.rect;
  res.plates = f.plates;
  // x takes the centre's column and y its row. grip_h is read back as given, together with its int
  // flag, and the angle's integral flag comes from the sweep's thetas.
  res.pose = {f.center.col, f.center.row, f.width, (*grip_h.value)(), *grip_h.is_int,
              f.theta, s.thetas().integral};

  if (steps.on()) {
    search::write_optimal_mask(region, f, steps);
    search::plate_depth_report(depth1, region, f.plates_square, (*margin)(), steps);
  }
  return res;
}

// ---- the per-frame road --------------------------------------------------------------

FrameResult find_grip_pose(const Params& args, const Frame& frame, const FrameHooks& hooks,
                           const DepthMaskFn& depth_mask) {
  const cv::Mat& org_im = frame.im;
  // Input records, then the banner.
  write_image("../results/in.png", org_im);
  write_image("../results/depth.png", frame.depth);
  print_line("---------------------------->>>>>>>>>> Find Grip Pose");

  search::Drawing drawing = search::start_drawing(org_im);
  FrameResult out;
  out.im = drawing.im;
  const cv::Mat& gray = drawing.gray;
  const int height = org_im.rows, width = org_im.cols;
  const auto t = std::chrono::steady_clock::now();
  const cv::Mat depth = channel0(frame.depth);

  // Workspace, the depth crop with its optional matting, the workspace's outline.
  const std::array<int, 4> crop = search::workspace_of(args, hooks, height, width);
  const int top = crop[0], left = crop[1], bottom = crop[2], right = crop[3];
  const Point origin = search::crop_origin(crop);  // image pixel of the crops' (0, 0)
  // The matting detections are passed as a callable, so they are gathered only when
  // matted_depth_crop calls it.
  const cv::Mat depth_crop = search::matted_depth_crop(
      args, search::crop_window(gray, crop), search::crop_window(depth, crop),
      [&] { return search::matting_detections(frame.detections); }, {origin.row, origin.col});
  write_image("../results/depth_crop.png", depth_crop);
  cv::rectangle(out.im, cv::Point(left, top), cv::Point(right, bottom), cv::Scalar(0, 0, 255),
                args.get_line_thickness("line_thick"));

  // all_masks starts white, and label_region marks every region that reaches it, including those
  // the background gate drops afterwards.
  cv::Mat all_masks(height, width, CV_8U, cv::Scalar(255));
  // obj_ind counts the grips found, not the boxes. It picks the colour, numbers the region and
  // names its step images, and it advances only when a grip is kept.
  Int obj_ind = 0;
  const proc::CropRect crop_rect{top, left, bottom, right};

  // Without a classes hook no class is walked and the result stays empty, though the result images
  // are still written.
  const std::vector<std::string> classes = hooks.classes ? hooks.classes() : std::vector<std::string>{};
  for (size_t j = 0; j < classes.size(); ++j) {
    const ClassBoxes* cls = search::walked_class(frame.detections, j, classes[j]);
    if (!cls) continue;
    for (int i = 0; i < cls->boxes.rows; ++i) {
      // Box gates.
      const proc::Color color = proc::get_color(obj_ind);
      const search::DetectionRow row = search::detection_row(cls->boxes, i, org_im.size());
      const proc::Box& bbox = row.box;
      const double score = row.score;
      // The gates run in order: score, workspace with the margin, then whether the row carries a
      // region mask.
      if (search::below_score(args, score, i)) continue;
      if (proc::box_out_of_workspace(bbox, crop_rect, static_cast<int>(margin_of(args)))) continue;
      if (!row.holds_region) continue;
      // The region's mask cut to the truncated box (its size kept) and the depth window around it.
      const search::Region region = search::cut_region(*cls, i, bbox, crop_rect, static_cast<int>(margin_of(args)),
                                                       true, search::mask_name(i, classes[j]));
      const proc::Box& b = region.bbox;
      const int mm = static_cast<int>(margin_of(args));
      // b is in image pixels; subtracting origin moves it onto depth_crop, and mm widens it on
      // every side to match find_grip_loc's depth_margin. For example, origin (100, 50), b = (60,
      // 120, 90, 160) and mm 10 give rows 10..70 and columns 0..50.
      const cv::Mat depth_box = search::cut_window(depth_crop, b[1] - origin.row - mm, b[3] - origin.row + mm,
                                                   b[0] - origin.col - mm, b[2] - origin.col + mm);

      // Label and marks, then the background-depth gate.
      search::label_region(all_masks, region, i);
      search::draw_region(args, out.im, region, color, obj_ind);
      if (search::background_removes(args, depth, region, i)) continue;

      // The grip of the region.
      if (args.get_bool("show_steps")) print_line("Reg " + py_str(obj_ind) + ": ");
      HostGrip g;
      if (hooks.find_grip_loc) {
        // A host search receives the running number as an integer, while the detector's own search
        // receives its text.
        g = hooks.find_grip_loc(region.mask, depth_box, obj_ind);
      } else {
        const GripLoc own = find_grip_loc(args, region.mask, depth_box, py_str(obj_ind), depth_mask);
        // The detector's own pose is made whole and wrapped as Numbers, so both paths fill the
        // same HostGrip.
        g = {own.found, search::whole_number(own.pose.x_c), search::whole_number(own.pose.y_c),
             search::whole_number(own.pose.width), Number{own.pose.angle, own.pose.angle_is_int},
             own.rect, own.mask};
      }
      if (!g.found) continue;
      const Point& box_orig = region.box_orig;
      // The score, centre, angle and width are appended together, which keeps the result lists
      // index-aligned.
      out.scores.push_back(py_round(score, 2));
      // Plain addition: a fractional centre keeps its fraction.
      out.centers.push_back({Number{g.x_c.value + box_orig.col, g.x_c.is_int},
                             Number{g.y_c.value + box_orig.row, g.y_c.is_int}});
      out.thetas.push_back(g.angle);
      out.widths.push_back(g.width);
      search::draw_grip(args, out.im, g.mask, g.rect, box_orig, color);
      ++obj_ind;
    }
  }

  // Both images are written after the loop, whatever was found.
  write_image("../results/all_masks.png", all_masks);
  write_image("../results/grip_out.png", out.im);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  print_line("Runtime: " + format_fixed(elapsed, 3) + " s");
  return out;
}

}  // namespace zorvex::morvik
