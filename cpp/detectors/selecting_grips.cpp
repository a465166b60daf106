/*
 * Implements the selecting detector's steps, in the order a caller uses them: open_frame sets
 * have_depth and checks the image, settle_frame fixes the crop rectangle and writes the workspace
 * centre, collect_for_frame walks the detections, and choose_for_frame ranks the grips. collect
 * marks every searched region into one foreground mask and hands each region's cut mask to
 * find_grip_loc, which sweeps it through the search library and maps the grips back out. Settings
 * are wrapped in lazy readers, so a key is read only when the search first asks for it. FrameHooks
 * can replace collection, selection, the image, the crop rectangle and the centre write.
 */
#include "detectors/selecting_grips.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "core/image_io.h"
#include "core/pyformat.h"
#include "core/sink.h"
#include "platform/proc_utils.h"
#include "search/pose_choice.h"
#include "search/region_road.h"

namespace zorvex::selecting {

using search::Lazy;
using search::PointD;

namespace {

using Int = std::int64_t;

using search::kSpan;
// Bounds for keys that must fit an int, such as drawing sizes and marker settings.
constexpr Int kIntMin = std::numeric_limits<int>::min(), kIntMax = std::numeric_limits<int>::max();
// A sweep of more angles than this (a step below 0.005 degrees) would run for hours.
constexpr double kMaxAngles = 36001;

// A setting read once, the first time any copy of it is asked.
template <class T>
Lazy<T> once(std::function<T()> fn) {
  // The shared pointer makes every copy of the returned Lazy call into one inner Lazy, so copies
  // share its state instead of each holding its own.
  auto p = std::make_shared<Lazy<T>>(Lazy<T>::read(std::move(fn)));
  return Lazy<T>::read([p] { return (*p)(); });
}

Lazy<Int> int32_key(const Params& args, const char* key) {
  // args is captured by reference, so it must outlive every copy of the returned reader.
  return once<Int>([&args, key] { return args.get_int_in(key, kIntMin, kIntMax); });
}

// The length of a list head, read once: any integer, one beyond 64 bits
// (which reaches the host as a whole real that large) taken as the largest.
Int head_length(const Params& args, const std::string& key) {
  const Value v = args.get(key);
  // A finite real of magnitude at least 2^63 saturates by sign: 1e20 gives the largest Int and
  // -1e20 the smallest.
  if (v.is_real() && std::isfinite(std::get<double>(v.v)) &&
      std::abs(std::get<double>(v.v)) >= 9223372036854775808.0)
    return std::get<double>(v.v) > 0 ? std::numeric_limits<Int>::max() : std::numeric_limits<Int>::min();
  // Any other value goes through a one-key copy, so get_int applies its usual conversion and
  // errors.
  MapParams one;
  one.set(key, v);
  return one.get_int(key);
}

AngleList angles_of(const Params& args) {
  const Number step = args.get_number("angle_step");
  if (!std::isfinite(step.value))
    throw std::invalid_argument("angle_step must be a finite number of degrees");
  // For a positive step, (180 + step) / step bounds the angle count: a step of 0.01 gives about
  // 18001, while 0.004 gives about 45001 and is refused. Non-positive steps are left to
  // arange_angles.
  if (step.value > 0 && (180.0 + step.value) / step.value > kMaxAngles)
    throw std::invalid_argument("angle_step must be at least 0.005 degrees");
  return arange_angles(step.value, step.is_int, "angle_step");
}

}  // namespace

// ---- the region search ----------------------------------------------------------------

std::vector<RegionGrip> find_grip_loc(const Params& args, const cv::Mat& in_mask,
                                      const std::string& ind, PointD box_org, PointD crop) {
  // An empty mask is allowed here; it is stopped after the size gate.
  if (!in_mask.empty() && in_mask.type() != CV_8UC1)
    throw std::invalid_argument("in_mask must be a 2-D 8-bit mask");
  const std::string prefix = ind + "_";
  const Lazy<std::string> out_dir = once<std::string>([&args] { return args.get_str("out_steps"); });
  const search::FolderSteps steps(once<bool>([&args] { return args.get_bool("show_steps"); }), out_dir,
                                  prefix, int32_key(args, "marker_size"),
                                  int32_key(args, "marker_thick"));
  if (steps.on()) {
    // The region index becomes part of file names, so it is checked before anything is written.
    check_file_part(prefix, "region index");
    steps.write("in_mask.png", in_mask);
  }

  // Size gate: only pixels equal to 255 count.
  const Int n = search::count_region_pixels(in_mask, search::PixelTest::Equal255);
  const auto min_size = once<Int>([&args] { return args.get_int("min_size"); });
  const auto max_size = once<Int>([&args] { return args.get_int("max_size"); });
  // && evaluates left to right, so check_size is read only for a region outside the size range.
  if (search::outside_size_range(n, min_size, max_size) && args.get_bool("check_size")) {
    if (steps.on()) print_line("Detected region size: " + py_str(n) + " >> removed");
    return {};
  }
  if (in_mask.empty()) {
    if (steps.on()) print_line("Cannot find grip pose");
    return {};
  }

  // Closing: a kernel wider than twice the mask covers the whole mask from
  // every pixel, so any larger one closes alike.
  const Int close_size = args.get_int_at_least("close_size", 1);
  // The clamp also keeps close_size within int: for a 40 x 100 mask, widest is 201, so a
  // close_size of 500 becomes 201.
  const Int widest = 2 * Int(std::max(in_mask.rows, in_mask.cols)) + 1;
  const search::PaddedRegion region =
      search::prepare_region(in_mask, static_cast<int>(std::min(close_size, widest)), &steps);

  // grip_h is handed back as given (an integer, or a whole real); the plate
  // window of a height beyond twice the square covers every row alike.
  auto grip_h_is_int = std::make_shared<bool>(true);
  // Reading grip_h records whether it was given as an integer; the flag is valid only after
  // grip_h() has run once.
  const Lazy<Int> grip_h = once<Int>([&args, grip_h_is_int] {
    *grip_h_is_int = !args.get("grip_h").is_real();
    return args.get_int_at_least("grip_h", 1);
  });
  // For example, a padded square of diag 101 gives tallest 204.
  const Int tallest = 2 * Int(region.pad.diag) + 2;
  search::SweepSettings s;
  s.thetas = once<AngleList>([&args] { return angles_of(args); });
  s.npose = once<Int>([&args] { return args.get_int_at_least("npose", 1); });
  // Only the sweep sees the clamped height; map_grips and the returned poses get grip_h unclamped.
  s.grip_h = Lazy<Int>::read([grip_h, tallest] { return std::min(grip_h(), tallest); });
  s.dy = once<Int>([&args] { return args.get_int_at_least("dy", 1); });
  s.grip_w_min = once<double>([&args] { return args.get_real("grip_w_min"); });
  s.grip_w_max = once<double>([&args] { return args.get_real("grip_w_max"); });
  s.center_prior = once<bool>([&args] { return args.get_bool("center_prior"); });
  s.grip_d_sigma = once<double>([&args] { return args.get_real_positive("grip_d_sigma"); });
  s.grip_w_margin = once<Int>([&args] { return args.get_int_in("grip_w_margin", -kSpan, kSpan); });
  s.color_image_without_rows = false;

  const std::vector<search::Slot> slots = search::sweep(region, s, &steps);
  search::OutputMapping mapping;
  mapping.turn = search::OutputMapping::Turn::Whole;
  mapping.box_org = box_org;
  mapping.crop = crop;
  // Turn::Whole with box_org and crop is what lets map_grips return the grips in frame pixels
  // rather than square pixels.
  const std::vector<search::MappedGrip> mapped = search::map_grips(region, slots, grip_h, mapping);
  if (mapped.empty()) {
    if (steps.on()) print_line("Cannot find grip pose");
    return {};
  }
  std::vector<RegionGrip> out;
  out.reserve(mapped.size());
  for (const search::MappedGrip& g : mapped) {
    RegionGrip r;
    // A braced list is evaluated left to right, so grip_h() runs before *grip_h_is_int is read and
    // the flag is set.
    r.pose = {g.center.col, g.center.row, g.width, grip_h(), *grip_h_is_int,
              g.theta, s.thetas().integral};
    r.rect = g.rect;
    r.plates = g.plates;
    out.push_back(r);
    // The optimal mask of each grip is written only while steps are on.
    if (steps.on()) search::write_optimal_mask(region, g.plates_square, steps);
  }
  return out;
}

// ---- choosing one grip ------------------------------------------------------------------

Selection select_pose(const Params& args, const std::vector<std::array<double, 2>>& centers,
                      const cv::Mat& fg_mask, const std::vector<std::vector<PointD>>& plates) {
  const size_t n = centers.size();
  if (n == 0) throw std::out_of_range("select_pose needs at least one grip pose");
  // (plate points past the last pose are never looked at)
  if (plates.size() < n)
    throw std::out_of_range("grip_plats has no plate points for grip pose " + std::to_string(plates.size()));
  CV_Assert(fg_mask.type() == CV_8UC1);
  const std::vector<double> wcenter = args.get_list("wcenter");
  // Only the first two entries of wcenter (row, column) are used.
  if (wcenter.size() < 2) throw std::invalid_argument("wcenter must hold a row and a column");
  const Int radius = args.get_int("nb_radius");
  if (radius < 0) throw std::invalid_argument("nb_radius must be at least 0, got " + std::to_string(radius));
  std::vector<std::vector<PointD>> head;
  // When plates is longer, only its first n entries go to the ranking; otherwise plates is passed
  // as it is.
  if (plates.size() > n) head.assign(plates.begin(), plates.begin() + static_cast<std::ptrdiff_t>(n));
  search::Ranking r = search::rank_by_centre_and_contact(centers, head.empty() ? plates : head, fg_mask,
                                                         {wcenter[0], wcenter[1]}, radius);
  Selection sel;
  sel.removes = std::move(r.removes);
  sel.best = r.order[0];
  // top_n is read only after ranking, so a bad top_n throws after the ranking work. The list is
  // cut to min(top_n, n): for n = 5, top_n 3 keeps three entries and 1e20 keeps all five. top_n 0
  // gives an empty list, but best is still set.
  const Int top_n = head_length(args, "top_n");
  if (top_n < 0) throw std::invalid_argument("top_n must be at least 0, got " + std::to_string(top_n));
  r.order.resize(static_cast<size_t>(std::min<Int>(top_n, static_cast<Int>(n))));
  sel.top_n = std::move(r.order);
  return sel;
}

Selection choose(Params& args, const std::vector<RegionGrip>& grips, const cv::Mat& fg_mask) {
  std::vector<std::array<double, 2>> centers;
  std::vector<std::vector<PointD>> plates;
  for (const RegionGrip& g : grips) {
    centers.push_back({g.pose.x_c, g.pose.y_c});
    // Only the first two plate points of each grip are passed on.
    plates.push_back({g.plates[0], g.plates[1]});
  }
  args.get_bool("have_depth");  // the depth image goes along only when there is one; unread
  return select_pose(args, centers, fg_mask, plates);
}

// ---- the candidate collection ------------------------------------------------------------

namespace {

cv::Scalar scalar(const proc::Color& c) { return cv::Scalar(c[0], c[1], c[2]); }

int drawing_int(const Params& args, const char* key) {
  return static_cast<int>(args.get_int_in(key, kIntMin, kIntMax));
}

// Sets the pixels of `mask` equal to 255, placed at `origin` (row, column),
// to 255 in `fg`; pixels outside `fg` are left out.
void mark(cv::Mat& fg, const cv::Mat& mask, search::Point origin) {
  for (int r = 0; r < mask.rows; ++r) {
    // Rows and columns falling outside fg are skipped pixel by pixel, so a mask lying partly off
    // the frame marks only its inside. Pixels are only ever set, never cleared.
    const Int y = Int(r) + origin.row;
    if (y < 0 || y >= fg.rows) continue;
    const uint8_t* p = mask.ptr<uint8_t>(r);
    uint8_t* q = fg.ptr<uint8_t>(static_cast<int>(y));
    for (int c = 0; c < mask.cols; ++c) {
      const Int x = Int(c) + origin.col;
      if (p[c] == 255 && x >= 0 && x < fg.cols) q[x] = 255;
    }
  }
}

}  // namespace

Candidates collect(Params& args, Collect mode, const cv::Mat& org_im,
                   const std::array<int, 4>& crop_rect, const DetectionSource& source,
                   const RegionSearch& search) {
  // The image is checked and the step folder prepared before the source opens and before in.png is
  // written.
  search::check_colour_image(org_im);
  search::prepare_step_folder(args);
  if (source.open) source.open();
  if (args.get_bool("show_steps")) write_image(join_path(args.get_str("out_steps"), "in.png"), org_im);

  Candidates out;
  out.im = org_im.clone();
  const int top = crop_rect[0], left = crop_rect[1], bottom = crop_rect[2], right = crop_rect[3];
  // Only the selecting drawing gets the workspace frame here; the cropping caller frames the
  // workspace on its full-size copy.
  if (mode == Collect::Selecting)
    cv::rectangle(out.im, cv::Point(left, top), cv::Point(right, bottom), cv::Scalar(0, 0, 255),
                  args.get_line_thickness("line_thick"));
  // The mask has the picture's size, which in Cropping mode is the cut's size.
  out.fg_mask = cv::Mat::zeros(org_im.rows, org_im.cols, CV_8U);
  // obj_ind counts only regions that yielded grips, and it picks colours and labels, so a region
  // without grips shares its index with the next one.
  Int obj_ind = 0;
  const proc::CropRect crop{top, left, bottom, right};

  const std::vector<std::string> classes = args.get_str_list("classes");
  for (size_t j = 0; j < classes.size(); ++j) {
    const ClassEntry cls = source.entry(j);
    const int num_boxes = cls.boxes.rows;
    // Empty classes and the background class are skipped before their boxes are type-checked.
    if (num_boxes == 0 || classes[j] == "__background__") continue;
    if (cls.boxes.type() != CV_64FC1 || cls.boxes.cols < 5)
      throw std::invalid_argument("boxes need x1, y1, x2, y2 and a score");
    for (int i = 0; i < num_boxes; ++i) {
      const proc::Color color = proc::get_color(obj_ind);
      // The selecting detector's picture is the frame; the cropping one is handed only its cut.
      const search::DetectionRow row =
          search::detection_row(cls.boxes, i, mode == Collect::Selecting ? std::optional(org_im.size()) : std::nullopt);
      proc::Box bbox = row.box;
      // Moves the box into cut pixels: with left 100, x1 = 150 becomes 50.
      if (mode == Collect::Cropping) bbox = {bbox[0] - left, bbox[1] - top, bbox[2] - left, bbox[3] - top};
      const double score = row.score;
      if (score < args.get_real("rpn_theta")) {
        if (args.get_bool("show_steps"))
          print_line("Reg " + std::to_string(i) + ": rpn score: " + format_fixed(score, 2) + " >> removed");
        continue;
      }

      // In Selecting mode, boxes outside the workspace are dropped, using grip_w_margin as the
      // margin.
      if (mode == Collect::Selecting &&
          proc::box_out_of_workspace(bbox, crop, static_cast<int>(args.get_int_in("grip_w_margin", -kSpan, kSpan))))
        continue;
      if (!row.holds_region) continue;
      const cv::Mat mask = cls.mask(i);
      search::check_mask_within_box(mask, bbox, search::mask_name(i, classes[j]));

      cv::Mat cut;
      search::Point origin, cut_origin;
      if (mode == Collect::Selecting) {
        const search::Point det{bbox[1], bbox[0]};
        bbox = proc::truncate_box(bbox, crop, static_cast<int>(args.get_int_in("grip_w_margin", -kSpan, kSpan)));
        // The part of the mask inside the truncated box (which lies inside the
        // detection box, so the offsets are never negative; a box larger than
        // its mask is cut at the mask's end).
        const int r0 = bbox[1] - det.row, c0 = bbox[0] - det.col;
        const int r1 = std::min(bbox[3] - det.row, mask.rows), c1 = std::min(bbox[2] - det.col, mask.cols);
        if (r0 < r1 && c0 < c1) cut = search::cut_window(mask, r0, r1, c0, c1);
        origin = cut_origin = {bbox[1], bbox[0]};
      } else {
        origin = {bbox[1], bbox[0]};
        // Only the part inside the cut is marked, painted and searched.
        const int r0 = std::max(origin.row, 0), r1 = std::min<Int>(Int(origin.row) + mask.rows, out.im.rows);
        const int c0 = std::max(origin.col, 0), c1 = std::min<Int>(Int(origin.col) + mask.cols, out.im.cols);
        // A mask that lies wholly inside the cut is used without a window. Otherwise only the
        // overlap is taken: with origin row -5 and 30 mask rows, mask rows 5 to 29 land at cut
        // rows 0 to 24.
        if (r0 == origin.row && c0 == origin.col && r1 == Int(origin.row) + mask.rows &&
            c1 == Int(origin.col) + mask.cols)
          cut = mask;
        else if (r0 < r1 && c0 < c1)
          cut = search::cut_window(mask, r0 - origin.row, r1 - origin.row, c0 - origin.col, c1 - origin.col);
        // When the mask misses the cut entirely, cut stays empty, so marking and blending do
        // nothing.
        cut_origin = {r0, c0};
      }
      // The box centre only places the text label.
      const search::Point box_center{static_cast<int>((bbox[1] + static_cast<double>(bbox[3])) / 2.0),
                                     static_cast<int>((bbox[0] + static_cast<double>(bbox[2])) / 2.0)};
      mark(out.fg_mask, cut, cut_origin);
      if (args.get_bool("show_mask")) search::blend_mask(out.im, cut, cut_origin, scalar(color));
      if (args.get_bool("show_steps"))
        cv::rectangle(out.im, cv::Point(bbox[0], bbox[1]), cv::Point(bbox[2], bbox[3]), scalar(color),
                      args.get_line_thickness("line_thick"));
      if (args.get_bool("show_steps")) {
        const double scale = args.get_real("text_scale");
        const int thick = drawing_int(args, "text_thick");
        cv::putText(out.im, py_str(obj_ind), cv::Point(box_center.col, box_center.row),
                    cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), thick);
      }
      if (args.get_bool("show_steps")) print_line("Reg " + py_str(obj_ind) + ": ");
      // A region with no pixels in the cut is still drawn and labelled, but it is not searched and
      // obj_ind does not advance.
      if (cut.empty()) continue;  // nothing of the region lies in the cut
      const PointD box_org{double(cut_origin.row), double(cut_origin.col)};
      // In Cropping mode, the cut's top-left goes along so that the grips come back in frame
      // pixels.
      const PointD crop_org = mode == Collect::Cropping ? PointD{double(top), double(left)} : PointD{};
      // The search hook, when set, replaces find_grip_loc and gets no crop origin.
      std::vector<RegionGrip> grips = search ? search(cut, obj_ind, box_org)
                                             : find_grip_loc(args, cut, py_str(obj_ind), box_org, crop_org);
      if (grips.empty()) continue;
      out.grips.insert(out.grips.end(), grips.begin(), grips.end());
      ++obj_ind;
    }
  }
  if (args.get_bool("show_steps")) {
    const std::string dir = args.get_str("out_steps");
    write_image(join_path(dir, "grip_out.png"), out.im);
    write_image(join_path(dir, "fg_mask.png"), out.fg_mask);
  }
  return out;
}

