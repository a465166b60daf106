#pragma once
// Multiscale suction detector ("corvanel"): a grid of candidate points over
// the workspace, scored by the patch classifier at several window sizes.
//
// One frame goes through these stages (timer labels in quotes):
//  - "Find_candidates": a grid with step `stride` over the workspace box,
//    kept half the largest window plus 10 pixels inside it; one Suction per
//    grid point with one classifier patch per window size of `pad_sizes`.
//    For each window size the workspace crop is resized so that a window
//    becomes exactly the classifier's input size; a patch is a cut of that
//    array: of the whole array when it is small (no copy), else made for its
//    own window alone (see CandidateInputs).
//  - "Deep_scoring": predict_arrays over every patch (candidate after
//    candidate, window sizes together), the "suction" column averaged over
//    the window sizes. The whole grid takes one get_suction_candidates and
//    one predict_arrays call while its patches fit the detector's
//    `score_budget`; a grid past it is made and scored in chunks of
//    consecutive locations (one call each per chunk), with the result of one
//    pass, and the two stage times are the sums over the chunks. "Found N
//    suction candidates ..." is printed once, with the whole grid's count,
//    before the first classifier call.
//  - "nb_inter": the score grid correlated with `nb_kernel` divided by its
//    sum (OpenCV's default border).
//  - "check_mask" (with instance detections only): a candidate whose own
//    pixel lies on no instance mask scores 0; the box centres are taken.
//  - candidates outside the workspace are dropped; unless
//    `use_only_deep_score`, "Exp_scoring": the hand-made score
//    (1 - depth / depth_max) * edge_w^0.2 * spatial_w^0.1 * [depth > 100]
//    * mask_w, each term clipped to [0, 1].
//  - "Select_best": the best `top_n` of every cell of the `partitions` grid
//    by the set's combined rule (get_top_n_inds_v2), as a new set.
//
// Patch geometry: `input_shape` is (rows, columns, ...); a window (w, h) of
// `pad_sizes` is w columns by h rows. Parameters are read from the
// detector's set at their point of use; nothing is written into it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "classifier/patch_classifier.h"
#include "core/params.h"
#include "platform/velcor/rgbd.h"
#include "pose/suctions.h"

namespace zorvex::corvanel {

// More patches than this in one frame is refused (ValueError naming the
// keys) instead of exhausting memory.
inline constexpr std::int64_t kMaxPatches = 2'000'000;

// The classifier input size and the window sizes, read once per call.
struct Windows {
  int input_rows = 0, input_cols = 0;
  std::vector<cv::Size> sizes;  // (w, h): w columns, h rows; pad_sizes order
};
// input_shape (at least two positive entries) and pad_sizes (pairs of
// positive integers); ValueError naming the key otherwise.
Windows read_windows(const Params& args);

// Locations in workspace-crop pixels, row Y[k], column X[k].
struct Locations {
  std::vector<std::int64_t> Y, X;
};

// What the frame's `array` is asked for: get_rgb, get_depth, depth2norm.
struct ArrayKeys {
  bool get_rgb = true, get_depth = false, depth2norm = false;
};
ArrayKeys read_array_keys(const Params& args);

// What every location of one frame shares. Per window size the crop is
// resized so that the window becomes the input size; a patch is a window of
// that resized crop's array. The array is either held whole (array_scales[j],
// patches are cuts of it) or, where scaled_sizes[j] is not empty, only its
// size is kept (columns x rows) and each patch is made for its own window
// from the crop (the same pixels, without the whole resized crop).
struct CandidateInputs {
  velcor::RGBD rgbd_crop;                // the workspace box of the frame
  cv::Mat edge_crop;                     // its colour edges
  std::vector<cv::Mat> array_scales;     // the crop's array resized per window size (whole ones)
  std::vector<cv::Size> scaled_sizes;    // the resized size per window size (window-made ones), or empty
  ArrayKeys keys;                        // the array's channels (window-made ones)
  std::vector<cv::Vec2d> coor_scales;    // (fx, fy) per window size
};

// The window sizes alone (pad_sizes: pairs of positive integers).
std::vector<cv::Size> read_pad_sizes(const Params& args);

// Resized arrays of up to this many pixels, all window sizes together, are
// held whole (their patches are cuts, the quickest way for many patches);
// the window sizes past it have each patch made on its own, so that tiny
// windows (a crop scaled up 16 or 32 times) never make the whole array.
inline constexpr std::int64_t kWholeArrayPixels = std::int64_t(1) << 22;

// The shared inputs of a workspace crop (no locations needed), refused as
// resizing the crop and taking its array would refuse them.
CandidateInputs prepare_inputs(const ArrayKeys& keys, const velcor::RGBD& rgbd_crop, const Windows& windows,
                               std::int64_t whole_pixels = kWholeArrayPixels);
inline CandidateInputs prepare_inputs(const Params& args, const velcor::RGBD& rgbd_crop,
                                      const Windows& windows, std::int64_t whole_pixels = kWholeArrayPixels) {
  return prepare_inputs(read_array_keys(args), rgbd_crop, windows, whole_pixels);
}

// The poses of the locations first <= k < end (ascending), each centred at
// (X[k] + org.x, Y[k] + org.y) with the crops of its first window and one
// patch per window size. Y and X must hold at least `end` entries; the scale
// pairs must be finite.
std::vector<SuctionPtr> get_suctions(const Windows& windows, const CandidateInputs& in,
                                     const Locations& locs, std::int64_t first, std::int64_t end,
                                     cv::Point_<std::int64_t> org = {0, 0});

// Refuses more than kMaxPatches patches (ValueError naming stride and pad_sizes).
void check_patch_count(std::int64_t num_locations, std::int64_t num_sizes);

// The memory one grid location costs while it is scored: the bytes of its
// patches as the classifier sees them (one 8-bit input of rows x columns x
// channels per window size), plus the bookkeeping that grows with every
// patch (its headers in the pose's and the classifier's lists, its row of
// class probabilities, a host's array object) and with every location (the
// pose and the headers of its crops, its place and score, a host's SUCTION).
inline constexpr std::int64_t kPatchBookkeeping = 512;
inline constexpr std::int64_t kLocationBookkeeping = 1024;
std::int64_t location_bytes(int input_rows, int input_cols, int channels, std::int64_t num_sizes);
// How many locations one scoring call takes within `budget` bytes (at least one).
std::int64_t chunk_locations(std::int64_t budget, std::int64_t bytes_per_location);
// The search's default budget: 256 MiB of patches per scoring call, so that
// grids a user asks for (the shipped two 32 x 32 x 3 windows: 32768
// locations) stay one call.
inline constexpr std::int64_t kScoreBudget = std::int64_t(256) << 20;

// The result of one search: the selected set, or nothing when no candidate
// was found ("Found no Suction ..." printed).
struct SearchResult {
  SuctionsPtr suctions;
  bool found() const { return static_cast<bool>(suctions); }
};

// Instance detections in the stacked form: N masks on the frame's grid
// (any value above 0 marks the object) and N boxes (x1, y1, x2, y2).
struct MaskDetections {
  std::vector<cv::Mat> masks;              // H x W, one channel, any type
  std::vector<cv::Vec4d> boxes;
};

class SuctionDetector : public BasCifarClassfier {
 public:
  using BasCifarClassfier::BasCifarClassfier;

