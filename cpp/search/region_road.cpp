/*
 * Frame-level steps of the region detectors. The helpers prepare the step folder, choose the
 * workspace crop and cut windows with it, and optionally matte the depth crop. They turn one
 * class's box rows into truncated boxes and their masks into regions. A `Region` made by
 * `cut_region` (clamped box, cut mask, and `loc1`, the frame coordinates of its 255 pixels) is
 * what `label_region`, `draw_region` and `background_removes` read. The score and background gates
 * print their removals when step output is on.
 */
#include "search/region_road.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "core/image_io.h"
#include "core/pyformat.h"
#include "core/sink.h"

namespace zorvex::search {

namespace {
// Color channels 0..2 map to the scalar in the same order.
cv::Scalar scalar(const proc::Color& c) { return cv::Scalar(c[0], c[1], c[2]); }
}  // namespace

void prepare_step_folder(Params& args) {
  if (!args.get_bool("show_steps")) return;
  // A default folder is set only when steps are shown and the key is absent.
  if (!args.has("out_steps")) args.set("out_steps", Value("../steps"));
  const std::string dir = args.get_str("out_steps");
  // An empty path names no folder: nothing can be made there (and the step
  // images would otherwise land in the working folder).
  if (dir.empty()) throw OSError("cannot create folder '': No such file or directory");
  // Made only when missing, so an existing folder is reused.
  if (!path_exists(dir)) make_dirs(dir);
}

std::array<int, 4> workspace_of(const Params& args, const RoadHooks& hooks, int height, int width) {
  // A crop-rect hook takes precedence over the key.
  const Value given = hooks.take_crop_rect ? hooks.take_crop_rect() : args.get("crop_rect");
  // The default crop is the whole frame: top 0, left 0, bottom height, right width.
  std::array<int, 4> crop{0, 0, height, width};
  if (args.get_bool("crop_im")) {
    if (!given.is_list() || std::get<std::vector<double>>(given.v).size() < 4)
      throw std::invalid_argument("crop_rect must hold top, left, bottom and right");
    const std::vector<double>& r = std::get<std::vector<double>>(given.v);
    // Each value is truncated and bounded, so 10.7 gives 10.
    crop = {trunc_coord(r[0]), trunc_coord(r[1]), trunc_coord(r[2]), trunc_coord(r[3])};
  } else if (hooks.whole_image) {
    // With cropping off, the hook may rewrite the whole-frame rectangle.
    hooks.whole_image(crop);
  }
  return crop;
}

// Only top and left are clamped here; bottom and right are clamped against the matrix in
// `crop_window`.
Point crop_origin(const std::array<int, 4>& crop) { return {std::max(crop[0], 0), std::max(crop[1], 0)}; }

cv::Mat crop_window(const cv::Mat& m, const std::array<int, 4>& crop) {
  const Point o = crop_origin(crop);
  // For crop {-5, 3, 900, 700} on a 480 x 640 matrix, rows 0..480 and columns 3..640 are cut.
  return cut_window(m, o.row, std::min(crop[2], m.rows), o.col, std::min(crop[3], m.cols));
}

cv::Mat matted_depth_crop(const Params& args, const cv::Mat& gray_crop, const cv::Mat& depth_crop,
                          const std::function<proc::Detections()>& detections, std::array<int, 2> origin) {
  // The detections callable runs only when matting is on, so detections are not built otherwise.
  if (!args.get_bool("depth_matting")) return depth_crop;
  const double rpn_theta = args.get_real("rpn_theta");
  const double eps = args.get_real("depth_matting_eps");
  return proc::mask_guided_matting(gray_crop, depth_crop, detections(), origin, rpn_theta, eps);
}

proc::Detections matting_detections(const std::vector<ClassBoxes>& dets) {
  proc::Detections out(dets.size());
  for (size_t j = 0; j < dets.size(); ++j) {
    const cv::Mat& b = dets[j].boxes;
    // Rows beyond the mask list are dropped. The score comes from the last column.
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

const ClassBoxes* walked_class(const std::vector<ClassBoxes>& dets, size_t j, const std::string& name) {
  if (j >= dets.size()) throw std::out_of_range("list index out of range");
  const ClassBoxes& cls = dets[j];
  // A class without a mask list raises the same error as an index past the list.
  if (!cls.has_masks) throw std::out_of_range("list index out of range");
  // Empty and background classes are skipped before the type check, so their boxes may be of any
  // type.
  if (cls.boxes.rows == 0 || name == "__background__") return nullptr;
  if (cls.boxes.type() != CV_64FC1 || cls.boxes.cols < 5)
    throw std::invalid_argument("boxes need x1, y1, x2, y2 and a score");
  return &cls;
}

DetectionRow detection_row(const cv::Mat& boxes, int i, std::optional<cv::Size> frame) {
  const double* row = boxes.ptr<double>(i);
  DetectionRow out;
  out.score = row[boxes.cols - 1];
  out.box = {trunc_coord(row[0]), trunc_coord(row[1]), trunc_coord(row[2]), trunc_coord(row[3])};
  const proc::Box& b = out.box;
  // NaN is tested on the raw values because `trunc_coord` maps it to 0. A NaN x1 with x2 = 5 would
  // otherwise look like a valid box.
  const bool nan = std::isnan(row[0]) || std::isnan(row[1]) || std::isnan(row[2]) || std::isnan(row[3]);
  out.holds_region = !nan && b[2] > b[0] && b[3] > b[1];
  if (frame)
    out.holds_region = out.holds_region && b[2] > 0 && b[3] > 0 && b[0] < frame->width && b[1] < frame->height;
  return out;
}

bool below_score(const Params& args, double score, int i) {
  // Written as a negated comparison, so a NaN score is kept and not removed.
  if (!(score < args.get_real("rpn_theta"))) return false;
  if (args.get_bool("show_steps"))
    print_line("Reg " + std::to_string(i) + ": rpn score: " + format_fixed(score, 2) + " >> removed");
  return true;
}

namespace {
// The refusal of a mask whose size does not go with its box's.
void refuse_mask_size(const cv::Mat& mask, std::int64_t rows, std::int64_t cols, const std::string& what,
                      const std::string& rule) {
  throw std::invalid_argument(what + " is " + std::to_string(mask.rows) + " x " + std::to_string(mask.cols) +
                              " (rows x columns) where its box is " + std::to_string(rows) + " x " +
                              std::to_string(cols) + ": " + rule);
}
}  // namespace

std::string mask_name(int i, const std::string& name) {
  return "mask " + std::to_string(i) + " of class '" + name + "'";
}

void check_mask_fits_box(const cv::Mat& mask, const proc::Box& box, const std::string& what) {
  // Rows come from y and columns from x. The differences are taken in 64 bits.
  const std::int64_t rows = std::int64_t(box[3]) - box[1], cols = std::int64_t(box[2]) - box[0];
  if (mask.rows == rows && mask.cols == cols) return;
  refuse_mask_size(mask, rows, cols, what, "a detection mask must have its box's size");
}

void check_mask_within_box(const cv::Mat& mask, const proc::Box& box, const std::string& what) {
  const std::int64_t rows = std::int64_t(box[3]) - box[1], cols = std::int64_t(box[2]) - box[0];
  // One extra row and column is allowed: a 10 x 20 box accepts a mask up to 11 x 21.
  if (mask.rows <= rows + 1 && mask.cols <= cols + 1) return;
  refuse_mask_size(mask, rows, cols, what, "a detection mask cannot be larger than its box");
}

Region cut_region(const ClassBoxes& cls, int i, const proc::Box& bbox, const proc::CropRect& crop,
                  int margin, bool pad_to_box, const std::string& what) {
  if (static_cast<size_t>(i) >= cls.masks.size()) throw std::out_of_range("list index out of range");
  // The size is checked on the mask as given, before channel extraction and conversion.
  check_mask_within_box(cls.masks[static_cast<size_t>(i)], bbox, what);
  cv::Mat det_mask = channel0(cls.masks[static_cast<size_t>(i)]);
  if (det_mask.depth() != CV_8U) det_mask.convertTo(det_mask, CV_8U);
  // The detection mask's origin is the box's top-left (y1, x1).
  const Point det_orig{bbox[1], bbox[0]};
  Region out;
  out.bbox = proc::truncate_box(bbox, crop, margin);
  const proc::Box& b = out.bbox;
  // End row and column are relative to the mask's origin. Without `pad_to_box` they are clipped to
  // the mask; with it, they are left as the clamped box gives them, even past the mask.
  int r1 = b[3] - det_orig.row, c1 = b[2] - det_orig.col;
  if (!pad_to_box) {
    r1 = std::min(r1, det_mask.rows);
    c1 = std::min(c1, det_mask.cols);
  }
  out.mask = cut_window(det_mask, b[1] - det_orig.row, r1, b[0] - det_orig.col, c1);
  out.box_orig = {b[1], b[0]};
  // The sums are taken in double so they cannot overflow int before halving.
  out.box_center = {static_cast<int>((b[1] + static_cast<double>(b[3])) / 2.0),
                    static_cast<int>((b[0] + static_cast<double>(b[2])) / 2.0)};
  for (int r = 0; r < out.mask.rows; ++r) {
    const uint8_t* p = out.mask.ptr<uint8_t>(r);
    for (int c = 0; c < out.mask.cols; ++c)
      if (p[c] == 255) out.loc1.push_back({r + out.box_orig.row, c + out.box_orig.col});
  }
  return out;
}

void label_region(cv::Mat& all_masks, const Region& region, int i) {
  // Only indices 0..254 are written as labels.
  if (i < 0 || i >= 255) return;
  // Points outside `all_masks` are skipped.
  for (const Point& q : region.loc1)
    if (q.row >= 0 && q.col >= 0 && q.row < all_masks.rows && q.col < all_masks.cols)
      all_masks.at<uint8_t>(q.row, q.col) = static_cast<uint8_t>(i);
}

void draw_region(const Params& args, cv::Mat& im, const Region& region, const proc::Color& color,
                 std::int64_t obj_ind) {
  if (args.get_bool("show_mask")) blend_mask(im, region.mask, region.box_orig, scalar(color));
  const proc::Box& b = region.bbox;
  if (args.get_bool("show_steps"))
    cv::rectangle(im, cv::Point(b[0], b[1]), cv::Point(b[2], b[3]), scalar(color),
                  args.get_line_thickness("line_thick"));
  if (args.get_bool("show_steps")) {
    const double scale = args.get_real("text_scale");
    const int thick = line_width(args, "text_thick");
    cv::putText(im, py_str(obj_ind), cv::Point(region.box_center.col, region.box_center.row),
                cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), thick);
  }
}

bool background_removes(const Params& args, const cv::Mat& depth, const Region& region, int i) {
  std::vector<double> z;
  for (const Point& q : region.loc1) {
    double v;
    // Samples outside the depth or at most 5 are ignored.
    if (sample_depth(depth, q.row, q.col, &v) && v > 5) z.push_back(v);
  }
  // With no valid sample the rate stays 1, so the region is removed whenever max_bg_rate is below
  // 1 and check_depth is on.
  double bg_rate = 1.0;
  if (!z.empty()) {
    const double min_depth = args.get_real("min_depth");
    const double max_depth = args.get_real("max_depth");
    size_t num_bg = 0;
    for (double v : z) num_bg += (v < min_depth || v > max_depth);
    // For 10 samples with 3 outside [min_depth, max_depth], the rate is 0.3.
    bg_rate = static_cast<double>(num_bg) / static_cast<double>(z.size());
  }
  // `check_depth` is read only once the rate exceeds the limit.
  if (!(bg_rate > args.get_real("max_bg_rate") && args.get_bool("check_depth"))) return false;
  if (args.get_bool("show_steps"))
    print_line("Reg " + std::to_string(i) + ": Ratio of bg pixels out of range: " +
               format_fixed(bg_rate, 2) + ">> removed");
  return true;
}

void draw_grip(const Params& args, cv::Mat& im, const cv::Mat& mask, const std::array<Point, 4>& rect,
               Point origin, const proc::Color& color) {
  // The mask is tinted only with step images on; the outline is always drawn.
  if (args.get_bool("show_steps")) blend_mask(im, mask, origin, cv::Scalar(0, 255, 0));
  for (int k = 0; k < 4; ++k) {
    // `(k + 1) % 4` closes the outline, joining corner 3 back to corner 0. Corners are relative to
    // `origin`.
    const Point a = rect[k], b = rect[(k + 1) % 4];
    cv::line(im, cv::Point(a.col + origin.col, a.row + origin.row),
             cv::Point(b.col + origin.col, b.row + origin.row), scalar(color),
             args.get_line_thickness("line_thick"));
  }
}

}  // namespace zorvex::search
