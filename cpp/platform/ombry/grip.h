#pragma once
// ombry's grip candidate: a band across a plate gap, cut from a frame turned
// so that the plates close along its rows.
//
// The depth patch `depth_im` holds rows across the plates and columns along
// the closing line: with margin m, columns m-1 and cols-m are the two edge
// columns of the gap, columns 0 .. m-2 and cols-m+1 .. cols-1 the zones where
// the plates go down (m - 1 columns each). im_center is (column, row) in the
// unturned input frame; angle is the turn (degrees) of the frame it was cut
// from.
//
// Prior eval(): how promising the band is before any classifier sees it, in
// [0, 1]; larger is better. With zc the median of the valid depth samples of
// the gap columns (valid: > 0 and finite), f the share of valid samples
// there, s their mean absolute deviation from zc, and zl, zr the nearest
// (smallest) valid sample of the left and right plate zone:
//     prior = f * clip((min(zl, zr) - zc) / grip_deep_max, 0, 1)
//               / (1 + s / grip_deep_max)
// the free depth the plates can go down beside the gap, as a share of the
// wanted insertion depth, discounted by the missing samples under the gap and
// by how uneven the surface between the plates is (a flat top holds best;
// without that term every tall enough object would tie at 1). It is 0 when the gap or a plate zone has no valid sample, when the margin is
// below 2 (no plate zone), or when grip_deep_max is not positive. It is never
// negative.
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/velcor/bases.h"

namespace zorvex::ombry {

struct GripCenter {
  int x = 0, y = 0;
};

// The prior of a depth band with margin `margin`: the number Grip::eval
// gives for a grip holding `depth_band` (any view; nothing is copied).
double band_prior(const cv::Mat& depth_band, int margin, double grip_deep_max);

// Bounds of the prior of every band cut from rows [top, bottom) of one depth
// image: the band of the pair (x_left, x_right) spans the columns
// x_left - margin + 1 .. x_right + margin - 1 (its gap x_left .. x_right).
// One pass over the rows first, then each pair costs a few lookups.
class PriorBound {
 public:
  PriorBound(const cv::Mat& depth, int top, int bottom, int margin, double grip_deep_max);
  // At least band_prior of the pair's band; 0 only where that is 0. The band
  // must lie in the image.
  double upper(int x_left, int x_right) const;

 private:
  // Smallest value over columns [c0, c1] of a table below, 0 for none.
  struct RangeMin {
    std::vector<std::vector<double>> levels;  // levels[k][c]: over c .. c + 2^k - 1 (inf: none)
    void build(std::vector<double> first);
    double operator()(int c0, int c1) const;
  };
  int rows_ = 0, margin_ = 0;
  double deep_max_ = 0.0;
  bool zero_ = false;         // every band's prior is 0
  RangeMin nearest_;          // per column: the smallest valid sample
  RangeMin median_;           // per column: the lower median of the valid samples
  std::vector<std::int64_t> count_;  // valid samples of the columns before c
  std::vector<double> spread_;       // per-column absolute deviations about their medians, summed before c
};

class Grip : public velcor::BasDataObj {
 public:
  Grip() = default;
  Grip(GripCenter im_center, double angle, cv::Mat rgb, cv::Mat depth_im, int margin,
       double grip_w_max, double grip_deep_max);

  GripCenter im_center;
  double angle = 0.0;
  // The angle was given as a whole number (the host sees an int, else a float).
  bool angle_is_int = false;
  cv::Mat rgb;       // colour patch (may be empty)
  cv::Mat depth_im;  // depth patch
  int margin = 0;
  double grip_w_max = 0.0;
  double grip_deep_max = 0.0;
  std::optional<double> score;

  double eval() const;
  // The gap between the edge columns: cols - 2 * margin + 1 (0 when negative).
  int width() const;
  // Median valid depth of the gap columns (0 when none).
  double center_depth() const;
  // The two plate points (x, y) in the input frame: the centre moved by
  // -/+ width / 2 along the closing line (cos angle, sin angle).
  std::pair<std::array<double, 2>, std::array<double, 2>> getpts() const;
  void set_score(double s) { score = s; }
};

}  // namespace zorvex::ombry
