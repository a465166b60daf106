#pragma once
// The older frame library "ombry", as the classifier grip detector uses it,
// built on the frame library layer (velcor) rather than beside it:
//
// - RGBD: a velcor frame with ombry's defaults and display settings. Depth
//   limits default to the working range of the sample sensor (300 to 1500 mm),
//   so the classifier arrays of its patches spread over the 8-bit range the
//   grip classifier was trained on. crop / pad take (top, bottom, left, right)
//   and, like every velcor cut, clamp to the frame and never wrap.
// - Grip: an edge-pair candidate cut from a turned frame, with its prior
//   eval() (grip.h).
// - BasObj: the parameter-holding base of detectors: keeps the caller's
//   parameter set.
// - get_gradient, sparsing_values, rotateXY: velcor's own (the gradient
//   g = d[p - r] - d[p + r] along the axis, positive where depth falls as the
//   index grows; thinning by a spacing, default 2; the point rotation that
//   carries a point of a turned frame back into the unturned one).
// - reval: the display rescaling of an image into another element type.
// The patch classifier BasCifarClassfier of ombry is the classifier layer's
// (cpp/classifier), handed out under that name by the host module.
#include <array>
#include <atomic>
#include <memory>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/geometry.h"
#include "core/params.h"
#include "platform/velcor/rgbd.h"

namespace zorvex::ombry {

inline constexpr double kDepthMin = 300.0;
inline constexpr double kDepthMax = 1500.0;

// Bounds of a crop or widths of a pad, in ombry's keyword order.
struct Sides {
  int top = 0, bottom = 0, left = 0, right = 0;
};

// Display rescaling range: [vmin, vmax] maps onto the element type's range.
struct ScaleRange {
  double vmin = 0.0, vmax = 0.0;
};

class RGBD : public velcor::RGBD {
 public:
  RGBD() = default;
  // rgb may be empty (a depth-only frame); depth may be empty.
  RGBD(cv::Mat rgb, cv::Mat depth, double depth_min = kDepthMin, double depth_max = kDepthMax);
  // A velcor frame taken over as it is (its limits and workspace kept).
  explicit RGBD(velcor::RGBD frame);

  // Rows top .. bottom-1 and columns left .. right-1, clamped to the frame:
  // a bound outside the frame gives the part that lies inside (never a wrap).
  RGBD crop(const Sides& s) const;
  // Zero fill on the four sides (negative widths refused).
  RGBD pad(const Sides& s) const;
  // Same size, turned by `angle` degrees counter-clockwise on screen about
  // the middle pixel (the shared mask rotation).
  RGBD rotate(double angle) const;

  // Display settings for show(): the depth range of the depth view (unset:
  // the frame's limits) and plate segments (x1, y1, x2, y2, ...).
  void set_disp_param(std::optional<ScaleRange> depth_scale, std::vector<double> plates);
  const std::optional<ScaleRange>& depth_scale() const { return depth_scale_; }
  const std::vector<double>& plates() const { return plates_; }
  // The depth view (grey, over the display range; the colour image when the
  // frame has no depth) with the plates drawn, in the window "rgbd" through
  // the display hook (nothing when displays are off).
  void show() const;

 private:
  std::optional<ScaleRange> depth_scale_;
  std::vector<double> plates_;
};

// The parameter-holding base: keeps the caller's parameter set.
class BasObj {
 public:
  BasObj() = default;
  explicit BasObj(ParamsPtr args) : args_(std::move(args)) {}
  virtual ~BasObj() = default;
  // The parameter set held now. A call that runs while a host may replace
  // it keeps this pointer for the call (the set it started with stays alive).
  ParamsPtr args() const { return std::atomic_load(&args_); }
  // Replaces the parameter set (a host may hand a detector another one).
  void set_args(ParamsPtr args) { std::atomic_store(&args_, std::move(args)); }
  // The parameter set held now, refused (std::invalid_argument) when there is
  // none; hold it through args() across anything that may replace it.
  Params& params() const;

 protected:
  ParamsPtr args_;
};

// velcor's gradient (see above); r < 1 or an axis other than 0/1 is refused.
cv::Mat get_gradient(const cv::Mat& im, int r, int axis = 1);
std::vector<std::int64_t> sparsing_values(const std::vector<std::int64_t>& values,
                                          std::int64_t spacing = 2);
PointXY rotateXY(double x, double y, double theta, PointXY org = {0.0, 0.0});

// The image scaled linearly from [vmin, vmax] onto [0, top] of `cv_depth`
// (top = the largest value of an integer type, 1 for a real type), saturated
// for integer types. vmax == vmin is refused (std::invalid_argument).
cv::Mat reval(const cv::Mat& im, const ScaleRange& range, int cv_depth = CV_8U);

}  // namespace zorvex::ombry
