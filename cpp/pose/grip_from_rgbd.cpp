/*
 * Cuts the depth patch between two plate points of an RGB-D frame and builds a Grip from it. The
 * centre is the truncated midpoint, and the angle is either given or derived from the points.
 */
#include "pose/grip_from_rgbd.h"

#include <cmath>

#include "core/geometry.h"

namespace zorvex {

namespace {
constexpr double kPi = 3.14159265358979323846;

int bound(double v) {
  // Non-finite bounds are refused; others are clamped to ±1e9 before truncation so the int
  // conversion stays in range.
  if (!std::isfinite(v)) throw std::invalid_argument("a plate point bound is not finite");
  return static_cast<int>(std::trunc(std::max(-1.0e9, std::min(1.0e9, v))));
}

std::array<double, 4> drawn(double x1, double y1, double x2, double y2) {
  return {std::trunc(x1), std::trunc(y1), std::trunc(x2), std::trunc(y2)};
}
}  // namespace

GripPtr get_grip_from_rgbd(const velcor::RGBD& rgbd, const std::array<PointN, 2>& pts, Num grip_h,
                           std::optional<Num> angle, bool rotate) {
  const PointN& pt1 = pts[0];
  const PointN& pt2 = pts[1];
  if (!angle) {
    const double dx = pt1.x.v - pt2.x.v, dy = pt1.y.v - pt2.y.v;
    // With no angle given, uses atan(dy / (dx + 1e-6)) in degrees, within (-90, 90).
    angle = Num::real(std::atan(dy / (dx + 0.000001)) * 180.0 / kPi);
  }
  const double half = std::trunc(grip_h.v / 2.0);
  const PointN pt{Num::integer(Num::real(0.5 * pt1.x.v + 0.5 * pt2.x.v).to_int()),
                  Num::integer(Num::real(0.5 * pt1.y.v + 0.5 * pt2.y.v).to_int())};
  velcor::RGBD crop;
  if (rotate) {
    const DiagPad p = rgbd.get_diag_pad_params();
    const velcor::RGBD padded = rgbd.pad(p.left, p.top, p.right, p.bottom);
    const PointXY center{static_cast<double>(padded.height() / 2),
                         static_cast<double>(padded.width() / 2)};
    const velcor::RGBD turned = padded.rotate(angle->v);
    double x1 = pt1.x.v + p.left, y1 = pt1.y.v + p.top;
    double x2 = pt2.x.v + p.left, y2 = pt2.y.v + p.top;
    padded.show("rgbd_pad", {drawn(x1, y1, x2, y2)});
    // Both points are turned by the opposite angle about the padded frame's centre, and rows y1 ±
    // half are cut around the first point's row.
    const PointXY a = rotateXY(x1, y1, -angle->v, center);
    const PointXY b = rotateXY(x2, y2, -angle->v, center);
    x1 = a.x, y1 = a.y, x2 = b.x, y2 = b.y;
    turned.show("rgbd_rot", {drawn(x1, y1, x2, y2)});
    crop = turned.crop(bound(std::min(x1, x2)), bound(y1 - half), bound(std::max(x1, x2)),
                       bound(y1 + half));
  } else {
    crop = rgbd.crop_rgb(bound(std::min(pt1.x.v, pt2.x.v)), bound(pt1.y.v - half),
                         bound(std::max(pt1.x.v, pt2.x.v)), bound(pt1.y.v + half));
  }
  GripArgs g;
  g.im_center = pt;
  g.angle = angle;
  g.depth = Image(crop.depth());
  // The grip's rgb is the whole frame's colour image, not the crop. No margin is set, so the
  // constructor does not trim.
  g.rgb = rgbd.has_rgb() ? Image(rgbd.rgb()) : Image();
  return std::make_shared<Grip>(std::move(g));
}

}  // namespace zorvex
