#pragma once
// The suction candidate sets.
//
// Suctions (current form): classifier scores and hand-made scores
// (`exp_scores`) as arrays of the set's own; the best pose is the first
// maximum of their product; the combined top-n rule takes the poses high on
// both rankings. Colours: default (0, 0, 255), high (0, 255, 0), best
// (255, 0, 0).
//
// SuctionsV1 (first version): the grip set's behaviour over SuctionV1 poses
// with the colours reversed (default (255, 0, 0), best (0, 0, 255)).
#include "pose/classic_set.h"
#include "pose/suction.h"

namespace zorvex {

class Suctions : public PoseSet<Suction> {
 public:
  static constexpr double kDefaultHighScore = 0.8;

  Suctions(std::vector<SuctionPtr> suctions, SeqForm form = SeqForm::List,
           std::optional<ScoreSeq> scores = std::nullopt,
           std::optional<std::vector<Color>> disp_colors = std::nullopt,
           Num high_score = Num::real(kDefaultHighScore),
           std::optional<ScoreSeq> exp_scores = std::nullopt);

  // An empty set with nothing derived (a copy being given its fields).
  Suctions() = default;

  // A set over classifier scores and hand-made scores (arrays of reals), as
  // the detectors build it.
  static std::shared_ptr<Suctions> with_scores(std::vector<SuctionPtr> suctions,
                                               const std::vector<double>& scores,
                                               const std::vector<double>& exp_scores,
                                               double high_score = kDefaultHighScore) {
    return std::make_shared<Suctions>(std::move(suctions), SeqForm::List, ScoreSeq::array(scores),
                                      std::nullopt, Num::real(high_score), ScoreSeq::array(exp_scores));
  }

  const std::vector<SuctionPtr>& suctions() const { return items(); }

  // The hand-made scores; right after construction without hand-made
  // scores they are the very score array.
  const ScoreSeq& exp_scores() const;
  bool exp_is_scores() const { return exp_is_scores_; }
  void set_exp_scores(std::optional<ScoreSeq> e);
  // Makes the hand-made scores the very score array again (as right after
  // construction without them).
  void share_exp_with_scores() {
    exp_.reset();
    exp_is_scores_ = true;
    ++exp_gen_;
  }
  std::uint64_t exp_gen() const { return exp_gen_; }
  bool has_exp_scores() const { return exp_is_scores_ ? scores_.has_value() : exp_.has_value(); }

  void infer();
  void auto_set_colors() { fill_colors(kPalette); }
  // First maximum of exp_scores * scores.
  std::int64_t get_best_ind() const;
  SuctionPtr get_best_suction();

  std::vector<std::optional<Num>> get_grip_depths() const;
  std::vector<std::optional<Num>> get_grip_depths(const std::vector<std::int64_t>& inds) const;
  std::optional<Num> get_grip_depth(std::int64_t i) const;
  std::shared_ptr<Suctions> get_on_top_suction(double top = 0.5) const;

  std::vector<SuctionPtr> get_top_n_suctions(std::int64_t n) const;
  std::vector<std::int64_t> get_top_n_inds(std::int64_t n, const ScoreSeq* scores = nullptr) const {
    return top_n_inds(n, scores);
  }
  std::vector<std::int64_t> get_top_n_inds_v2(std::int64_t n) const;
  std::vector<Num> get_top_n_scores(std::int64_t n) const;
  std::vector<std::optional<PointN>> get_suction_centers() const;
  std::shared_ptr<Suctions> get_part(const std::vector<std::int64_t>& inds) const;
  void add_suction(SuctionPtr s, Num score = Num::integer(-1), const Color& color = kPalette.high);
  std::shared_ptr<Suctions> sort(bool descending = true) const;
  std::vector<SuctionPtr> get_top_higher_suctions(std::optional<Num> score = std::nullopt) const;
  void set_scores(std::optional<ScoreSeq> scores);
  // Replaces the scores without deriving anything (an assignment by the
  // host); hand-made scores that were the score array keep the old values.
  void assign_scores(std::optional<ScoreSeq> scores) {
    detach_exp();
    set_score_seq(std::move(scores));
  }
  std::vector<cv::Vec3d> norm_vectors() const;
  std::vector<Suction::Loc> get_suction_locs() const;

 private:
  // Gives exp_scores its own copy of the values it shows now.
  void detach_exp();
  std::optional<ScoreSeq> exp_;
  bool exp_is_scores_ = false;
  std::uint64_t exp_gen_ = 0;
};

class SuctionsV1 : public ClassicSet<SuctionV1, SuctionsV1> {
 public:
  static constexpr double kDefaultHighScore = 0.8;

  SuctionsV1(std::vector<SuctionV1Ptr> suctions, SeqForm form = SeqForm::List,
             std::optional<ScoreSeq> scores = std::nullopt,
             std::optional<std::vector<Color>> disp_colors = std::nullopt,
             Num high_score = Num::real(kDefaultHighScore))
      : ClassicSet(std::move(suctions), form, std::move(scores), std::move(disp_colors), high_score,
                   kReversedPalette) {}

  // An empty set with nothing derived (a copy being given its fields).
  SuctionsV1() : ClassicSet(kReversedPalette) {}

  const std::vector<SuctionV1Ptr>& suctions() const { return items(); }
  SuctionV1Ptr get_best_suction(const WorkspaceQuery* workspace = nullptr,
                                const Params* args = nullptr) {
    return get_best(workspace, args);
  }
  std::shared_ptr<SuctionsV1> get_suction(const std::vector<std::int64_t>& inds) const {
    return get_part(inds, true);
  }
  std::shared_ptr<SuctionsV1> get_on_top_suction(double top = 0.5) const { return get_on_top(top); }
  void add_suction(SuctionV1Ptr s, Num score = Num::integer(-1),
                   const Color& color = kReversedPalette.high) {
    add(std::move(s), score, color);
  }
};

using SuctionsPtr = std::shared_ptr<Suctions>;
using SuctionsV1Ptr = std::shared_ptr<SuctionsV1>;

}  // namespace zorvex
