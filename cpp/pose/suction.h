#pragma once
// SUCTION: one candidate point for a suction gripper, with the colour, depth
// and edge crops of the frame around it. Two forms exist side by side: the
// current one (classifier patches in `arrays`, a mask-centre term in its
// score, a surface normal and a 3-D location) and the first version
// (`SuctionV1`: its classifier input in `array`, no mask-centre term).
//
// Like grips, suctions hold no shared state and are built on worker threads
// without the host.
#include <memory>
#include <optional>
#include <vector>

#include "core/params.h"
#include "platform/velcor/bases.h"
#include "pose/grip.h"
#include "pose/image.h"
#include "pose/num.h"
#include "pose/workspace_query.h"

namespace zorvex {

class SuctionBase : public velcor::BasDataObj, public DepthPose {
 public:
  std::optional<PointN> im_center;
  std::optional<Num> suction_depth;
  Image rgb, depth, edge;
  // height, width and z exist only once a depth crop has been measured (or
  // the host has set them one by one): `measured` stands for z.
  bool measured = false, has_height = false, has_width = false;
  std::int64_t height = 0, width = 0;
  std::optional<Num> z;
  std::shared_ptr<void> host;

  // From the depth crop: its size and the sample at its centre pixel
  // (row height // 2, column width // 2) as suction_depth and z.
  void infer();
  // Non-zero pixels of the edge crop; 0 without one.
  std::int64_t get_num_edge_px() const;
  double grasp_z() const override;

 protected:
  SuctionBase() = default;
  // Takes the given fields and measures the depth crop (infer()).
  SuctionBase(std::optional<PointN> im_center, std::optional<Num> suction_depth, Image rgb,
              Image depth, Image edge);
  // s * (1 - depth / depth_max) * max(0, 1 - edges / num_edge_px_max)^0.5
  //   * spatial_w^0.2 * mask_w
  double score_terms(const Params& args, double s, double spatial_w, double mask_w) const;
  const PointN& need_center() const;
};

class Suction : public SuctionBase {
 public:
  Suction() = default;
  Suction(std::optional<PointN> im_center, std::optional<Num> suction_depth, Image rgb, Image depth,
          Image edge, std::optional<ImageList> arrays);

  std::optional<ImageList> arrays;

  // The hand-made score; mask centres are rows (x, y, ...) of instance-mask
  // centres, of which the nearest counts.
  double eval(const Params& args, const WorkspaceQuery* workspace = nullptr, double score = 1.0,
              const std::vector<std::vector<double>>* mask_centers = nullptr) const;
  // The surface normal through three samples next to the crop's centre.
  cv::Vec3d norm_vector() const;
  struct Loc {
    Num x, y;
    std::optional<Num> depth;
  };
  Loc loc() const;
};

class SuctionV1 : public SuctionBase {
 public:
  SuctionV1() = default;
  SuctionV1(std::optional<PointN> im_center, std::optional<Num> suction_depth, Image rgb,
            Image depth, Image edge, Image array);

  Image array;

  double eval(const Params& args, const WorkspaceQuery* workspace = nullptr,
              double score = 1.0) const;
};

using SuctionPtr = std::shared_ptr<Suction>;
using SuctionV1Ptr = std::shared_ptr<SuctionV1>;

inline const std::optional<PointN>& pose_center(const SuctionBase& s) { return s.im_center; }
inline const std::optional<Num>& pose_depth(const SuctionBase& s) { return s.suction_depth; }

}  // namespace zorvex
