/*
 * Keeps a set of suction poses with two score arrays: the classifier scores and the hand-made exp
 * scores, whose element-wise product picks best_ind. infer() turns both into arrays and refreshes
 * len, the argmax and best_ind; it runs again after every change to the scores or the items. Until
 * exp scores are given, they alias the scores (exp_is_scores_). Before the scores are replaced,
 * detach_exp turns that alias into a frozen copy, so the hand-made scores keep the earlier values.
 * Selections return new sets built through the constructor.
 */
#include "pose/suctions.h"

#include <limits>
#include <unordered_set>

namespace zorvex {

namespace {
// Values are picked by host index rules, where a negative index counts from the end. Each keeps
// its wholeness flag, and the result takes the source's dtype.
ScoreSeq take(const ScoreSeq& s, const std::vector<std::int64_t>& inds) {
  ScoreSeq out;
  out.form = SeqForm::Array;
  out.dtype = s.dtype;
  for (std::int64_t i : inds) out.push_back(s.at(i));
  return out;
}

// numpy's element type after appending one host number to an array.
std::string appended_dtype(const ScoreSeq& s, Num n) {
  // An integer array stays integer only when the appended number is whole, and bool widens to
  // int64. Anything else gives float64; for example, int32 plus 2.5 becomes float64.
  if (ScoreSeq::is_integer_dtype(s.dtype) && n.is_int) return s.dtype == "bool" ? "int64" : s.dtype;
  return "float64";
}
}  // namespace

Suctions::Suctions(std::vector<SuctionPtr> suctions, SeqForm form, std::optional<ScoreSeq> scores,
                   std::optional<std::vector<Color>> disp_colors, Num threshold,
                   std::optional<ScoreSeq> exp_scores) {
  set_items(std::move(suctions), form);
  set_score_seq(std::move(scores));
  exp_ = std::move(exp_scores);
  set_colors(std::move(disp_colors));
  high_score = threshold;
  // The scores and exp scores must already be stored, because infer() converts and ranks them.
  infer();
}

const ScoreSeq& Suctions::exp_scores() const {
  // While aliased, reads go straight to the scores, so they follow every replacement.
  if (exp_is_scores_) return need_scores();
  if (!exp_) throw TypeError("'NoneType' object is not subscriptable (exp_scores is None)");
  return *exp_;
}

void Suctions::detach_exp() {
  if (!exp_is_scores_) return;
  // Copies the current scores, which may be None, so the hand-made scores stop following later
  // replacements.
  exp_ = scores_;
  exp_is_scores_ = false;
  ++exp_gen_;
}

void Suctions::set_exp_scores(std::optional<ScoreSeq> e) {
  exp_is_scores_ = false;
  exp_ = std::move(e);
  ++exp_gen_;
}

void Suctions::infer() {
  detach_exp();
  len = static_cast<std::int64_t>(items_.size());
  // Without scores, every pose gets -1. A list or tuple becomes an int64 array when every value is
  // whole and float64 otherwise.
  if (!scores_)
    set_score_seq(ScoreSeq::array(std::vector<double>(size_t(len), -1.0)));
  else
    set_score_seq(scores_->as_array());
  // When no exp scores were given or copied, exp aliases the freshly converted scores.
  if (!exp_) {
    exp_is_scores_ = true;
  } else {
    exp_ = exp_->as_array();
  }
  ++exp_gen_;
  // An empty set throws here, because first_argmax refuses an empty sequence; a NaN score wins the
  // argmax.
  score_argmax = first_argmax(scores_->v);
  max_score = score(score_argmax);
  best_ind = get_best_ind();
  if (!colors_) auto_set_colors();
}

std::int64_t Suctions::get_best_ind() const {
  const ScoreSeq& s = need_scores();
  const ScoreSeq& e = exp_scores();
  const size_t ns = s.v.size(), ne = e.v.size();
  // Lengths follow broadcasting: they must be equal, or one side has length 1 and is repeated.
  // Example: scores [0.2, 0.9, 0.5] and exp [3, 1, 2] multiply to [0.6, 0.9, 1.0], so the result
  // is 2.
  if (ns != ne && ns != 1 && ne != 1)
    throw std::invalid_argument("operands could not be broadcast together with shapes (" +
                                std::to_string(ne) + ",) (" + std::to_string(ns) + ",)");
  const size_t n = std::max(ns, ne);
  std::vector<double> product(n);
  for (size_t i = 0; i < n; ++i) product[i] = e.v[ne == 1 ? 0 : i] * s.v[ns == 1 ? 0 : i];
  return first_argmax(product);
}

SuctionPtr Suctions::get_best_suction() {
  // set_exp_scores does not rerun infer(), so best_ind is recomputed here before the colours are
  // reset.
  best_ind = get_best_ind();
  auto_set_colors();
  return item(best_ind);
}

std::vector<std::optional<Num>> Suctions::get_grip_depths() const {
  std::vector<std::optional<Num>> out;
  // Only the first len poses are read, and len equals the item count after each infer().
  for (std::int64_t i = 0; i < len; ++i) out.push_back(item(i)->suction_depth);
  return out;
}

std::vector<std::optional<Num>> Suctions::get_grip_depths(const std::vector<std::int64_t>& inds) const {
  std::vector<std::optional<Num>> out;
  for (std::int64_t i : inds) out.push_back(item(i)->suction_depth);
  return out;
}

std::optional<Num> Suctions::get_grip_depth(std::int64_t i) const { return item(i)->suction_depth; }

std::shared_ptr<Suctions> Suctions::get_on_top_suction(double top) const {
  std::vector<double> d;
  for (const SuctionPtr& p : items_) {
    // Every pose needs a centre depth; a missing one raises before anything is selected.
    if (!p->suction_depth)
      throw TypeError("'<' not supported between a depth and None (a pose has no centre depth)");
    d.push_back(p->suction_depth->v);
  }
  if (d.empty())
    throw std::invalid_argument("zero-size array to reduction operation minimum which has no identity");
  const double vmin = *std::min_element(d.begin(), d.end());
  const double vmax = *std::max_element(d.begin(), d.end());
  // Poses whose depth is at most this cut are kept. Example: depths from 0.4 to 1.0 with top 0.25
  // give 0.4 + 0.6 × 0.75 = 0.85. A top of 1 keeps only the minimum depth, and a top of 0 keeps
  // every pose.
  const double vthresh = vmin + (vmax - vmin) * (1 - top);
  std::vector<SuctionPtr> selected;
  for (std::int64_t i = 0; i < len; ++i)
    if (d[seq_index(i, static_cast<std::int64_t>(d.size()))] <= vthresh) selected.push_back(item(i));
  return std::make_shared<Suctions>(std::move(selected));
}

std::vector<SuctionPtr> Suctions::get_top_n_suctions(std::int64_t n) const { return pick(top_n_inds(n)); }

std::vector<std::int64_t> Suctions::get_top_n_inds_v2(std::int64_t n) const {
  // Finds, in score order, the poses that rank in the top 10 n by score and also in the top 10 n
  // by exp score, and returns the first n of them. Example: n 2 with 30 poses tests the top 20 of
  // each ranking.
  const std::int64_t num_select = std::min(n, len);
  // 10 n, held at the 64-bit limits (only its order against len matters)
  std::int64_t ten_n;
  if (__builtin_mul_overflow(n, 10, &ten_n))
    ten_n = n < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  // A negative n follows slice rules: an n of -1 makes the tested head all but the last 10
  // entries.
  const std::int64_t num_test = std::min(ten_n, len);
  const std::vector<double>& s = need_scores().v;
  const std::vector<double>& e = exp_scores().v;
  std::vector<std::int64_t> scores_sort = descending_head(s, slice_head(num_test, std::int64_t(s.size())));
  const std::vector<std::int64_t> exp_sort =
      descending_head(e, slice_head(num_test, std::int64_t(e.size())));
  const std::unordered_set<std::int64_t> in_exp(exp_sort.begin(), exp_sort.end());
  std::vector<std::int64_t> combine;
  for (std::int64_t i : scores_sort)
    if (in_exp.count(i)) combine.push_back(i);
  // With no overlap, the score ranking alone decides, cut to min(n, len).
  if (combine.empty()) {
    scores_sort.resize(size_t(slice_head(num_select, std::int64_t(scores_sort.size()))));
    return scores_sort;
  }
  // The overlap may be shorter than n, and then all of it is returned.
  const std::int64_t k = std::min<std::int64_t>(n, std::int64_t(combine.size()));
  combine.resize(size_t(slice_head(k, std::int64_t(combine.size()))));
  return combine;
}

std::vector<Num> Suctions::get_top_n_scores(std::int64_t n) const { return pick_scores(top_n_inds(n)); }

std::vector<std::optional<PointN>> Suctions::get_suction_centers() const {
  std::vector<std::optional<PointN>> out;
  for (const SuctionPtr& p : items_) out.push_back(p->im_center);
  return out;
}

std::shared_ptr<Suctions> Suctions::get_part(const std::vector<std::int64_t>& inds) const {
  std::vector<SuctionPtr> items = pick(inds);
  ScoreSeq s = take(need_scores(), inds);
  ScoreSeq e = take(exp_scores(), inds);
  // The part gets no colours, so its own infer() calls auto_set_colors. It takes the default
  // threshold instead of this set's high_score.
  return std::make_shared<Suctions>(std::move(items), SeqForm::List, std::move(s), std::nullopt,
                                    Num::real(kDefaultHighScore), std::move(e));
}

void Suctions::add_suction(SuctionPtr s, Num score_value, const Color& color) {
  // The scores may be in any form, since they are rebuilt as an array. The items must not be a
  // tuple and colours must be present; this is checked before anything changes.
  check_growable(false);
  const ScoreSeq& current = need_scores();
  ScoreSeq grown = current.as_array();
  grown.dtype = appended_dtype(current, score_value);
  grown.push_back(score_value);
  // The new dtype sets wholeness for every value: int64 [1, 2] plus 2.5 becomes float64, and all
  // three values then read back as reals.
  grown.whole.assign(grown.v.size(), ScoreSeq::is_integer_dtype(grown.dtype));
  // The hand-made scores grow with the scores, so their product stays defined.
  detach_exp();
  // The value appended to the exp scores is the score value itself, and their dtype widens by the
  // same rule.
  if (exp_) {
    ScoreSeq e = exp_->as_array();
    e.dtype = appended_dtype(*exp_, score_value);
    e.push_back(score_value);
    e.whole.assign(e.v.size(), ScoreSeq::is_integer_dtype(e.dtype));
    exp_ = std::move(e);
    ++exp_gen_;
  }
  append_item(std::move(s));
  set_score_seq(std::move(grown));
  append_color(color);
  // infer() then recomputes len, the argmax and best_ind over the grown set.
  infer();
}

std::shared_ptr<Suctions> Suctions::sort(bool descending) const {
  const std::vector<std::int64_t> inds = sort_score_inds(descending);
  // The sorted set gets no exp scores, so they alias its sorted scores; the colours move with
  // their poses.
  return std::make_shared<Suctions>(pick(inds), SeqForm::List, take(need_scores(), inds),
                                    pick_colors(inds));
}

std::vector<SuctionPtr> Suctions::get_top_higher_suctions(std::optional<Num> score_value) const {
  return pick(top_higher_inds(score_value));
}

void Suctions::set_scores(std::optional<ScoreSeq> s) {
  // Detaching first keeps the hand-made scores at the old score values rather than letting them
  // follow the new ones.
  detach_exp();
  set_score_seq(std::move(s));
  infer();
}

std::vector<cv::Vec3d> Suctions::norm_vectors() const {
  std::vector<cv::Vec3d> out;
  for (const SuctionPtr& p : items_) out.push_back(p->norm_vector());
  return out;
}

std::vector<Suction::Loc> Suctions::get_suction_locs() const {
  std::vector<Suction::Loc> out;
  for (const SuctionPtr& p : items_) out.push_back(p->loc());
  return out;
}

}  // namespace zorvex