Candidates collect_for_frame(Params& args, Collect mode, const cv::Mat& picture,
                             const std::array<int, 4>& crop_rect, const DetectionSource& source,
                             const FrameHooks& hooks) {
  // The collect hook replaces the whole collection; args, mode and source are then unused.
  if (hooks.collect) return hooks.collect(picture, crop_rect);
  return collect(args, mode, picture, crop_rect, source, hooks.find_grip_loc);
}

Selection choose_for_frame(Params& args, const std::vector<RegionGrip>& grips, const cv::Mat& fg_mask,
                           const FrameHooks& hooks) {
  // The select hook gets the have_depth value that open_frame stored, so open_frame must run
  // first.
  if (hooks.select) return hooks.select(grips, fg_mask, args.get_bool("have_depth"));
  return choose(args, grips, fg_mask);
}

cv::Mat open_frame(Params& args, const cv::Mat& im, bool has_depth, const FrameHooks& hooks) {
  // The hook's answer overrides the has_depth argument.
  args.set("have_depth", Value(hooks.has_depth ? hooks.has_depth() : has_depth));
  cv::Mat out = hooks.image ? hooks.image() : im;
  // An image from the hook is checked like a given one.
  search::check_colour_image(out);
  return out;
}

std::array<int, 4> settle_frame(Params& args, Collect mode, int height, int width,
                                const FrameHooks& hooks) {
  const Value given = hooks.take_crop_rect ? hooks.take_crop_rect() : args.get("crop_rect");
  const std::array<int, 4> whole{0, 0, height, width};
  std::array<int, 4> crop = whole;
  if (args.get_bool("crop_im")) {
    const size_t need = 4;
    if (!given.is_list()) throw TypeError("crop_rect must hold four numbers: top, left, bottom and right");
    // Selecting accepts four or more numbers, while Cropping needs exactly four.
    if (std::get<std::vector<double>>(given.v).size() < need ||
        (mode == Collect::Cropping && std::get<std::vector<double>>(given.v).size() != need))
      throw std::invalid_argument("crop_rect must hold top, left, bottom and right");
    const std::vector<double>& r = std::get<std::vector<double>>(given.v);
    crop = {trunc_coord(r[0]), trunc_coord(r[1]), trunc_coord(r[2]), trunc_coord(r[3])};
    if (mode == Collect::Cropping) {
      int& top = crop[0];
      int& left = crop[1];
      int& bottom = crop[2];
      int& right = crop[3];
      // Cropping clamps to the frame: {-10, 20, 500, 700} in a 480 x 640 frame becomes {0, 20,
      // 480, 640}. An empty result falls back to the whole frame. Selecting mode is not clamped.
      top = top > 0 ? top : 0;
      left = left > 0 ? left : 0;
      bottom = height < bottom ? height : bottom;
      right = width < right ? width : right;
      if (top >= bottom || left >= right) crop = whole;
      if (hooks.record_crop) hooks.record_crop(crop);
    }
  } else if (hooks.record_crop) {
    hooks.record_crop(crop);
  }
  // The centre of the configured rectangle, whatever crop_im says.
  const std::vector<double> r = args.get_list("crop_rect");
  if (r.size() < 4) throw std::invalid_argument("crop_rect must hold top, left, bottom and right");
  const auto half = [](double a, double b) {
    const double h = std::trunc((a + b) / 2.0);
    // The negated test also rejects NaN.
    if (!(std::abs(h) < 9e18)) throw std::invalid_argument("crop_rect must hold finite numbers");
    return static_cast<Int>(h);
  };
  const Int row = half(r[0], r[2]), col = half(r[1], r[3]);
  // The centre is written either through the hook or into wcenter, which select_pose reads.
  if (hooks.write_wcenter)
    hooks.write_wcenter(row, col);
  else
    args.set("wcenter", Value(std::vector<double>{double(row), double(col)}));
  search::prepare_step_folder(args);
  return crop;
}

void draw_outlines(cv::Mat& im, const std::vector<RegionGrip>& grips, const Selection& sel,
                   int thickness) {
  // PointD holds (row, col), while cv::Point takes (x, y).
  const auto px = [](const PointD& p) {
    return cv::Point(trunc_coord(p.col), trunc_coord(p.row));
  };
  for (size_t i = 0; i < grips.size(); ++i) {
    const Int k = static_cast<Int>(i);
    cv::Scalar color(0, 255, 0);
    // Colours are BGR: the best grip is red, removed grips magenta and all others green.
    // binary_search needs removes sorted in ascending order.
    if (k == sel.best)
      color = cv::Scalar(0, 0, 255);
    else if (std::binary_search(sel.removes.begin(), sel.removes.end(), k))
      color = cv::Scalar(255, 0, 255);
    const auto& r = grips[i].rect;
    // The four corners are joined in order, and the last corner is joined back to the first.
    for (int c = 0; c < 4; ++c) cv::line(im, px(r[c]), px(r[(c + 1) % 4]), color, thickness);
  }
}

}  // namespace zorvex::selecting
