#pragma once
// Edge-pair search.
//
// Finds where a two-plate gripper can close on whatever stands out of the
// depth image. The workspace crop of a frame is padded to an odd square
// (pad_workspace) with a mask over the added border and a band inside the
// crop's edge, where depth gradients mean nothing. For every angle of a list
// the square and its mask are turned about the square's middle pixel; along
// every row of the turned copy the depth gradient marks where the surface
// comes nearer (left edges) and where it recedes again (right edges). Both
// edge masks are dilated (3 x 3) and eroded by a tall thin kernel so that only
// edges running along the plate direction survive; the rows holding both
// kinds of edge are thinned, the edge columns of each row are reduced to one
// column per run, and every left column paired with a right column at or
// after it, within the width limits, is a plate gap. Every gap is cut out of
// the turned frame once per plate height and margin; a patch that is empty,
// too narrow for its margin or (with the hole rule) has too much missing
// depth is skipped. The rest goes to a visitor as a candidate with its
// centre turned back into crop pixels.
//
// Detectors differ only in configuration: the erosion width, how edge
// columns are reduced, whether an angle without edges ends the search, the
// hole rule, the plate heights and margins, whether each patch becomes a
// classifier input, and whether candidates become GRIPs (find_grip_pts) or
// go to the caller's own visitor (search_edge_pairs).
//
// Conventions: crop bounds are clamped to the turned frame and never wrap;
// the turning centre is the square's middle pixel ((diag - 1) / 2); the
// search reads its inputs only and keeps no state, so a const frame and mask
// can be shared by any number of threads, and the pool path (angles split
// into consecutive parts) returns exactly the serial result in the same order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/geometry.h"
#include "core/params.h"
#include "platform/velcor/rgbd.h"
#include "pose/grip.h"

namespace zorvex::search {

// How the edge columns of one row are reduced before pairing.
enum class ColumnReduction {
  ConnectedRuns,  // one representative per run of neighbouring columns (reduce_connected_redundancy)
  Sparse,         // value thinning with a minimum spacing (sparsing_values)
};

// What an angle whose eroded edge masks hold nothing (or no common row) does.
enum class EmptyAngle {
  Skip,       // contributes nothing; the search goes on with the next angle
  EndSearch,  // ends the whole search (the result says so)
};

struct EdgePairConfig {
  // ---- edges ----
  int grad_rad = 1;                // radius of the row gradient (0: no gradient, no edge)
  double depth_grad_thresh = 0.0;  // left edge: grad >= thresh; right edge: grad <= -thresh
  // Hole edges: a depth sample of 0 is missing, not a surface; the gradient
  // is zeroed (no edge) where either of its two samples (p - r, p + r along
  // the row, clamped to the frame) is 0. Frames without 0 samples are unchanged.
  bool hole_edges = false;
  double mask_ignore_above = 150;  // gradient zeroed where the turned pad mask exceeds this
  int dilate_size = 3;             // square dilation kernel
  int erode_h = 1;                 // erosion kernel rows (plate direction)
  int erode_w = 3;                 // erosion kernel columns
  EmptyAngle empty_angle = EmptyAngle::Skip;

  // ---- rows and columns ----
  int dy = 1;  // row thinning spacing (sparsing_values)
  ColumnReduction column_reduction = ColumnReduction::ConnectedRuns;
  int column_value = 2;  // the run gap (ConnectedRuns) or the spacing (Sparse)

  // ---- pairing ----
  std::int64_t grip_w_min = 0, grip_w_max = 0;  // admissible x_right - x_left, both inclusive

  // ---- patches ----
  std::vector<int> plate_heights;  // tried per gap, in order; rows = 2 * int(h / 2) + 1
  std::vector<int> margins;        // tried per height, in order; >= 1
  // Hole rule: skip a patch whose share of invalid depth exceeds the threshold.
  bool hole_rule = true;
  double invalid_depth_thresh = 1.0;
  // Whole patches: skip a combination whose box had to be clamped to the
  // turned frame (instead of cutting the part that lies inside).
  bool whole_patches = false;
  // Classifier input per patch: resized to input_rows x input_cols, then
  // RGBD::array(get_rgb, get_depth, depth2norm).
  bool make_arrays = true;
  int input_rows = 32, input_cols = 32;
  bool get_rgb = true, get_depth = true, depth2norm = false;

