#pragma once
// GRIP: one pose of a gripper with two parallel plates.
//
// A grip has a centre (x, y) in image pixels, the angle of its plate line in
// degrees, a width (plate gap) and a plate size, its two plate points, the
// depth at its centre, and the depth and colour patches cut along its axis:
// depth columns run along the plate line from the first plate's side
// (column 0) to the second's, rows run along the plates. Every field may be
// missing (None); the constructor derives what it can and trims the plate
// margins of the depth patch.
//
// Grips are plain data with no shared state: they are built and measured on
// worker threads without the host, and held by std::shared_ptr so that every
// candidate set and subset refers to the same pose (a `shift` is seen through
// all of them).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/params.h"
#include "platform/velcor/bases.h"
#include "pose/image.h"
#include "pose/num.h"
#include "pose/workspace_query.h"

namespace zorvex {

// Anything that carries a centre depth `z` (all the grasp list reads).
class DepthPose {
 public:
  virtual ~DepthPose() = default;
  // The pose's z; throws when it has none.
  virtual double grasp_z() const = 0;
};

// The two plate points. Points computed from centre, angle and width come as
// a list of two pairs; points a grip derived its geometry from are kept as a
// pair of pairs (the host sees the difference).
struct PlatePoints {
  PointN p1, p2;
  bool as_tuple = false;
  const PointN& operator[](size_t i) const { return i == 0 ? p1 : p2; }
  bool operator==(const PlatePoints& o) const {
    return p1 == o.p1 && p2 == o.p2 && as_tuple == o.as_tuple;
  }
  bool operator!=(const PlatePoints& o) const { return !(*this == o); }
};

// The pose's given fields, which are also the constructor's twelve
// parameters; anything left out is None.
struct GripFields {
  std::optional<PointN> im_center;
  std::optional<Num> angle, grip_w, grip_h;
  std::optional<PlatePoints> pts;
  std::optional<Num> grip_depth;
  Image rgb, depth;
  std::optional<Num> margin, grip_w_max, grip_deep_max;
  std::optional<ImageList> arrays;
};
using GripArgs = GripFields;

// getpose(): (x, y, depth patch, insertion depth, grip_w, grip_h, angle).
struct GripPose {
  Num x, y;
  Image depth;
  Num deep;
  std::optional<Num> grip_w, grip_h, angle;
};

class Grip : public velcor::BasDataObj, public DepthPose, public GripFields {
 public:
  static constexpr int kPlateThick = 3;

  Grip() : Grip(GripArgs{}) {}
  explicit Grip(GripArgs args);
  // The form the proposals use: a patch cut from a turned frame, a margin,
  // classifier patches and the two limits.
  static std::shared_ptr<Grip> from_patch(PointN im_center, Num angle, Image depth, Image rgb,
                                          std::optional<Num> margin = std::nullopt,
                                          std::optional<ImageList> arrays = std::nullopt,
                                          std::optional<Num> grip_w_max = std::nullopt,
                                          std::optional<Num> grip_deep_max = std::nullopt);

  // ---- fields (public, as the host sees them), besides those of GripFields ----
  std::optional<Num> z;        // None when the centre depth is None
  bool has_score = false;      // `score` exists only after set_score
  std::optional<Num> score;

  // Bumped whenever an operation gives im_center, pts or depth a new value
  // (a host binding then hands out a new object rather than the one it had).
  std::uint64_t center_gen = 0, pts_gen = 0, depth_gen = 0;

  // Opaque per-pose state of a host binding (its views of the fields); the
  // core never touches it.
  std::shared_ptr<void> host;

  // ---- construction, geometry and trimming ----
  void infer();
  Num get_grip_depth() const;
  void get_pts();
  void refine();
  void shift(Num dx, Num dy);
  void set_score(std::optional<Num> s) {
    has_score = true;
    score = s;
  }

  // ---- insertion depth and score ----
  Num get_possible_depth() const;
  Num get_grip_deep() const;
  // s * (deep / grip_deep_max)^0.2 * (1 - grip_depth / depth_max) * (1 - bias)^0.2
  double eval(const Params& args, const WorkspaceQuery* workspace = nullptr,
              double score = 1.0) const;

  // ---- workspace tests, output forms and report ----
  bool in_workspace(const WorkspaceQuery& workspace) const;
  bool on_workspace_bound(const WorkspaceQuery& workspace) const;
  std::pair<Num, Num> get_topleft() const;  // (row, column)
  GripPose getpose() const;
  std::vector<PointXY> get_rect() const;
  void print_info(const WorkspaceQuery* workspace = nullptr) const;
  // The two report lines with the last two fields already worked out.
  void print_report(const std::string& on_bound, const std::string& center_bias) const;

  // ---- surface and direction measures ----
  cv::Vec3d get_surface_norm(int s = 5) const;
  cv::Vec3d get_left_norm() const;
  cv::Vec3d get_right_norm() const;
  cv::Vec3d get_grip_direct() const;
  double get_xy_grip_angle() const;
  double get_xy_anlge() const;
  double get_approach_angle() const;
  double force() const;
  double get_effect_surface_rat() const;

  // ---- depth-gradient view (prints two fits, shows three windows) ----
  struct DepthGradView {
    cv::Mat g;         // gradient magnitude
    cv::Mat region;    // centre region, 0/1
    cv::Mat ring;      // one-pixel ring around it, 0/1
    std::vector<double> left_fit, right_fit;
    std::vector<int> x_left, y_left, x_right, y_right;
  };
  DepthGradView depth_grad_view() const;  // computes only
  static void show_depth_grad(const DepthGradView& v);  // the three windows
  void get_depth_grad() const;            // computes, prints and shows

  double grasp_z() const override;

 private:
  const cv::Mat& need_depth() const;
};

using GripPtr = std::shared_ptr<Grip>;

}  // namespace zorvex
