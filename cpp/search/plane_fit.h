#pragma once
// Local plane fit of a depth image: at every pixel a plane z = a*x + b*y + c
// is fitted by least squares to the valid depth samples of the square window
// centred there, and the residual variance of those samples about it is
// measured. The flatness measures of the suction detectors rest on it.
//
// - x is the column and y the row of the working grid (the input resized by
//   `scale` with nearest-neighbour sampling when `scale` != 1); the slopes are
//   in depth units per working-grid pixel.
// - A sample is valid when it is finite and at least 10 (missing depth is
//   stored as 0). Every window moment, of x, y and depth alike, is taken over
//   the valid samples only, so holes neither tilt nor bend a flat surface.
// - Window sums use OpenCV's default border (reflect-101: index -1 reads
//   index 1), for any window side: a window wider than the image folds over
//   it again and again, at a cost that does not depend on the side.
// - `var_depth` is the mean squared distance of the window's valid samples
//   from the fitted plane, never negative and never above their plain depth
//   variance; a plane of any tilt gives 0. Where the x and y of the valid
//   samples do not span a plane (one sample, one row or one column of them,
//   a window of side 1) the slopes are 0 and `var_depth` is the plain
//   variance. A window without any valid sample has no flatness to measure:
//   slopes 0 and `var_depth` +infinity.
// - The three results are resized back to the input's size (nearest neighbour).
#include <cstdint>
#include <opencv2/core.hpp>

namespace zorvex::search {

struct PlaneFit {
  cv::Mat var_depth;  // CV_64F, input size, squared depth units
  cv::Mat a;          // CV_64F, slope along x (a row), depth units per working pixel
  cv::Mat b;          // CV_64F, slope along y (a column)
};

// The working grid's size for `scale`: int(scale * cols) x int(scale * rows).
// ValueError (std::invalid_argument) naming `scale` when it is not finite,
// gives an empty grid, or a grid above kMaxWorkingPixels.
cv::Size working_size(cv::Size input, double scale);
inline constexpr std::int64_t kMaxWorkingPixels = std::int64_t(1) << 26;

// The half side of the window: int(nb_radius * scale). ValueError naming
// `nb_radius` when the product is not finite, is -1 or less (no window) or
// beyond kMaxHalfSide.
std::int64_t window_half_side(double nb_radius, double scale);
inline constexpr std::int64_t kMaxHalfSide = std::int64_t(1) << 40;

// `depth`: 2-D, one channel, any numeric type (not changed). `working`, when
// given, receives the working grid's depth (a view of `depth` when scale == 1).
PlaneFit fit_local_planes(const cv::Mat& depth, double scale, double nb_radius,
                          cv::Mat* working = nullptr);

}  // namespace zorvex::search
