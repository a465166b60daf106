#pragma once
// The scored set of GRIPS and of the first-version SUCTIONS: the caller's
// containers kept as handed in, a list of -1 (not scored) when no scores are
// given, the best pose by first maximum of the scores, or, with a parameter
// set, by the pose's own evaluation among the high-scored poses.
//
// `Derived` is the concrete set (subsets are made of its own kind); `P` must
// offer eval(const Params&, const WorkspaceQuery*, double) and the traits
// pose_center(P) / pose_depth(P).
#include <memory>
#include <optional>
#include <vector>

#include "core/params.h"
#include "pose/pose_set.h"
#include "pose/workspace_query.h"

namespace zorvex {

template <class P, class Derived>
class ClassicSet : public PoseSet<P> {
 public:
  using Base = PoseSet<P>;
  using typename Base::PosePtr;
  using Base::best_ind;
  using Base::high_score;
  using Base::len;
  using Base::max_score;
  using Base::score_argmax;

  ClassicSet(std::vector<PosePtr> items, SeqForm form, std::optional<ScoreSeq> scores,
             std::optional<std::vector<Color>> colors, Num threshold, const Palette& palette)
      : palette_(palette) {
    this->set_items(std::move(items), form);
    this->set_score_seq(std::move(scores));
    this->set_colors(std::move(colors));
    high_score = threshold;
    infer();
  }

  const Palette& palette() const { return palette_; }

  void infer() {
    len = static_cast<std::int64_t>(this->items_.size());
    if (!this->scores_) {
      this->set_score_seq(ScoreSeq::list(std::vector<Num>(size_t(len), Num::integer(-1))));
      score_argmax = 0;
      max_score = Num::integer(-1);
      best_ind = 0;
    } else {
      score_argmax = first_argmax(this->scores_->v);
      max_score = this->score(score_argmax);
      best_ind = get_best_ind();
    }
    if (!this->colors_) auto_set_colors();
  }

  void auto_set_colors() { this->fill_colors(palette_); }

  // First maximum of the scores; with a parameter set, the pose whose own
  // evaluation is highest among the poses at or above high_score (0 when
  // none evaluates above -1).
  std::int64_t get_best_ind(const WorkspaceQuery* workspace = nullptr,
                            const Params* args = nullptr) const {
    if (!args) return first_argmax(this->need_scores().v);
    return best_evaluated(this->top_higher_inds(), [&](std::int64_t ind) {
      return this->item(ind)->eval(*args, workspace, this->score(ind).v);
    });
  }

  // Stores the best index, recolours, and returns the set's own pose.
  PosePtr get_best(const WorkspaceQuery* workspace = nullptr, const Params* args = nullptr) {
    best_ind = get_best_ind(workspace, args);
    auto_set_colors();
    return this->item(best_ind);
  }

  std::vector<PosePtr> get_top_n(std::int64_t n) const { return this->pick(this->top_n_inds(n)); }
  std::vector<Num> get_top_n_scores(std::int64_t n) const {
    return this->pick_scores(this->top_n_inds(n));
  }
  std::vector<PosePtr> get_top_higher(std::optional<Num> threshold = std::nullopt) const {
    return this->pick(this->top_higher_inds(threshold));
  }
  std::vector<std::optional<PointN>> get_centers() const {
    std::vector<std::optional<PointN>> out;
    for (const PosePtr& p : this->items_) out.push_back(pose_center(*p));
    return out;
  }

  std::vector<std::optional<Num>> get_depths() const {
    std::vector<std::optional<Num>> out;
    for (std::int64_t i = 0; i < len; ++i) out.push_back(pose_depth(*this->item(i)));
    return out;
  }
  std::vector<std::optional<Num>> get_depths(const std::vector<std::int64_t>& inds) const {
    std::vector<std::optional<Num>> out;
    for (std::int64_t i : inds) out.push_back(pose_depth(*this->item(i)));
    return out;
  }
  std::optional<Num> get_depth(std::int64_t i) const { return pose_depth(*this->item(i)); }

  // The poses whose centre depth lies in the nearer (1 - top) share of the
  // depth range, as an unscored set.
  std::shared_ptr<Derived> get_on_top(double top = 0.5) const {
    std::vector<double> d;
    for (const PosePtr& p : this->items_) {
      const auto v = pose_depth(*p);
      if (!v) throw TypeError("'<' not supported between a depth and None (a pose has no centre depth)");
      d.push_back(v->v);
    }
    if (d.empty())
      throw std::invalid_argument("zero-size array to reduction operation minimum which has no identity");
    const double vmin = *std::min_element(d.begin(), d.end());
    const double vmax = *std::max_element(d.begin(), d.end());
    const double vthresh = vmin + (vmax - vmin) * (1 - top);
    std::vector<PosePtr> selected;
    for (std::int64_t i = 0; i < len; ++i)
      if (d[seq_index(i, static_cast<std::int64_t>(d.size()))] <= vthresh) selected.push_back(this->item(i));
    return std::make_shared<Derived>(std::move(selected), SeqForm::List, std::nullopt, std::nullopt);
  }

  // A new set of the poses at `inds` with their scores; when `carry_none`
  // and the set holds no scores, the new set is unscored.
  std::shared_ptr<Derived> get_part(const std::vector<std::int64_t>& inds,
                                    bool carry_none = false) const {
    std::vector<PosePtr> items = this->pick(inds);
    std::optional<ScoreSeq> scores;
    if (!(carry_none && !this->scores_)) scores = ScoreSeq::list(this->pick_scores(inds));
    return std::make_shared<Derived>(std::move(items), SeqForm::List, std::move(scores), std::nullopt);
  }

  // Poses, scores and colours reordered by score, in a new set.
  std::shared_ptr<Derived> sort(bool descending = true) const {
    const std::vector<std::int64_t> inds = this->sort_score_inds(descending);
    std::vector<PosePtr> items = this->pick(inds);
    ScoreSeq scores = ScoreSeq::list(this->pick_scores(inds));
    std::vector<Color> colors = this->pick_colors(inds);
    return std::make_shared<Derived>(std::move(items), SeqForm::List, std::move(scores),
                                     std::move(colors));
  }

  // Appends to the set's own list containers (refusing, before any change,
  // containers that cannot grow) and derives the fields again; the colours
  // stay as they were.
  void add(PosePtr p, Num score, const Color& color) {
    this->check_growable(true);
    this->append_item(std::move(p));
    this->append_score(score);
    this->append_color(color);
    infer();
  }

  void set_scores(std::optional<ScoreSeq> scores) {
    this->set_score_seq(std::move(scores));
    infer();
  }

 protected:
  // An empty set with nothing derived, to be given its fields one by one
  // (a copy being made).
  explicit ClassicSet(const Palette& palette) : palette_(palette) {}

 private:
  Palette palette_;
};

}  // namespace zorvex
