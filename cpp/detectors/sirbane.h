#pragma once
// Instance-mask grip detector ("sirbane"): grips across the full-frame masks
// of the instance detector, one chosen by nearness to the frame centre and
// by whether its plates touch an object.
//
// find_grip_loc searches one full-frame mask (foreground: pixels above 0) for
// the npose lowest-cost gaps over the angle sweep, with the shared region
// search (every pixel above 0 counts for the size gate; npose slots; dy
// stripes; no depth stage). find_grip_pose_candidates runs it on every mask of
// a frame and gathers the candidates and the foreground of the masks that
// gave any; select_pose scores them by 1 / (1 + distance to the frame
// centre), cuts the score of a candidate whose plate neighbourhood touches
// foreground by 1000, and orders them. find_grip_pose draws the result:
// objects tinted, every candidate rectangle in the colour of its selection.
//
// Parameters are read from the caller's set at their point of use; nothing is
// written into it. The centre prior (`center_prior`) divides a gap's width by
// exp(-d / grip_d_sigma), d its distance from the middle of the padded frame
// square; every slot starts at cost 10000, which is also the ceiling of a
// kept gap, so on full-frame masks with the prior on every gap farther than
// about grip_d_sigma * ln(10000 / width) from the frame centre is dropped.
//
// Settings that would hang the search or allocate without bound are capped
// or refused: the closing kernel is held to the mask's size and the plate
// window to the turned square's (both without changing the result), and
// angle_step (fewer than kMaxAngles angles), npose (at most kMaxPose),
// grip_h and grip_w_margin (at most kSpan) outside their limits raise
// std::invalid_argument naming the key.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/params.h"
#include "platform/daskel/instance_detector.h"
#include "platform/velcor/bases.h"
#include "platform/velcor/rgbd.h"
#include "search/region_search.h"

namespace zorvex::sirbane {

constexpr std::int64_t kMaxAngles = 3601;         // angle_step 0.05 degrees
constexpr std::int64_t kMaxPose = 10000;          // pose slots of one search
constexpr std::int64_t kSpan = std::int64_t(1) << 29;  // plate heights and margins, pixels

// (x_c, y_c, width, grip_h, angle): centre column and row on the mask's grid,
// plate distance, plate height as given, angle in degrees.
struct GripPose {
  int x_c = 0;
  int y_c = 0;
  int width = 0;
  Value grip_h;               // the parameter's value, unchanged
  double angle = 0;
  bool angle_is_int = true;   // angle_step was an integer
};

// One grip of a search: its pose, its plate rectangle (four (row, column)
// corners: the left plate's two, then the right plate's two) and its two
// plate points (row, column), all on the mask's grid, not clipped.
struct Candidate {
  GripPose pose;
  std::array<search::Point, 4> rect{};
  std::array<search::Point, 2> plates{};
};

// The grips of one mask in slot order, or nothing (size gate, no gap).
// `in_mask`: 2-D, 8-bit; its pixels above 0 are the object.
std::optional<std::vector<Candidate>> find_grip_loc(const Params& args, const cv::Mat& in_mask);

// The candidates of all masks (grouped by mask, in mask order) and the
// foreground: 1 on every pixel of a mask that gave candidates, 0 elsewhere;
// empty when none did. Masks: 2-D, 8-bit, one size, 1 (above 0) on the object.
struct Candidates {
  std::vector<Candidate> grips;
  cv::Mat fg_mask;
};
using LocFn = std::function<std::optional<std::vector<Candidate>>(const cv::Mat& in_mask)>;
// `loc` runs the search on 255 times one mask (find_grip_loc by default).
Candidates find_grip_pose_candidates(const Params& args, const std::vector<cv::Mat>& masks,
                                     const LocFn& loc = {});

// A candidate as the selection sees it: its centre (x_c, y_c) and its plate
// points (row, column); plate points that are not whole pixels touch nothing.
struct PoseRef {
  double x_c = 0;
  double y_c = 0;
  std::array<search::PointD, 2> plates{};
};

struct Selection {
  int best = 0;
  std::vector<int> top_n;      // the first top_n indices of the order
  std::vector<int> removes;    // candidates whose plates touch foreground, ascending
  std::vector<double> probs;   // the scores, by candidate index
  std::vector<int> order;      // highest score first; of equal scores the larger index first
};

// Scores and orders the candidates. `fg_mask`: 2-D, non-zero on objects. A
// plate point touches foreground when a non-zero pixel lies in the square of
// half side nb_radius around it (positions outside the frame are ignored;
// a negative radius tests nothing). Keys: nb_radius, top_n.
Selection select_pose(const Params& args, const std::vector<PoseRef>& poses, const cv::Mat& fg_mask);

// The drawing colours, in the display image's channel order.
inline const cv::Scalar kBestColor(255, 0, 0);
inline const cv::Scalar kRemovedColor(0, 0, 255);
inline const cv::Scalar kOtherColor(0, 255, 0);

// Every channel value v of `out` (8-bit, 3 channels) where `fg_mask` is above
// 0 becomes int(0.7 * v + (0, 75, 0)[channel]).
void tint_foreground(cv::Mat& out, const cv::Mat& fg_mask);
// Draws the rectangles of `grips` on `out` (index order, later over earlier),
// coloured by `sel` (its `removes` in any order), `line_thick` wide.
void draw_candidates(cv::Mat& out, const std::vector<Candidate>& grips, const Selection& sel,
                     int line_thick);

// The full-frame instance masks of a frame's colour image (1 on the object).
using DetectFn = std::function<std::vector<cv::Mat>(const cv::Mat& rgb)>;

// The stages of find_grip_pose a caller may put in place of the detector's
// own (a host's overrides): the masks of the colour image, the candidates of
// the masks (only their rectangles and the foreground are drawn), and the
// selection among them (given the frame's depth; only `best` and `removes`
// are drawn). An empty function runs the detector's own stage.
struct FrameStages {
  // The frame's display image in a mode (the frame's own disp by default);
  // it must be 8-bit with 3 channels.
  std::function<cv::Mat(const std::string& mode)> display;
  DetectFn detect;
  std::function<Candidates(const std::vector<cv::Mat>& masks)> candidates;
  std::function<Selection(const Candidates& rets, const cv::Mat& depth)> select;
};

class GripMaskRCNNModel : public velcor::BasDetect {
 public:
  using BasDetect::BasDetect;

