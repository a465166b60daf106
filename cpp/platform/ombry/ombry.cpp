/*
 * Adapts the velcor frame layer to ombry's interface: each crop, pad or rotate runs the velcor
 * operation and wraps the result back as an ombry frame, so these calls can be chained without
 * losing the type. Display settings stored by set_disp_param are read only by show, which regroups
 * the flat plate list into four-number segments and draws them over a depth view scaled to the
 * chosen range. The free functions forward to velcor utility objects, and reval maps an image
 * linearly onto the full range of an element type.
 */
#include "platform/ombry/ombry.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/velcor/array_utils.h"
#include "platform/velcor/proc_utils.h"

namespace zorvex::ombry {

RGBD::RGBD(cv::Mat rgb, cv::Mat depth, double depth_min, double depth_max)
    : velcor::RGBD(std::move(rgb), std::move(depth), depth_min, depth_max) {}

RGBD::RGBD(velcor::RGBD frame) : velcor::RGBD(std::move(frame)) {}

RGBD RGBD::crop(const Sides& s) const {
  // Sides is kept in ombry's keyword order (top, bottom, left, right), but velcor takes left, top,
  // right, bottom, so the fields are reordered here.
  return RGBD(velcor::RGBD::crop(s.left, s.top, s.right, s.bottom));
}

RGBD RGBD::pad(const Sides& s) const {
  return RGBD(velcor::RGBD::pad(s.left, s.top, s.right, s.bottom));
}

RGBD RGBD::rotate(double angle) const { return RGBD(velcor::RGBD::rotate(angle)); }

void RGBD::set_disp_param(std::optional<ScaleRange> depth_scale, std::vector<double> plates) {
  // The check runs before either assignment, so a refused plate list leaves both the old range and
  // the old plates in place.
  if (plates.size() % 4 != 0) throw std::invalid_argument("plates must be (x1, y1, x2, y2) segments");
  depth_scale_ = depth_scale;
  plates_ = std::move(plates);
}

void RGBD::show() const {
  std::vector<std::array<double, 4>> segs;
  // The i + 3 bound keeps every segment inside the list; set_disp_param has already required a
  // multiple of four.
  for (size_t i = 0; i + 3 < plates_.size(); i += 4)
    segs.push_back({plates_[i], plates_[i + 1], plates_[i + 2], plates_[i + 3]});
  if (!has_depth()) {
    velcor::RGBD::show("rgbd", segs, {}, "rgb");
    return;
  }
  // The depth view over the display range: a frame whose limits are that range.
  const ScaleRange r = depth_scale_ ? *depth_scale_ : ScaleRange{depth_min(), depth_max()};
  // With an empty colour image this temporary frame is depth-only, and its limits r.vmin and
  // r.vmax set the grey scaling of the view.
  velcor::RGBD view(cv::Mat(), depth(), r.vmin, r.vmax);
  view.show("rgbd", segs, {}, "depth");
}

Params& BasObj::params() const {
  // The pointer is loaded once, so the null check and the dereference see the same set even if
  // set_args runs in between.
  const ParamsPtr a = args();
  if (!a) throw std::invalid_argument("no parameter set was given");
  return *a;
}

cv::Mat get_gradient(const cv::Mat& im, int r, int axis) {
  return velcor::ArrayUtils().get_gradient(im, r, axis);
}

std::vector<std::int64_t> sparsing_values(const std::vector<std::int64_t>& values, std::int64_t spacing) {
  return velcor::ArrayUtils().sparsing_values(values, spacing);
}

PointXY rotateXY(double x, double y, double theta, PointXY org) {
  return velcor::ProcUtils().rotateXY(x, y, theta, org);
}

cv::Mat reval(const cv::Mat& im, const ScaleRange& range, int cv_depth) {
  if (!(range.vmax != range.vmin) || !std::isfinite(range.vmin) || !std::isfinite(range.vmax))
    throw std::invalid_argument("reval_params must be two different finite numbers (vmin, vmax)");
  double top = 1.0;
  switch (cv_depth) {
    case CV_8U: top = std::numeric_limits<std::uint8_t>::max(); break;
    case CV_8S: top = std::numeric_limits<std::int8_t>::max(); break;
    case CV_16U: top = std::numeric_limits<std::uint16_t>::max(); break;
    case CV_16S: top = std::numeric_limits<std::int16_t>::max(); break;
    case CV_32S: top = std::numeric_limits<std::int32_t>::max(); break;
    case CV_32F: case CV_64F: top = 1.0; break;
    default: throw std::invalid_argument("reval: unsupported element type");
  }
  // For CV_8U over [300, 1500], alpha = 255 / 1200 = 0.2125 and the offset is -63.75, so 300 maps
  // to 0, 900 to 127.5 (rounded by convertTo) and 1500 to 255; values outside saturate, and vmax <
  // vmin inverts the scale.
  const double alpha = top / (range.vmax - range.vmin);
  cv::Mat out;
  im.convertTo(out, cv_depth, alpha, -range.vmin * alpha);
  return out;
}

}  // namespace zorvex::ombry
