#pragma once
// Classifier grip detector ("drovane"), built on the ombry layer.
//
// predict_dict runs three stages on the caller's thread:
//   1. set-up: the frame padded to an odd square that every turn keeps whole,
//      the pad mask (the added border and a band 2 * grad_rad wide inside the
//      frame's edges), the angle list and an empty prior-slot table;
//   2. the edge-pair search (search/edge_pair.h, configured here: 2-column
//      erosion, columns thinned by sparsing_values, one plate height and one
//      margin, no classifier arrays, the hole rule): every gap's prior,
//      read from the turned depth, competes for one of `npose` slots, and
//      only a gap that takes a slot is cut out as an ombry Grip. A gap whose
//      prior is bounded below the lowest kept one is passed over unread, so
//      the cost follows the slots rather than the number of depth edges;
//   3. ranking: the kept grips go to the evaluator in one call, are ordered by
//      their probability of "grip" and the best `top_n` get their score.
//
// The slots never wrap a crop: a combination whose band would leave the
// turned frame is skipped. Points are turned back about the square's middle
// pixel. Keys: classes (constructor); grad_rad, angle_step, npose, top_n,
// depth_grad_thresh, erode_h, dy, grip_w_min, grip_w_max, grip_h,
// grip_w_margin, grip_deep_max, show_steps and, in the step view,
// depth_scale_params. Values that would crash, loop or allocate without
// bound raise ValueError naming the key (so does a depth_grad_thresh of 0 or
// below, which makes every flat or masked pixel an edge).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/geometry.h"
#include "core/params.h"
#include "platform/ombry/grip.h"
#include "platform/ombry/ombry.h"

namespace zorvex::drovane {

using GripPtr = std::shared_ptr<ombry::Grip>;

// The prior-slot table: `npose` slots, each empty (prior 0) or holding one
// grip. A candidate whose prior is below the lowest kept prior is dropped;
// otherwise it takes the first slot (by index) holding that lowest prior.
// Storage grows with the slots actually filled, so a huge npose costs nothing.
class SlotTable {
 public:
  explicit SlotTable(std::int64_t npose);
  std::int64_t npose() const { return npose_; }
  // The lowest prior over all npose slots (0 while a slot is empty).
  double lowest() const;
  bool admits(double prior) const { return !(prior < lowest()); }
  // Puts an admitted candidate; returns its slot, or -1 when it is not admitted.
  std::int64_t offer(double prior, GripPtr grip);
  // Priors of the slots written so far (slots beyond are empty, prior 0).
  const std::vector<double>& priors() const { return priors_; }
  // The grips of the filled slots, in slot order.
  std::vector<GripPtr> filled() const;

 private:
  struct Entry {
    double prior;
    std::int64_t slot;
    bool operator>(const Entry& o) const { return prior != o.prior ? prior > o.prior : slot > o.slot; }
  };
  std::int64_t npose_;
  std::vector<double> priors_;
  std::vector<GripPtr> grips_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
};

// The padded square of a frame and what the search needs with it.
struct SetUp {
  ombry::RGBD rgbd_pad;
  cv::Mat pad_mask;
  DiagPad pad;        // left (pad_x), top (pad_y), right, bottom, diag
  PointXY center;     // middle pixel of the square
  AngleList thetas;
};
SetUp set_up(const Params& args, const ombry::RGBD& rgbd);

// Runs the edge-pair search over set-up.thetas into `table`; `rgbd` is the
// unpadded frame, used by the step view only.
void search(const Params& args, const SetUp& setup, const ombry::RGBD& rgbd, SlotTable& table);

// Class probabilities of frames: one row per frame, one column per class.
using Evaluator = std::function<cv::Mat(const std::vector<ombry::RGBD>&)>;

// The best `top_n` of `grips` by column `gidx` of the evaluator's answer,
// each with its score set, best first (ties keep slot order). The evaluator
// is called once, with every grip.
std::vector<GripPtr> rank(const std::vector<GripPtr>& grips, const Evaluator& evaluator, int gidx,
                          std::int64_t top_n);
// The same with the score column asked for after the evaluator answered
// (a host may change it between calls).
using Column = std::function<int()>;
std::vector<GripPtr> rank(const std::vector<GripPtr>& grips, const Evaluator& evaluator, const Column& column,
                          std::int64_t top_n);

class GripDetector : public ombry::BasObj {
 public:
  // gidx = the first position of "grip" in classes (ValueError when absent).
  explicit GripDetector(ParamsPtr args);
  int gidx() const { return gidx_; }

  // The ranked grips of one frame, or nothing (after "No grip candidates
  // found ...") when the search fills no slot. Prints the stage timings.
  // `column`, when given, names the score column in place of gidx().
  std::optional<std::vector<GripPtr>> predict(const cv::Mat& depth, const cv::Mat& rgb,
                                              const Evaluator& evaluator, const Column& column = nullptr) const;
 private:
  int gidx_ = 0;
};

}  // namespace zorvex::drovane
