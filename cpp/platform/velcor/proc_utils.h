#pragma once
// Point rotations of the frame library, the same functions the mask rotation
// is paired with (core/geometry.h): a frame or mask turned by `a` and the
// points mapped with rotateXY(.., -a, centre) stay pixel-aligned, and
// rotateXY(.., a, centre) / rotate2D(.., a, centre) map them back.
#include <array>

#include "core/geometry.h"

namespace zorvex::velcor {

class ProcUtils {
 public:
  // (ox + cos t (x-ox) - sin t (y-oy), oy + sin t (x-ox) + cos t (y-oy)).
  PointXY rotateXY(double x, double y, double theta, PointXY org = {0.0, 0.0}) const {
    return zorvex::rotateXY(x, y, theta, org);
  }
  // Point and centre as (row, column): the point's whole-pixel (row, column)
  // before a turn by `angle` about `center`.
  std::array<int, 2> rotate2D(std::array<double, 2> point, double angle,
                              std::array<double, 2> center) const {
    return zorvex::rotate2D(point, angle, center);
  }
};

}  // namespace zorvex::velcor
