#pragma once
// The candidate-set core shared by GRIPS, both SUCTIONS and GRASPS: an
// ordered list of poses held by shared pointer, one score per pose, one
// display colour per pose, a threshold, and the rankings, top-n and threshold
// selections and colourings that every set computes the same way.
//
// Sets keep the containers they are handed: a score sequence remembers
// whether it came as a list, a tuple or an array (and whether its numbers are
// whole), so that the host sees back what it handed in. Each container has a
// generation number that changes whenever the core replaces or grows it; a
// host binding uses it to know when its own view of a container is stale.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "pose/num.h"

namespace zorvex {

enum class SeqForm : std::uint8_t { List, Tuple, Array };

// A host index into a sequence of n: negative values count from the end;
// anything outside raises the host's index error.
inline std::int64_t seq_index(std::int64_t i, std::int64_t n, const char* what = "list") {
  const std::int64_t j = i < 0 ? i + n : i;
  if (j < 0 || j >= n) throw std::out_of_range(std::string(what) + " index out of range");
  return j;
}

// The host's seq[:k] length for a sequence of n.
inline std::int64_t slice_head(std::int64_t k, std::int64_t n) {
  if (k < 0) return std::max<std::int64_t>(0, n + k);
  return std::min(k, n);
}

struct ScoreSeq {
  std::vector<double> v;
  std::vector<std::uint8_t> whole;  // per value: a whole number
  SeqForm form = SeqForm::List;
  std::string dtype = "float64";    // element type when form is Array

  std::int64_t size() const { return static_cast<std::int64_t>(v.size()); }
  Num at(std::int64_t i) const {
    const std::int64_t j = seq_index(i, size(), form == SeqForm::Array ? "array" : "list");
    return {v[j], whole[j] != 0};
  }
  void push_back(Num n) {
    v.push_back(n.v);
    whole.push_back(n.is_int);
  }

  static ScoreSeq list(std::vector<Num> values) {
    ScoreSeq s;
    for (const Num& n : values) s.push_back(n);
    return s;
  }
  // A numpy-like array of reals (or of whole numbers with an integer dtype).
  static ScoreSeq array(const std::vector<double>& values, std::string dtype = "float64") {
    ScoreSeq s;
    s.form = SeqForm::Array;
    s.dtype = std::move(dtype);
    s.v = values;
    s.whole.assign(values.size(), is_integer_dtype(s.dtype));
    return s;
  }
  static bool is_integer_dtype(const std::string& d) {
    return d.rfind("int", 0) == 0 || d.rfind("uint", 0) == 0 || d == "bool";
  }
  // The same values as an array of the set's own (what np.array(values) makes).
  ScoreSeq as_array() const {
    if (form == SeqForm::Array) return *this;
    const bool all_whole = std::all_of(whole.begin(), whole.end(), [](std::uint8_t w) { return w; });
    return array(v, all_whole && !v.empty() ? "int64" : "float64");
  }
};

// Index of the first maximum (a NaN counts as the maximum, as numpy's argmax).
inline std::int64_t first_argmax(const std::vector<double>& v) {
  if (v.empty()) throw std::invalid_argument("attempt to get argmax of an empty sequence");
  size_t best = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) return static_cast<std::int64_t>(i);
    if (v[i] > v[best]) best = i;
  }
  return static_cast<std::int64_t>(best);
}

// Indices that put the values in ascending order (NaN last, ties by index).
inline std::vector<std::int64_t> ascending_order(const std::vector<double>& v) {
  std::vector<std::int64_t> idx(v.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&v](std::int64_t a, std::int64_t b) {
    const double x = v[a], y = v[b];
    if (std::isnan(y)) return !std::isnan(x);
    return x < y;
  });
  return idx;
}

