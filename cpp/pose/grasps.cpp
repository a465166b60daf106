/*
 * Builds one grasp list, grips then suctions, with a parallel list of kinds, and picks the best
 * entry by evaluating each index in turn. infer must run after the list changes, so that len,
 * best_ind and the default colours follow it.
 */
#include "pose/grasps.h"

#include <numeric>

namespace zorvex {

Grasps::Grasps(ParamsPtr a, std::optional<std::vector<Entry>> grips,
               std::optional<std::vector<Entry>> suctions, std::optional<std::vector<Color>> colors,
               Num threshold)
    : args(std::move(a)) {
  std::vector<Entry> g;
  std::vector<std::string> t;
  if (grips) {
    g.insert(g.end(), grips->begin(), grips->end());
    t.insert(t.end(), grips->size(), "grip");
  }
  if (suctions) {
    g.insert(g.end(), suctions->begin(), suctions->end());
    t.insert(t.end(), suctions->size(), "suction");
  }
  set_grasp(std::move(g));
  set_types(std::move(t));
  disp_colors = std::move(colors);
  high_score = threshold;
  infer();
}

void Grasps::infer() {
  len = static_cast<std::int64_t>(grasp_.size());
  best_ind = get_best_ind();
  // Colours are made only when none are set, so given or earlier colours are kept when infer runs
  // again.
  if (!disp_colors) disp_colors = make_colors(len, {kColor, kColor, kBestColor}, {}, best_ind);
}

std::int64_t Grasps::get_best_ind() const {
  // Every index is a candidate, and a negative len gives none.
  std::vector<std::int64_t> all(static_cast<size_t>(std::max<std::int64_t>(len, 0)));
  std::iota(all.begin(), all.end(), 0);
  return best_evaluated(all, [this](std::int64_t i) { return eval(i); });
}

Grasps::Entry Grasps::get_best_grasp() const {
  return grasp_[seq_index(best_ind, static_cast<std::int64_t>(grasp_.size()))];
}

double Grasps::eval(std::int64_t ind) const {
  const Entry& e = grasp_[seq_index(ind, static_cast<std::int64_t>(grasp_.size()))];
  const double z = e->grasp_z();
  if (!args) throw AttributeError("'NoneType' object has no attribute 'depth_max'");
  const double depth_max = args->get_real("depth_max");
  if (depth_max == 0.0) throw std::invalid_argument("depth_max must not be 0");
  // The score falls as depth grows: z 300 with depth_max 1000 gives 0.7, and z 0 gives 1.
  return 1.0 - z / depth_max;
}

}  // namespace zorvex