  // ---- grips (find_grip_pts) ----
  // Angles are whole numbers (the grips carry integer angles).
  bool integral_angles = true;
  Num grip_w_max_value = Num::integer(0);  // handed to every grip as given
  Num grip_deep_max = Num::integer(0);
  // Depth filter: keep a grip only when get_grip_deep() > grip_deep_min.
  bool deep_filter = true;
  double grip_deep_min = 0.0;
};

// Reads the configuration of the edge-pair proposal from a parameter set
// (grad_rad, depth_grad_thresh, erode_h, dy, grip_w_min, grip_w_max,
// test_grip_hs, test_grip_w_margins, invalid_depth_thresh, input_shape,
// get_rgb, get_depth, depth2norm, grip_deep_max, grip_deep_min). Values that
// would crash, loop or allocate without bound raise ValueError
// (std::invalid_argument) naming the key: grad_rad < 0, erode_h < 1, dy < 1,
// a plate height < 1, a margin < 1, an input_shape entry outside [1, 1024].
// With invalid_depth_rule off, invalid_depth_thresh is not read and no patch
// is skipped for its missing depth (hole_rule off).
EdgePairConfig edge_pair_config(const Params& args, bool invalid_depth_rule = true);

// The angle list 0, s, 2s, ... while below 180 + s (s = `step`); an integer
// step gives integer angles. step <= 0, or a step giving more than
// kMaxAngles angles, raises ValueError naming `key`.
inline constexpr std::int64_t kMaxAngles = 3601;
AngleList edge_pair_angles(double step, bool step_is_int, const char* key = "angle_step");

// The padded workspace crop of a frame.
struct PaddedWorkspace {
  velcor::RGBD rgbd_pad;  // diag x diag, the crop at (left, top)
  cv::Mat pad_mask;       // 8-bit, 255 where gradients are ignored
  DiagPad pad;            // left, top, right, bottom, diag of the padding
  PointXY center;         // the square's middle pixel ((diag - 1) / 2, twice)
  int crop_left = 0, crop_top = 0;  // the workspace box origin in the frame
  int crop_height = 0, crop_width = 0;
};
// The padding of an H x W picture to its odd square (get_diag_pad_params);
// a square wider than kMaxSquareSide is refused (std::invalid_argument)
// before anything is allocated.
DiagPad turn_pad(int height, int width);
// The pad mask alone: `diag` x `diag`, 255 everywhere except rows
// [top + 2g, top + H - 2g) and columns [left + 2g, left + W - 2g) (0 there).
cv::Mat edge_pad_mask(const DiagPad& pad, int height, int width, int grad_rad);
PaddedWorkspace pad_workspace(const velcor::RGBD& rgbd, int grad_rad);

// The edge masks of one turned frame.
struct EdgeMasks {
  cv::Mat grad;                     // row gradient, zeroed under the mask
  cv::Mat left_edge, right_edge;    // 8-bit 0/255, before morphology
  cv::Mat left_erode, right_erode;  // after dilation and erosion
  cv::Mat scratch;                  // working buffer
};
EdgeMasks edge_masks(const cv::Mat& depth_rot, const cv::Mat& pad_mask_rot,
                     const EdgePairConfig& cfg);
// The same into `out`, reusing its buffers.
void edge_masks(const cv::Mat& depth_rot, const cv::Mat& pad_mask_rot, const EdgePairConfig& cfg,
                EdgeMasks& out);
// Ascending rows holding non-zero pixels of both masks.
std::vector<std::int64_t> common_rows(const cv::Mat& left, const cv::Mat& right);
// The reduced edge columns of one row of a mask.
std::vector<std::int64_t> row_edge_columns(const cv::Mat& mask, int row, const EdgePairConfig& cfg);

// The crop box of one candidate in the turned frame, clamped to a frame of
// `height` x `width`: rows y - r .. y + r and columns x_left - (m - 1) ..
// x_right + (m - 1) (r = int(h / 2)), right and bottom exclusive. `usable` is
// false when the clamped patch is empty or narrower than 2m - 1 columns.
struct PatchBox {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool usable = false;
  bool clamped = false;  // a bound left the frame and was clamped
};
PatchBox patch_box(std::int64_t y, std::int64_t x_left, std::int64_t x_right, int plate_h,
                   int margin, int height, int width);

// One candidate handed to a visitor.
struct EdgePairCandidate {
  double angle = 0.0;
  int angle_index = 0;  // position in the angle list of the call
  std::int64_t row = 0, x_left = 0, x_right = 0;
  int plate_h = 0, margin = 0;
  PatchBox box;            // in the turned frame
  velcor::RGBD patch;      // the cut (colour and depth as in the turned frame)
  cv::Mat array;           // classifier input (empty unless make_arrays)
  PointXY center_turned;   // ((x_left + x_right) / 2, row)
  PointXY center;          // turned back, minus the pad offsets: crop pixels, real
};

// The turned frame of one angle, for visitors that draw (debug views).
struct AngleView {
  double angle = 0.0;
  const velcor::RGBD* rgbd_rot = nullptr;  // colour turned only when candidates exist
  const EdgeMasks* masks = nullptr;
  const std::vector<std::int64_t>* rows = nullptr;  // the thinned rows
};

// A pair about to be cut, shown to a visitor that may pass it over.
struct PairView {
  double angle = 0.0;
  int angle_index = 0;
  std::int64_t row = 0, x_left = 0, x_right = 0;
  int plate_h = 0, margin = 0;
  PatchBox box;                        // usable, in the turned frame
  const cv::Mat* depth_rot = nullptr;  // the turned depth image
};

class EdgePairVisitor {
 public:
  virtual ~EdgePairVisitor() = default;
  // Asked for every usable pair before its patch is cut (so before the hole
  // rule); false passes the pair over without a candidate. A visitor that
  // ranks its candidates can refuse here, from the turned depth alone, the
  // ones it would drop anyway.
  virtual bool wants(const PairView&) { return true; }
  // Every candidate that passed the crop and hole rules, in search order.
  virtual void candidate(const EdgePairCandidate& c) = 0;
  // After the pairs of one row (with the reduced columns).
  virtual void row_done(const AngleView&, std::int64_t /*y*/,
                        const std::vector<std::int64_t>& /*x_lefts*/,
                        const std::vector<std::int64_t>& /*x_rights*/) {}
  // After the last row of an angle that got as far as its rows.
  virtual void angle_done(const AngleView&) {}
  // An angle whose eroded masks share no row (before it ends the search
  // under EmptyAngle::EndSearch, or is passed over under Skip).
  virtual void angle_skipped(double /*angle*/) {}
  // True when the visitor needs the turned colour image for every angle
  // that reaches its rows (else it is turned only when a patch is cut).
  virtual bool wants_colour() const { return false; }
};

// Where the turned frame sits: pad offsets and turning centre.
struct SearchFrame {
  double pad_x = 0, pad_y = 0;  // whole numbers from the finders; a caller may hand reals
  PointXY center;
};

// Runs the search over `angles` in order. Returns false when an empty angle
// ended it (EmptyAngle::EndSearch), true otherwise.
bool search_edge_pairs(const EdgePairConfig& cfg, const velcor::RGBD& rgbd_pad,
                       const cv::Mat& pad_mask, const std::vector<double>& angles,
                       const SearchFrame& frame, EdgePairVisitor& visitor);

// The candidates as GRIPs (centre truncated toward zero, the angle, the
// patches, the margin, one classifier array, the two limits), kept when the
// depth filter passes, in search order.
// `observer`, when given, sees every event of the search as well (a debug view).
struct EdgePairGrips {
  std::vector<GripPtr> grips;
  bool ended_early = false;  // an empty angle ended the search (EndSearch)
  int skipped_angles = 0;    // angles whose masks shared no row
};
EdgePairGrips find_grip_pts(const EdgePairConfig& cfg, const velcor::RGBD& rgbd_pad,
                            const cv::Mat& pad_mask, const std::vector<double>& angles,
                            const SearchFrame& frame, EdgePairVisitor* observer = nullptr);

// The same with the angle list cut into `n_parts` consecutive parts, each
// searched as one task of the worker pool (which must run, or is started
// with the processor count); results joined in part order. Equal to
// find_grip_pts over the whole list.
EdgePairGrips find_grip_pts_parts(const EdgePairConfig& cfg, const velcor::RGBD& rgbd_pad,
                                  const cv::Mat& pad_mask, const std::vector<double>& angles,
                                  const SearchFrame& frame, int n_parts);

// The whole proposal on a frame with its workspace: pad, search (serially
// when workers == 0, else over `workers` parts of the angle list on the
// pool), shift the grips into frame pixels and keep those whose two plate
// points both lie in the workspace, in order. Empty when nothing is found.
// `observer` sees the events of the serial search (it is not used on the pool).
std::vector<GripPtr> find_grip_candidates(const velcor::RGBD& rgbd, const EdgePairConfig& cfg,
                                          const AngleList& angles, int workers = 0,
                                          EdgePairVisitor* observer = nullptr);

}  // namespace zorvex::search