  // One pose per location, in location order: the given locations, else a
  // grid of step `stride` from the crop's corner, else the non-zero pixels
  // of `mask` (full frame) inside the workspace thinned by `stride`. Nothing
  // (after "No suctions candidates found ...") when there is no location.
  // With `use_ray` the locations are built on the worker pool in contiguous
  // ranges, one per processor, joined in order. Virtual: the search takes its
  // candidates through it, so a host subclass may bring its own.
  virtual std::optional<std::vector<SuctionPtr>> get_suction_candidates(const velcor::RGBD& rgbd,
                                                                        const cv::Mat* mask = nullptr,
                                                                        const Locations* locs = nullptr);

  // The per-frame search. `report` is called with the result set after the
  // timer line (by default it prints the set's description).
  SearchResult find_suction_pose_multiscale(
      const velcor::RGBD& rgbd, const MaskDetections* mask_det = nullptr,
      const std::function<void(const SuctionsPtr&)>& report = {});

  // The frame of the array entries: depth limits from depth_min, depth_max.
  velcor::RGBD make_frame(cv::Mat rgb, cv::Mat depth, velcor::WorkSpace workspace) const;

  // The frame's disp(disp_mode) with one tilted cross per suction (as many
  // as there are colours), in the set's colours.
  cv::Mat show_suctions(const velcor::RGBD& rgbd, const Suctions& suctions,
                        const std::string& disp_mode = "rgb") const;
  // The same for any set given as its centres and colours, walked together
  // up to the shorter list.
  cv::Mat show_markers(const velcor::RGBD& rgbd, const std::vector<std::optional<PointN>>& centers,
                       const std::vector<Color>& colors, const std::string& disp_mode = "rgb") const;

  // Position of "suction" in `classes`, set by every search.
  int gidx = -1;
  // Bytes of patches (location_bytes per grid location) the search hands
  // one get_suction_candidates and one predict_arrays call: a grid within it
  // is one call of each, a larger one is taken in chunks of
  // chunk_locations(score_budget, ...) locations, so that its memory does
  // not grow with the grid; the results are those of one pass over the
  // whole grid. Scored window-made patches of its own candidates are let go
  // chunk by chunk and made again for the poses it returns.
  std::int64_t score_budget = kScoreBudget;
};

// ---- stages, for tests and callers that bring their own scores ------------------

// Grid of the search over a workspace box of `height` x `width`: Y and X in
// candidate order and the grid shape (rows, cols).
struct Grid {
  Locations locs;
  int rows = 0, cols = 0;
  int xc_shift = 0, yc_shift = 0;
};
Grid candidate_grid(int height, int width, const std::vector<cv::Size>& pad_sizes, int stride);

// Mean over the n window sizes of each candidate (patch k * n + i).
std::vector<double> average_scales(const std::vector<double>& patch_scores, std::int64_t num_suc);

// The grid correlated with the kernel divided by its sum (ValueError when it
// sums to 0 or is not a non-empty matrix), OpenCV's default border.
cv::Mat smooth_scores(const cv::Mat& grid, const Rows& kernel);

}  // namespace zorvex::corvanel
