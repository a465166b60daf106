#pragma once
// The per-frame road the box-mask region detectors share: the workspace and
// its crops, the walk over the detections of the per-class form with its
// score gate, the region cut to its clipped box with its label, overlay and
// background-depth gate, and the drawing of a grip. Each step reads its keys
// at its point of use, in the road's order; the detectors put the steps
// together with their own region search.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/params.h"
#include "platform/proc_utils.h"
#include "search/region_detector.h"
#include "search/region_search.h"

namespace zorvex::search {

// What a road asks of its host.
struct RoadHooks {
  // The class names (args['classes']); an entry that is not text gives "".
  std::function<std::vector<std::string>()> classes;
  // Reads args['crop_rect'] once and records it on the detector exactly as
  // given; returns its value. Unset: the value is read from the set and not recorded.
  std::function<Value()> take_crop_rect;
  // Records the whole image (0, 0, height, width) as the workspace instead (crop_im off).
  std::function<void(const std::array<int, 4>& rect)> whole_image;
};

// What a road returns: the drawing and one entry per grip. Centres, angles
// and widths keep the number type the search gave them (an int stays an int,
// a real keeps its fraction).
struct RoadResult {
  cv::Mat im;                                  // the drawing
  std::vector<double> scores;                  // detection scores rounded to 2 decimals
  std::vector<std::array<Number, 2>> centers;  // (x, y) grip centres, image pixels
  std::vector<Number> thetas;                  // degrees
  std::vector<Number> widths;                  // plate distances
};

// A whole number as a road entry.
inline Number whole_number(std::int64_t v) { return Number{static_cast<double>(v), true}; }

// With step images on: out_steps = "../steps" when the key is missing, and
// the folder made, with its parents, when nothing exists there. An empty
// path names no folder and raises OSError, as a path through a file does.
void prepare_step_folder(Params& args);

// The workspace (top, left, bottom, right): args['crop_rect'] is read (and
// recorded as given) on every call; its value counts only when crop_im is on,
// otherwise the whole image is the workspace. Coordinates are truncated.
std::array<int, 4> workspace_of(const Params& args, const RoadHooks& hooks, int height, int width);

// The image pixel (row, column) of a workspace crop's pixel (0, 0): the
// workspace's top-left corner, moved onto the image where the workspace
// reaches before its first row or column.
Point crop_origin(const std::array<int, 4>& crop);

// The window of `m` over the workspace, holding only what lies inside `m`:
// crop pixel (r, c) is image pixel crop_origin + (r, c). (A workspace that
// begins far before the image costs nothing: no rows of zeros are made.)
cv::Mat crop_window(const cv::Mat& m, const std::array<int, 4>& crop);

// The detections as the depth matting takes them (rows with a mask).
proc::Detections matting_detections(const std::vector<ClassBoxes>& dets);

// The workspace's depth crop refined by mask-guided matting over the grey crop
// when args['depth_matting'] is on (args['rpn_theta'] and
// args['depth_matting_eps'] read then), else the crop itself. `detections` is
// asked for only when the matting runs; `origin` is the crops' (row, column)
// in the image.
cv::Mat matted_depth_crop(const Params& args, const cv::Mat& gray_crop, const cv::Mat& depth_crop,
                          const std::function<proc::Detections()>& detections, std::array<int, 2> origin);

// Entry j of the detections for class `name`, or null when the walk skips it
// (no rows, or the class "__background__"). A class without an entry or
// without a mask list fails with an index error; boxes without x1, y1, x2,
// y2 and a score fail with a ValueError.
const ClassBoxes* walked_class(const std::vector<ClassBoxes>& dets, size_t j, const std::string& name);

// Row i of a class's boxes (CV_64F, x1, y1, x2, y2, ..., score) as every
// road reads it: the box with its corners truncated toward zero, the score
// (the last column), and whether the box can hold a region. It holds none
// when a corner is NaN, when x2 <= x1 or y2 <= y1 (a reversed box is taken
// as an empty one), or, where the road knows the frame (`frame`: its
// columns x rows), when it has no pixel on the frame. A road passes such a
// box over where it passes an empty one, without reading its mask.
struct DetectionRow {
  proc::Box box{};
  double score = 0;
  bool holds_region = false;
};
DetectionRow detection_row(const cv::Mat& boxes, int i, std::optional<cv::Size> frame);

// The score gate: true when the score lies below rpn_theta (printed with show_steps).
bool below_score(const Params& args, double score, int i);

// One region cut to its clipped box.
struct Region {
  cv::Mat mask;            // the detection's mask over the clipped box
  proc::Box bbox{};        // the clipped box (x1, y1, x2, y2)
  Point box_orig;          // its top-left pixel (row, column)
  Point box_center;        // its centre, halves truncated
  std::vector<Point> loc1; // the mask's pixels equal to 255, image pixels, row-major order
};

// Refuses (ValueError) a detection mask whose rows and columns are not those
// of its box (x1, y1, x2, y2, truncated): a transposed mask, or one of
// another frame, would put the region where the object is not. `what` names
// the mask in the message.
void check_mask_fits_box(const cv::Mat& mask, const proc::Box& box, const std::string& what);

// How a refusal names mask i of the class `name`: "mask i of class 'name'".
std::string mask_name(int i, const std::string& name);

// Refuses (ValueError, naming both sizes) a detection mask with more rows or
// more columns than its box (x1, y1, x2, y2, truncated) holds plus one: it
// cannot be that box's mask (a full-frame or padded mask would put the
// region beside the object). One row or column more is what rounding a
// box's fractional corners gives (the cut to the box drops it); a shorter
// mask is for the road to stop at or pad.
void check_mask_within_box(const cv::Mat& mask, const proc::Box& box, const std::string& what);

// Row i's mask (first channel, 8 bits; refused by check_mask_within_box,
// named by `what`) and box clipped by truncate_box with `margin`. The mask
// window keeps the clipped box's size with zeros past the mask when
// `pad_to_box`, otherwise it stops at the mask's edges. A row without its
// mask fails with an index error.
Region cut_region(const ClassBoxes& cls, int i, const proc::Box& bbox, const proc::CropRect& crop,
                  int margin, bool pad_to_box, const std::string& what);

// Writes the label `i` under the region's pixels inside `all_masks`; an index
// of 255 or more writes nothing (255 means "no region").
void label_region(cv::Mat& all_masks, const Region& region, int i);

// The region's marks on the drawing: the mask blended in its colour
// (show_mask), its box and its running number (show_steps).
void draw_region(const Params& args, cv::Mat& im, const Region& region, const proc::Color& color,
                 std::int64_t obj_ind);

// The background-depth gate: the share of the region's valid samples of
// `depth` (above 5) outside [min_depth, max_depth], 1 without any; true when
// it exceeds max_bg_rate and check_depth is on (printed with show_steps).
bool background_removes(const Params& args, const cv::Mat& depth, const Region& region, int i);

// One grip on the drawing: with show_steps the region's mask tinted green,
// then the four sides of `rect` (corners in the box's grid, placed at
// `origin`) in the region colour.
void draw_grip(const Params& args, cv::Mat& im, const cv::Mat& mask, const std::array<Point, 4>& rect,
               Point origin, const proc::Color& color);

}  // namespace zorvex::search