  // Makes the instance detector (default settings; config_file and
  // checkpoint_file recorded).
  void get_model() override;
  const std::shared_ptr<daskel::MaskRCNNDetector>& model() const { return model_; }

  std::optional<std::vector<Candidate>> find_grip_loc(const cv::Mat& in_mask) const {
    return sirbane::find_grip_loc(params(), in_mask);
  }
  Candidates find_grip_pose_candidates(const std::vector<cv::Mat>& masks) const {
    return sirbane::find_grip_pose_candidates(params(), masks);
  }

  // The display image of `rgbd` with the objects tinted and every candidate
  // drawn; the stage summary is printed after a frame with candidates.
  // `detect` gives the masks (the detector made by get_model by default).
  cv::Mat find_grip_pose(const velcor::RGBD& rgbd, const std::string& disp_mode,
                         const FrameStages& stages) const;
  cv::Mat find_grip_pose(const velcor::RGBD& rgbd, const std::string& disp_mode = "rgb",
                         const DetectFn& detect = {}) const {
    return find_grip_pose(rgbd, disp_mode, FrameStages{{}, detect, {}, {}});
  }

 private:
  std::shared_ptr<daskel::MaskRCNNDetector> model_;
};

// The frame's display image with `ret` (the detector's drawing of the
// workspace cut) pasted over the workspace box, clipped to the frame.
cv::Mat paste_workspace(const velcor::RGBD& rgbd, const cv::Mat& ret, const std::string& disp_mode);
// The same onto a display image `out` of the whole frame made by the caller.
cv::Mat paste_workspace(const velcor::Box& bbox, cv::Mat out, const cv::Mat& ret);
// Refuses every method but 0 (std::invalid_argument naming method_ind).
void check_method(std::int64_t method_ind);

class GripMaskRCNNGUiObj : public GripMaskRCNNModel, public velcor::DetGuiObj {
 public:
  using GripMaskRCNNModel::GripMaskRCNNModel;
  void get_model() override { GripMaskRCNNModel::get_model(); }
  // The detector on the workspace cut, pasted into the whole frame's display.
  cv::Mat gui_process_single(const velcor::RGBD& rgbd, int method_ind = 0,
                             const std::string& filename = "unnamed",
                             const std::string& disp_mode = "rgb") override;
};

}  // namespace zorvex::sirbane
