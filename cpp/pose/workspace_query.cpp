#include "pose/workspace_query.h"

#include <algorithm>

#include "core/pyformat.h"

namespace zorvex {

std::string WorkspaceQuery::center_bias_text(const PointN& p) const {
  return py_repr(center_bias_pt(p));
}

bool FrameWorkspace::contains(const PointN& p) const { return ws_.contain_point(p.x.v, p.y.v); }

double FrameWorkspace::center_bias_pt(const PointN& p) const {
  return ws_.center_bias(cv::Point2d(p.x.v, p.y.v));
}

namespace {
class PixelBound : public WorkspaceQuery::BoundPoints {
 public:
  explicit PixelBound(std::vector<cv::Point> pts) : pts_(std::move(pts)) {}
  bool contains(const PointN& p) const override {
    // Membership is equality: only a plate point that is a whole pixel can
    // be one of the border pixels.
    return std::any_of(pts_.begin(), pts_.end(), [&](const cv::Point& b) {
      return double(b.x) == p.x.v && double(b.y) == p.y.v;
    });
  }

 private:
  std::vector<cv::Point> pts_;
};
}  // namespace

std::unique_ptr<WorkspaceQuery::BoundPoints> FrameWorkspace::bound_points() const {
  return std::make_unique<PixelBound>(ws_.get_bound_mask_pts());
}

}  // namespace zorvex
