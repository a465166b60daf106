#pragma once
// GRASPS: grip and suction poses in one list with their kinds ("grip",
// "suction"); the best entry is the one nearest the camera (highest
// 1 - z / depth_max, the first on ties). Colours: (0, 255, 0) for every
// entry and (0, 0, 255) for the best.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/params.h"
#include "pose/grip.h"
#include "pose/pose_set.h"

namespace zorvex {

class Grasps {
 public:
  using Entry = std::shared_ptr<DepthPose>;
  static constexpr double kDefaultHighScore = 0.9;
  static constexpr Color kColor{0, 255, 0};
  static constexpr Color kBestColor{0, 0, 255};

  // Grip poses first, then suction poses, each in the order given; a missing
  // sequence adds nothing.
  Grasps(ParamsPtr args, std::optional<std::vector<Entry>> grips,
         std::optional<std::vector<Entry>> suctions,
         std::optional<std::vector<Color>> disp_colors = std::nullopt,
         Num high_score = Num::real(kDefaultHighScore));
  // An empty list with nothing derived, to be filled field by field.
  Grasps() = default;

  ParamsPtr args;
  std::optional<std::vector<Color>> disp_colors;
  Num high_score = Num::real(kDefaultHighScore);
  std::int64_t len = 0;
  std::int64_t best_ind = 0;
  std::shared_ptr<void> host;

  const std::vector<Entry>& grasp() const { return grasp_; }
  const std::vector<std::string>& types() const { return types_; }
  void set_grasp(std::vector<Entry> g) {
    grasp_ = std::move(g);
    ++grasp_gen_;
  }
  void set_types(std::vector<std::string> t) {
    types_ = std::move(t);
    ++types_gen_;
  }
  std::uint64_t grasp_gen() const { return grasp_gen_; }
  std::uint64_t types_gen() const { return types_gen_; }

  void infer();
  std::int64_t get_best_ind() const;
  Entry get_best_grasp() const;
  double eval(std::int64_t ind) const;

 private:
  std::vector<Entry> grasp_;
  std::vector<std::string> types_;
  std::uint64_t grasp_gen_ = 0, types_gen_ = 0;
};

using GraspsPtr = std::shared_ptr<Grasps>;

}  // namespace zorvex
