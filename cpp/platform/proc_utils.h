#pragma once
// Processing utilities of the region detectors: the depth keep-mask of one
// region, mask-guided depth refinement of a workspace crop, workspace gating
// and clipping of detection boxes, the region colour palette, two drawing
// helpers and the whole-pixel point rotation.
//
// Conventions shared by every function here:
// - Boxes are (x1, y1, x2, y2) in full-image pixels, x the column and y the
//   row, x2 and y2 exclusive; a box is empty when x2 <= x1 or y2 <= y1.
// - Crop rectangles are (top, left, bottom, right), bottom and right
//   exclusive; a crop pixel (r, c) is the full-image pixel (top + r, left + c).
// - Depth is single channel, in the caller's unit; a sample is missing when
//   it is <= 0 or not finite.
// - Nothing here writes into an input array except the two drawing helpers,
//   which draw into the image they are given.
// - Arithmetic on coordinates is done in 64 bits, so large margins or far-off
//   boxes never overflow; no index ever wraps around.
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace zorvex::proc {

using Box = std::array<int, 4>;       // x1, y1, x2, y2
using CropRect = std::array<int, 4>;  // top, left, bottom, right
using Color = std::array<int, 3>;     // blue, green, red, each 0..255

// ---- instance detections in the per-class form ----------------------------
// One detection: its box (x1, y1, x2, y2, full-image pixels, fractions kept
// as given), its score, and its box-sized 8-bit mask whose pixel (r, c) lies
// at full-image pixel (trunc(y1) + r, trunc(x1) + c); non-zero marks the
// object (detectors write 255).
struct Detection {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double score = 0;
  cv::Mat mask;  // CV_8UC1
};
// The detections of one class, in the detector's order.
using ClassDetections = std::vector<Detection>;
// Per class, index-aligned with the detector's class list.
using Detections = std::vector<ClassDetections>;

// ---- depth keep-mask ----------------------------------------------------------
// Statistics of the region's valid depth samples (printed by the callers).
struct DepthMaskStats {
  double std = 0.0;      // standard deviation of the valid depths
  double std_rat = 0.0;  // std / (mean + 1e-6): relative spread
  int num_lb = 0;        // depth clusters found: 0 (no valid depth), 1 or 2
};
struct DepthMask {
  cv::Mat mask;  // CV_8UC1 of the region's size: 255 keep, 0 drop
  DepthMaskStats stats;
};
// Which region pixels the depth supports. `depth` is the region's depth patch
// (any single-channel numeric type), `region` a same-sized mask whose
// non-zero pixels are the region. Pixels outside the region are 0 in the
// result; region pixels with missing depth are always kept (no evidence
// against them, and dropping them would punch holes into the region).
// - auto_cluster off: a robust band around the median depth is kept: a valid
//   sample is dropped when |d - median| > max(3 * 1.4826 * MAD, 0.01 * median).
// - auto_cluster on: the valid depths are split in two by Otsu's threshold
//   (256 bins between their minimum and maximum); the split is accepted when
//   both sides hold at least 10% of the samples, their means differ by more
//   than 2% of the median and the between-class variance is at least 85% of
//   the total: two narrow populations clearly apart (an evenly spread ramp,
//   a tilted face, scores 75% and stays whole). Then only the nearer cluster
//   (the object standing in front of what lies behind it) is kept and
//   num_lb = 2; otherwise the band rule above applies and num_lb = 1.
// A region without valid depth gives the region itself and zero statistics;
// an empty region gives an all-zero mask. Different sizes or a multi-channel
// input throw std::invalid_argument.
DepthMask calc_depth_mask(const cv::Mat& depth, const cv::Mat& region, bool auto_cluster);

// ---- mask-guided depth refinement -------------------------------------------------
// Returns a NEW depth image on the grid of `depth_crop`, of its type, in its
// unit; neither input is written. `gray_crop` is the grey image on the same
// grid (8-bit or any single-channel type; 3 channels are turned grey as BGR).
// `offset` is the crop's (top, left) in full-image pixels.
//
// Every detection of every class with score >= rpn_theta is refined on its
// own, reading the caller's depth only (overlaps: the later detection wins):
// its region is the non-zero mask pixels that fall inside the crop, its
// samples the region pixels with valid depth. On the region, the depth is
// replaced by a guided filter of the valid samples driven by the grey crop
// (He, Sun and Tang), with every window statistic taken over valid region
// samples only: nothing outside the mask, and no missing sample, ever leaks
// in. So edges of the grey image inside the mask stay edges in depth, noise
// is smoothed and holes are filled from the valid samples around them.
// The window radius starts at 4 pixels; region pixels whose window holds no
// valid sample are filled by passes with the radius doubled, until every
// region pixel is filled (a region with at least one valid sample always
// ends filled). A region without any valid sample is left as it was.
// `eps` regularises the filter on grey levels scaled to [0, 1]: small eps
// follows grey edges closely, large eps tends to a plain masked mean; 1e-6
// is added to it, so eps = 0 on a flat grey patch stays finite.
// Pixels outside every kept region are copied unchanged. Integer depth is
// rounded to nearest and saturated. A detection whose box misses the crop
// is skipped. Different grid sizes, a multi-channel depth, a negative or
// non-finite eps throw std::invalid_argument.
// The classes cannot be told apart here (no names are given): a host that
// fills the "__background__" entry gets those masks refined too.
cv::Mat mask_guided_matting(const cv::Mat& gray_crop, const cv::Mat& depth_crop,
                            const Detections& detections, std::array<int, 2> offset,
                            double rpn_theta, double eps);

// ---- workspace gating and clipping ----------------------------------------------------
// The box clipped so that, grown by `margin` on every side, it stays inside
// `crop`: x1' = max(x1, left + m), y1' = max(y1, top + m),
// x2' = min(x2, right - m), y2' = min(y2, bottom - m). No side ever moves
// outward, so a non-empty result lies inside the given box, and a depth
// window grown by the margin lies inside the crop rectangle.
// When the clip leaves nothing, the result is collapsed to zero width
// (x2' = x1') and/or zero height (y2' = y1') at a position clamped into the
// given box: still an empty box, never an inverted one. A negative margin
// counts as 0.
Box truncate_box(const Box& bbox, const CropRect& crop, int margin = 0);
// True exactly when truncate_box(bbox, crop, margin) is empty, so a box that
// passes this gate never becomes empty when clipped. An empty or inverted
// box is always out.
bool box_out_of_workspace(const Box& bbox, const CropRect& crop, int margin = 0);

// ---- colours and drawing ----------------------------------------------------------
// Fixed palette of 20 distinct, saturated colours (BGR); none is black or
// near-black (every colour has a channel >= 128). get_color(i) is entry
// i mod 20, taken as a non-negative remainder for negative i.
Color get_color(long long index);
const std::vector<Color>& palette();
// Draws the box outline onto `im` in place: corners (x1, y1) and (x2, y2),
// like OpenCV's rectangle; parts outside the image are clipped by OpenCV.
void show_box(cv::Mat& im, const Box& bbox, const Color& color = {0, 255, 255},
              int thickness = 2);
// Writes the decimal index onto `im` in place, its text's bottom-left corner
// at `pt` = (x, y), Hershey simplex, scale 0.6, thickness 2.
void show_order(cv::Mat& im, cv::Point pt, long long index,
                const Color& color = {255, 255, 255});

// ---- masked window mean -----------------------------------------------------------
// At every position, the mean of `values` over the valid samples of the
// ksize window centred there:
//   result = blur(values, ksize) / mean_mk      where mean_mk > 0.5 / (kw * kh)
//   result = 0                                  elsewhere (no valid sample)
// with `mean_mk` the window share of valid samples (the box mean of the 0/1
// validity map over the same window) and OpenCV's blur with its default
// reflect-101 border, the one mean_mk is made with. Values at invalid samples
// must be 0 (missing depth is stored as 0, and the callers zero the masked
// coordinate grids): they add nothing to the sum, so the quotient is the
// mean over the valid samples. The threshold sets windows whose share is
// below half a sample (rounding residue of the box sums) to 0 instead of
// dividing by almost nothing. The result is CV_64F of the values' size; the
// arguments are not changed. ksize is (width, height); sizes below 1, a
// multi-channel input or different sizes throw std::invalid_argument, and so
// do windows larger than kMaxWindow (the filter's time grows with the square
// of the window, so a huge one would run for hours).
inline constexpr int kMaxWindow = 32767;
cv::Mat box_mask_filter(const cv::Mat& values, const cv::Mat& mean_mk, cv::Size ksize);

// ---- point rotation ------------------------------------------------------------------
// zorvex::rotate2D: the (row, column) in the unturned picture of a point of
// the picture turned by `angle` degrees about `center`, to whole pixels.
std::array<int, 2> rotate2D(std::array<double, 2> point, double angle,
                            std::array<double, 2> center);

}  // namespace zorvex::proc
