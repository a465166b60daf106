#pragma once
// Point grip scoring ("nimbrel"): GripScorer, a patch classifier that scores
// grip hypotheses around one image point by brute force.
//
// The frame is padded to an odd square and turned through the angles 0, s,
// 2s, ... below 180 (s = angle_step). At every angle a band 2 * int(grip_h / 2)
// + 1 rows high runs through the point; for every pair of plate offsets (left
// offsets -r0, -(r0 + step), ...; right offsets r0, r0 + step, ... up to
// grip_w_max, r0 = int(grip_w_min / 2)) the band between them is one patch
// and one GRIP centred on it, in the caller frame's pixels. All patches are
// scored in one predict_rgbds call; the result is (probabilities, grips),
// index-aligned, ordered by angle, then left offset, then right offset.
//
// Choices of this library: a patch that clipping leaves without pixels is
// skipped (with its grip), so probabilities and grips stay aligned; an empty
// frame gives no candidate; the
// turning centre is the padded square's middle pixel; angle_step <= 0,
// grip_w_step < 1 or grip_h < 1 raise ValueError naming the key. Every grip
// owns its patch and all patches are scored at once, so a call holds them
// all together: a sweep whose candidates would hold more than kMaxCallBytes
// (their patches at full band height and width, clipped only to the padded
// square, and kCandidateBytes plus one classifier input each) is refused
// before anything is made, with ValueError naming grip_h, angle_step and
// grip_w_max with their values.
//
// Lines printed: "Candidate selection elapsed: %.3f s ..." and
// "Calculate probs of N candidate elapsed: %.3f s ...". With show_steps on,
// every candidate is shown through the display hook, scored once more on its
// own with predict_rgbd, and a key is awaited (Esc ends the run).
#include <cstdint>
#include <functional>
#include <vector>

#include "classifier/patch_classifier.h"
#include "core/geometry.h"
#include "pose/grip.h"

namespace zorvex::nimbrel {

// What the candidates of one call may hold together.
inline constexpr double kMaxCallBytes = double(std::int64_t(1) << 30);
// What one candidate holds besides its patch's pixels and its classifier
// input: its grip, its frame record and their allocations.
inline constexpr double kCandidateBytes = 2304;

// 0, s, 2s, ... below 180 (an integer step gives integer angles).
AngleList point_angles(const Params& args);
// The right plate offsets r0, r0 + s, ... below int(grip_w_max) + s.
std::vector<std::int64_t> plate_offsets(const Params& args);

struct PointScores {
  cv::Mat probs;  // one row per grip, one column per class
  std::vector<GripPtr> grips;
};

// Scores all patches of one call. Without one, the scorer's own
// predict_rgbds does; a host layer passes its own to keep the host
// classifier's result object as it is.
using PatchScorer = std::function<cv::Mat(const std::vector<velcor::RGBD>&)>;
// Scores the one patch of the step view: its row of class probabilities.
// Without one, the scorer's own predict_rgbd does; a host layer passes its
// own where the host replaced predict_rgbd.
using OnePatchScorer = std::function<cv::Mat(const velcor::RGBD&)>;

struct Scoring {
  PatchScorer all;
  OnePatchScorer one;
};

class GripScorer : public BasCifarClassfier {
 public:
  using BasCifarClassfier::BasCifarClassfier;
  // The search around (x, y) (column, row of the frame).
  PointScores predict_point(const velcor::RGBD& rgbd, double x, double y, const Scoring& scoring = {});
  // The window of half side int(1.5 * grip_w_max) around the point, clipped
  // to the frame, and where its top left pixel lies in the frame.
  struct Window {
    velcor::RGBD frame;
    int left = 0, top = 0;
  };
  Window point_window(const velcor::RGBD& rgbd, double x, double y) const;
  // The same on a window of half side int(1.5 * grip_w_max) around the point,
  // the grips moved back into the frame's pixels.
  PointScores predict_point_crop(const velcor::RGBD& rgbd, double x, double y,
                                 const Scoring& scoring = {});
};

}  // namespace zorvex::nimbrel
