#pragma once
// Edge-pair grip detector ("brannock"): GripDetector, a GripScorer (and so a
// patch classifier) that turns one RGB-D frame into a scored grip set.
//
// find_grip_pose_from_edges: the edge-pair proposal (hollerin) gives grip
// candidates with one classifier patch each; all patches are scored in one
// predict_arrays call with the detector's input transform; the probability
// of the class "grip" is each candidate's score; the candidate centres are
// sorted into a partitions = (Px, Py) grid and the top_n best of every cell
// are kept, cell by cell (grid column outer, grid row inner), best first.
// The result is a GRIPS whose high_score is grip_det_thresh, or null when the
// proposal found nothing.
//
// Lines printed: the proposal's, then "Grip pairing found no grip ..." or
// "Found %d grip candidates ..." and the stage timer's summary
// (Find_candidates, Scoring, Select_best). top_n < 1 and partitions that are
// not two whole numbers of at least 1 raise ValueError naming the key; only
// the cells holding candidates are visited, so a fine grid costs nothing.
#include <optional>
#include <string>
#include <vector>

#include "classifier/vision.h"
#include "detectors/nimbrel.h"
#include "platform/velcor/array_utils.h"
#include "platform/velcor/bases.h"
#include "platform/velcor/rgbd.h"
#include "pose/grips.h"

namespace zorvex::brannock {

// Positions (into the candidate list) of the kept candidates: for every cell
// (xp outer, yp inner) the min(top_n, cell size) highest scores, best first.
std::vector<std::int64_t> select_per_cell(const Grips& scored, const velcor::CellIndices& cells,
                                          int px, int py, std::int64_t top_n);

// One line per grip from its first plate point to its second, in the given
// colour, the best colour (255, 0, 0) drawn as the high colour (0, 255, 0);
// the walk stops at the shorter of the two lists. With best_as_high off the
// colours are drawn as given (the caller has mapped them already).
struct GripLine {
  PlatePoints pts;
  Color color;
};
inline constexpr Color kBestColor{255, 0, 0}, kHighColor{0, 255, 0};
void draw_grip_lines(cv::Mat& image, const std::vector<GripLine>& lines, int thickness,
                     bool best_as_high = true);

class GripDetector : public nimbrel::GripScorer, public velcor::DetGui {
 public:
  using nimbrel::GripScorer::GripScorer;
  // The classifier's load_params, then the input transform from db_mean and db_std.
  void load_params(ParamsPtr args) override;
  // The scored, cell-wise selected grips; nullptr when the proposal found none.
  // `grip_column`, when given, is the position of "grip" in classes already
  // looked up by the caller (the host's own list lookup); otherwise it is
  // looked up here. gidx() changes only when the lookup succeeds.
  GripsPtr find_grip_pose_from_edges(const velcor::RGBD& rgbd,
                                     std::optional<int> grip_column = std::nullopt);
  // The display image with every grip line drawn (nothing for a null set).
  cv::Mat show_grips(const velcor::RGBD& rgbd, const Grips* grips,
                     const std::string& disp_mode = "rgb") const;
  // The lines (their colours already mapped) drawn on `image`, each
  // line_thick pixels thick; line_thick is read only when there is a line.
  void draw_lines(cv::Mat& image, const std::vector<GripLine>& lines) const;

  const vision::TransformPtr& transform() const { return transform_; }
  int gidx() const { return gidx_; }  // -1 before the first lookup

 private:
  vision::TransformPtr transform_;
  int gidx_ = -1;
};

}  // namespace zorvex::brannock