// The first k entries of the descending order (the exact reverse of
// ascending_order: NaN first, equal values by falling index), without
// ordering the rest.
inline std::vector<std::int64_t> descending_head(const std::vector<double>& v, std::int64_t k) {
  std::vector<std::int64_t> idx(v.size());
  std::iota(idx.begin(), idx.end(), 0);
  k = std::max<std::int64_t>(0, std::min<std::int64_t>(k, static_cast<std::int64_t>(v.size())));
  auto before = [&v](std::int64_t a, std::int64_t b) {
    const double x = v[a], y = v[b];
    const bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx != ny) return nx;
    if (!nx && x != y) return x > y;
    return a > b;
  };
  // `before` is a strict total order, so any selection gives the same
  // indices in the same order as a full sort: a heap for a short head,
  // selection then sorting for a long one.
  if (k <= 256) {
    std::partial_sort(idx.begin(), idx.begin() + k, idx.end(), before);
  } else {
    std::nth_element(idx.begin(), idx.begin() + k - 1, idx.end(), before);
    std::sort(idx.begin(), idx.begin() + k, before);
  }
  idx.resize(static_cast<size_t>(k));
  return idx;
}

using Color = std::array<int, 3>;

// Default, high-scored and best colour of a set.
struct Palette {
  Color normal, high, best;
};
inline constexpr Palette kPalette{{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
inline constexpr Palette kReversedPalette{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// n poses in the default colour, those at `high` in the high colour, then the
// one at `best` in the best colour over what it had (host index rules).
inline std::vector<Color> make_colors(std::int64_t n, const Palette& p,
                                      const std::vector<std::int64_t>& high, std::int64_t best) {
  std::vector<Color> c(static_cast<size_t>(std::max<std::int64_t>(n, 0)), p.normal);
  const std::int64_t size = static_cast<std::int64_t>(c.size());
  for (std::int64_t i : high) c[seq_index(i, size, "list assignment")] = p.high;
  c[seq_index(best, size, "list assignment")] = p.best;
  return c;
}

// The index among `inds` whose evaluation is highest, the first on ties;
// 0 when none evaluates above -1 (an evaluation must beat the best so far).
template <class Eval>
std::int64_t best_evaluated(const std::vector<std::int64_t>& inds, Eval eval) {
  double best_score = -1.0;
  std::int64_t best = 0;
  for (std::int64_t ind : inds) {
    const double e = eval(ind);
    if (e <= best_score) continue;
    best_score = e;
    best = ind;
  }
  return best;
}

template <class P>
class PoseSet {
 public:
  using PosePtr = std::shared_ptr<P>;
  virtual ~PoseSet() = default;

  // ---- plain fields ----
  Num high_score{0.8, false};
  std::int64_t len = 0;
  std::int64_t score_argmax = 0;
  Num max_score{-1, true};
  std::int64_t best_ind = 0;
  // Opaque state of a host binding (its views of the containers).
  std::shared_ptr<void> host;

  // ---- containers ----
  const std::vector<PosePtr>& items() const { return items_; }
  SeqForm items_form() const { return items_form_; }
  void set_items(std::vector<PosePtr> items, SeqForm form) {
    items_ = std::move(items);
    items_form_ = form;
    ++items_gen_;
  }
  const std::optional<ScoreSeq>& scores() const { return scores_; }
  void set_score_seq(std::optional<ScoreSeq> s) {
    scores_ = std::move(s);
    ++scores_gen_;
  }
  const std::optional<std::vector<Color>>& colors() const { return colors_; }
  void set_colors(std::optional<std::vector<Color>> c) {
    colors_ = std::move(c);
    ++colors_gen_;
  }
  std::uint64_t items_gen() const { return items_gen_; }
  std::uint64_t scores_gen() const { return scores_gen_; }
  std::uint64_t colors_gen() const { return colors_gen_; }

  // ---- reading ----
  const PosePtr& item(std::int64_t i) const {
    return items_[seq_index(i, static_cast<std::int64_t>(items_.size()))];
  }
  const ScoreSeq& need_scores() const {
    if (!scores_) throw TypeError("'NoneType' object is not subscriptable (scores is None)");
    return *scores_;
  }
  Num score(std::int64_t i) const { return need_scores().at(i); }

  // ---- rankings and selections ----
  // Indices ordering the scores (the set's own unless `over` is given),
  // ascending, or its exact reverse when descending.
  std::vector<std::int64_t> sort_score_inds(bool descending = true,
                                            const ScoreSeq* over = nullptr) const {
    std::vector<std::int64_t> idx = ascending_order((over ? *over : need_scores()).v);
    if (descending) std::reverse(idx.begin(), idx.end());
    return idx;
  }
  // The first min(n, len) entries of the descending ranking.
  std::vector<std::int64_t> top_n_inds(std::int64_t n, const ScoreSeq* over = nullptr) const {
    const std::vector<double>& v = (over ? *over : need_scores()).v;
    return descending_head(v, slice_head(std::min(n, len), static_cast<std::int64_t>(v.size())));
  }
  // Indices 0 .. len-1 whose score is at least the threshold (high_score
  // when none is given), ascending.
  std::vector<std::int64_t> top_higher_inds(std::optional<Num> threshold = std::nullopt) const {
    const double t = (threshold ? *threshold : high_score).v;
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < len; ++i)
      if (score(i).v >= t) out.push_back(i);
    return out;
  }
  std::vector<PosePtr> pick(const std::vector<std::int64_t>& inds) const {
    std::vector<PosePtr> out;
    out.reserve(inds.size());
    for (std::int64_t i : inds) out.push_back(item(i));
    return out;
  }
  std::vector<Num> pick_scores(const std::vector<std::int64_t>& inds) const {
    std::vector<Num> out;
    out.reserve(inds.size());
    for (std::int64_t i : inds) out.push_back(score(i));
    return out;
  }
  std::vector<Color> pick_colors(const std::vector<std::int64_t>& inds) const {
    if (!colors_) throw TypeError("'NoneType' object is not subscriptable (disp_colors is None)");
    std::vector<Color> out;
    out.reserve(inds.size());
    const std::int64_t n = static_cast<std::int64_t>(colors_->size());
    for (std::int64_t i : inds) out.push_back((*colors_)[seq_index(i, n)]);
    return out;
  }

  // Every pose in the default colour, the high-scored ones in the high
  // colour, then the pose at best_ind in the best colour.
  void fill_colors(const Palette& p) { set_colors(make_colors(len, p, top_higher_inds(), best_ind)); }

  // ---- growing ----
  // Refuses before changing anything when a container cannot grow.
  void check_growable(bool scores_must_be_list) const {
    if (items_form_ == SeqForm::Tuple) throw AttributeError("'tuple' object has no attribute 'append'");
    if (scores_must_be_list) {
      if (!scores_) throw AttributeError("'NoneType' object has no attribute 'append'");
      if (scores_->form == SeqForm::Tuple) throw AttributeError("'tuple' object has no attribute 'append'");
      if (scores_->form == SeqForm::Array)
        throw AttributeError("'numpy.ndarray' object has no attribute 'append'");
    }
    if (!colors_) throw AttributeError("'NoneType' object has no attribute 'append'");
  }
  void append_item(PosePtr p) {
    items_.push_back(std::move(p));
    ++items_gen_;
  }
  void append_color(const Color& c) {
    colors_->push_back(c);
    ++colors_gen_;
  }
  void append_score(Num s) {
    scores_->push_back(s);
    ++scores_gen_;
  }

 protected:
  std::vector<PosePtr> items_;
  SeqForm items_form_ = SeqForm::List;
  std::optional<ScoreSeq> scores_;
  std::optional<std::vector<Color>> colors_;
  std::uint64_t items_gen_ = 0, scores_gen_ = 0, colors_gen_ = 0;
};

}  // namespace zorvex
