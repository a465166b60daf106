#pragma once
// What the region detectors share around the region gap search: settings read
// from the caller's parameter set as lazy values, pixel offsets held within a
// span, the detections of the per-class form, the depth's first channel and
// the plate-end depth report.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/params.h"
#include "platform/proc_utils.h"
#include "search/region_search.h"

namespace zorvex::search {

// Pixel offsets and sizes (margins, plate heights, coordinates of boxes and
// crops) are held within this span, so that sums and differences of a few of
// them still fit the ints of the image arithmetic.
constexpr std::int64_t kSpan = std::int64_t(1) << 29;

// Settings read from `args` by key the first time the search needs them.
Lazy<std::int64_t> int_key(const Params& args, const char* key);
// A key handed to the drawing as an int (sizes, thicknesses).
Lazy<std::int64_t> int32_key(const Params& args, const char* key);
Lazy<double> real_key(const Params& args, const char* key);
Lazy<bool> bool_key(const Params& args, const char* key);
// One lazily read setting used by several parts of the search (read once).
template <class T>
Lazy<T> shared(const std::shared_ptr<Lazy<T>>& p) {
  return Lazy<T>::read([p] { return (*p)(); });
}

// `grip_w_margin`, held within the span.
std::int64_t margin_of(const Params& args);
// A value already read, checked as a whole number of at least `min` (the
// same errors as a checked read of the key) and within the span.
std::int64_t whole_at_least(const Value& v, const std::string& key, std::int64_t min);
// An int-sized key (a line or text thickness).
int line_width(const Params& args, const char* key);
// A box or crop coordinate truncated toward zero and held within the span
// (beyond it lies no pixel of any frame); NaN gives 0.
int trunc_coord(double v);

// Channel 0 of a matrix (the matrix itself when it has one channel).
cv::Mat channel0(const cv::Mat& m);

// Refuses (std::invalid_argument naming `name`) a frame's image that is not
// an 8-bit colour image of three channels, or one without a pixel.
void check_colour_image(const cv::Mat& im, const char* name = "im");

// The start of a frame road's drawing: a copy of the 8-bit colour image `im`
// and its grey image. Another image, or one without a pixel, is refused
// (check_colour_image).
struct Drawing {
  cv::Mat im, gray;
};
Drawing start_drawing(const cv::Mat& im, const char* name = "im");

// The detections of one class: one row per box (x1, y1, x2, y2, ..., score
// last) and the box-sized masks of the rows (fewer masks than rows is an
// error only for a row that gets as far as its mask).
struct ClassBoxes {
  cv::Mat boxes;  // CV_64F, rows x (>= 5) columns; may have no rows
  std::vector<cv::Mat> masks;
  bool has_masks = true;  // false: the detections hold no mask list for this class (an error
                          // when the walk reaches the class)
};

// The size gate of a region mask: true when its count of pixels equal to 255
// lies outside [min_size, max_size] and check_size is on (read only then);
// with step images on the removal is printed.
bool size_gate_removes(const Params& args, const cv::Mat& in_mask, const StepImages& steps);

// The depth keep-mask of a region (the processing utilities' one by default).
using DepthMaskFn =
    std::function<proc::DepthMask(const cv::Mat& depth, const cv::Mat& region, bool auto_cluster)>;

// The depth refinement: the region (pixels of `in_mask` equal to 255)
// narrowed to the pixels that the keep-mask of `depth` (the box's own depth,
// aligned with the mask) keeps, as a new mask (the caller's stays as it is);
// reads auto_cluster_depth, and with step images on prints the keep-mask's
// statistics "std: %.4f, std_rat: %.4f, num_lb: %d".
cv::Mat refine_by_depth(const Params& args, const cv::Mat& in_mask, const cv::Mat& depth,
                        const DepthMaskFn& depth_mask, const StepImages& steps);

// grip_h as the set holds it, read once when first needed: a whole number of
// at least 1 within the span; `is_int` tells whether it was given as an integer.
struct PlateHeight {
  std::shared_ptr<Lazy<std::int64_t>> value;
  std::shared_ptr<bool> is_int;
};
PlateHeight plate_height(const Params& args);

// The sweep settings every region detector reads alike: the angle list from
// angle_step, the plate height, grip_w_min, grip_w_max, center_prior,
// grip_d_sigma and the margin. The caller adds the slots, the row sampling,
// the veto and the colour step image rule.
SweepSettings sweep_settings(const Params& args, const PlateHeight& grip_h,
                             const std::shared_ptr<Lazy<std::int64_t>>& margin);

// The depth collision test at the plate points over `depth` (the box's depth
// grown by the margin) for `region`, reading grip_deep and the margin; the
// caller says when it runs.
DepthCollision plate_collision(const Params& args, const std::shared_ptr<Lazy<std::int64_t>>& margin,
                               const cv::Mat& depth, const PaddedRegion& region);

// The plate-end depth report of a kept grip: its two plate points of the
// unturned padded square are taken into `depth` (the box's depth grown by
// `margin`) with the shift margin - 1, the point between them is their
// truncated mean; a three-channel copy of `depth` with a marker at each
// plate point is written over the region's "depth_margin.png", and the line
// "depth1: a, depth: b, depth2: c" (whole numbers) is printed. A grip with
// a sample outside `depth` gets no report (no image, no line).
void plate_depth_report(const cv::Mat& depth, const PaddedRegion& region,
                        const std::array<Point, 2>& plates_square, std::int64_t margin,
                        const FolderSteps& steps);

}  // namespace zorvex::search
