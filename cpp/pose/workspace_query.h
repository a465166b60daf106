#pragma once
// What the pose types ask of a workspace: point containment, the centre bias
// and the border points. Any workspace can stand behind it: the frame
// library's own (FrameWorkspace below) or a host object with the methods
// contain_points / center_bias / get_bound_mask_pts.
#include <memory>
#include <string>
#include <vector>

#include "platform/velcor/workspace.h"
#include "pose/num.h"

namespace zorvex {

class WorkspaceQuery {
 public:
  // The border points asked once, then tested point by point.
  class BoundPoints {
   public:
    virtual ~BoundPoints() = default;
    virtual bool contains(const PointN& p) const = 0;
  };

  virtual ~WorkspaceQuery() = default;
  // contain_points(pts=[p])[0]
  virtual bool contains(const PointN& p) const = 0;
  // center_bias(pt=p)
  virtual double center_bias_pt(const PointN& p) const = 0;
  // center_bias(pts=[p])[0]
  virtual double center_bias_pts(const PointN& p) const { return center_bias_pt(p); }
  // The text form of center_bias(pt=p) for reports.
  virtual std::string center_bias_text(const PointN& p) const;
  // get_bound_mask_pts()
  virtual std::unique_ptr<BoundPoints> bound_points() const = 0;
};

// The frame library's workspace behind the interface (no host involved, so
// usable on worker threads).
class FrameWorkspace : public WorkspaceQuery {
 public:
  explicit FrameWorkspace(const velcor::WorkSpace& ws) : ws_(ws) {}
  bool contains(const PointN& p) const override;
  double center_bias_pt(const PointN& p) const override;
  std::unique_ptr<BoundPoints> bound_points() const override;

 private:
  const velcor::WorkSpace& ws_;
};

}  // namespace zorvex
