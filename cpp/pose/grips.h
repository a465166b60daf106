#pragma once
// GRIPS: the ordered grip candidate set. Colours: default (0, 0, 255),
// high-scored (0, 255, 0), best (255, 0, 0). Subsets, sorted copies and depth
// selections are new sets with the threshold 0.8 over the same GRIP objects.
#include "pose/classic_set.h"
#include "pose/grip.h"

namespace zorvex {

inline const std::optional<PointN>& pose_center(const Grip& g) { return g.im_center; }
inline const std::optional<Num>& pose_depth(const Grip& g) { return g.grip_depth; }

class Grips : public ClassicSet<Grip, Grips> {
 public:
  static constexpr double kDefaultHighScore = 0.8;

  Grips(std::vector<GripPtr> grips, SeqForm form = SeqForm::List,
        std::optional<ScoreSeq> scores = std::nullopt,
        std::optional<std::vector<Color>> disp_colors = std::nullopt,
        Num high_score = Num::real(kDefaultHighScore))
      : ClassicSet(std::move(grips), form, std::move(scores), std::move(disp_colors), high_score,
                   kPalette) {}
  // An empty set with nothing derived (a copy being given its fields).
  Grips() : ClassicSet(kPalette) {}
  // A set over classifier probabilities (an array of reals), as the
  // detectors build it.
  static std::shared_ptr<Grips> with_scores(std::vector<GripPtr> grips,
                                            const std::vector<double>& scores,
                                            double high_score = kDefaultHighScore) {
    return std::make_shared<Grips>(std::move(grips), SeqForm::List, ScoreSeq::array(scores),
                                   std::nullopt, Num::real(high_score));
  }

  const std::vector<GripPtr>& grips() const { return items(); }

  GripPtr get_best_grip(const WorkspaceQuery* workspace = nullptr, const Params* args = nullptr) {
    return get_best(workspace, args);
  }
  std::vector<GripPtr> get_top_n_grips(std::int64_t n) const { return get_top_n(n); }
  std::vector<GripPtr> get_top_higher_grips(std::optional<Num> score = std::nullopt) const {
    return get_top_higher(score);
  }
  std::shared_ptr<Grips> get_grip(const std::vector<std::int64_t>& inds) const {
    return get_part(inds, true);
  }
  std::shared_ptr<Grips> get_on_top_grip(double top = 0.5) const { return get_on_top(top); }
  void add_grip(GripPtr g, Num score = Num::integer(-1), const Color& color = kPalette.high) {
    add(std::move(g), score, color);
  }
};

using GripsPtr = std::shared_ptr<Grips>;

}  // namespace zorvex
