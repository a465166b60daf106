#pragma once
// Shared geometry: the mask rotation, point rotations, angle lists and the
// odd-square diagonal padding. Every search that turns a mask or a frame uses
// these, so a mask and the points found in it stay pixel-aligned.
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace zorvex {

// Cosine and sine of an angle in degrees, exact at multiples of 90 degrees
// (the degree-argument routines of the Cephes library, bit for bit).
double cosdg(double degrees);
double sindg(double degrees);

// Turns a 2-D image (any depth, any channel count) by `angle` degrees about
// its centre ((rows-1)/2, (cols-1)/2), keeping its size, with nearest-
// neighbour sampling and zero fill: output (r, c) takes input
// round(R * ((r, c) - centre) + centre) with R = [[cos, sin], [-sin, cos]],
// rounding half up, and zero where that lands outside [0, rows-1] x [0, cols-1].
// This is SciPy's ndimage.rotate(reshape=False, order=0, mode='constant', cval=0)
// to the last bit. A positive angle turns the picture counter-clockwise on screen.
cv::Mat rotate_mask(const cv::Mat& src, double angle);
// Same, writing into `dst` (reallocated only when its size or type differ).
void rotate_mask(const cv::Mat& src, double angle, cv::Mat& dst);
// The part `window` of rotate_mask(src, angle), the same to the bit, into a
// window-sized `dst`. The window must lie inside the picture.
void rotate_mask_window(const cv::Mat& src, double angle, const cv::Rect& window, cv::Mat& dst);
// The same as a new matrix, the window first clipped to the picture.
cv::Mat rotate_mask_window(const cv::Mat& src, double angle, const cv::Rect& window);
// The part `window` of rotate_mask(P, angle) for the canvas-sized picture P
// that holds `src` with its top left pixel at `at` and zeros elsewhere (src
// lying inside the canvas), the same to the bit, without making P: only the
// part of P the window reaches is made. The window must lie inside the canvas.
void rotate_placed_window(const cv::Mat& src, cv::Point at, cv::Size canvas, double angle,
                          const cv::Rect& window, cv::Mat& dst);

struct PointXY {
  double x = 0.0;
  double y = 0.0;
};

// (ox + cos t (x-ox) - sin t (y-oy), oy + sin t (x-ox) + cos t (y-oy)), t in degrees.
// With theta = a it maps a point of a picture turned by `rotate_mask(.., a)`
// back into the unturned picture; with theta = -a it maps forward.
PointXY rotateXY(double x, double y, double theta, PointXY org = {0.0, 0.0});

// Point and centre as (row, column). Returns the point's (row, column) in the
// unturned picture, given the angle the picture was turned by, rounded to the
// nearest whole pixel (halves away from zero). Exact at multiples of 90 degrees.
std::array<int, 2> rotate2D(std::array<double, 2> point, double angle,
                            std::array<double, 2> center);
// The same without rounding.
std::array<double, 2> rotate2D_exact(std::array<double, 2> point, double angle,
                                     std::array<double, 2> center);

// Angle lists.
struct AngleList {
  std::vector<double> values;
  bool integral = false;  // every value is a whole number given as an integer step
};
// numpy's arange(0, 180 + step, step): ceil((180 + step) / step) values i * step.
// An integer step (step_is_int) gives integer angles. step <= 0, or a step
// that would give more than kMaxAngles values, throws std::invalid_argument
// naming `key`.
inline constexpr std::int64_t kMaxAngles = 3601;
AngleList arange_angles(double step, bool step_is_int, const char* key = "angle_step");
// Python's range(start, stop, step) over integers; step 0 throws naming `key`.
std::vector<std::int64_t> py_range(std::int64_t start, std::int64_t stop, std::int64_t step,
                                   const char* key = "step");

// Padding that makes an H x W picture an odd square that every turn keeps whole:
// diag = 2 * int(sqrt(H^2 + W^2) / 2) + 1, left = int((diag - W) / 2),
// top = int((diag - H) / 2), right = diag - W - left, bottom = diag - H - top.
struct DiagPad {
  int left = 0, top = 0, right = 0, bottom = 0, diag = 1;
};
DiagPad get_diag_pad_params(int height, int width);
// The widest padded square the searches turn (2^28 pixels, 256 MiB a byte):
// a wider one comes only from a picture no camera makes (a thin strip tens
// of thousands of pixels long) and would exhaust memory.
inline constexpr int kMaxSquareSide = 16384;
// The most pixels of a picture the library makes on request (padding,
// resizing): the area of that widest square. More would exhaust memory.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t(kMaxSquareSide) * kMaxSquareSide;
// The picture padded with zeros as above.
cv::Mat pad_to_diag(const cv::Mat& src, DiagPad* pad = nullptr);

}  // namespace zorvex
