#pragma once
// RGB-D frame: a colour image and a depth image on one pixel grid, depth
// limits and a workspace. Every operation that makes a frame (crop, pad,
// rotate, resize) returns a NEW frame and leaves the receiver as it was; the
// frame's images are cv::Mat, so worker threads can use a frame without the
// interpreter lock (a const frame is safe to share between threads).
//
// Choices of this library:
// - rgb is H x W x 3 8-bit in the caller's channel order (or empty); depth is
//   H x W single-channel of the caller's type (16-bit unsigned typically; any
//   integer or real type is kept), growing away from the camera (or empty).
//   When both are given they have the same height and width.
// - A depth value is valid when it is > 0, not NaN and within
//   [depth_min, depth_max]; invalid_depth_rate() is the share of invalid
//   pixels (1 for a frame without pixels or without depth).
// - crop(left, top, right, bottom): bounds clamp to the frame, right/bottom
//   exclusive, never wrap (a negative bound is 0); an inverted box gives an
//   empty frame. The crop's workspace is the receiver's moved into the crop
//   and clipped to it. crop_rgb is the same cut (both images).
// - pad(left, top, right, bottom): zero fill in both images (depth 0 is
//   invalid); old pixel (x, y) lands at (x + left, y + top); negative widths
//   are refused (std::invalid_argument), and so is a result of more than
//   kMaxPicturePixels pixels (naming the widths). The workspace moves with
//   the pixels.
// - rotate(angle): same size, rotation of both images by the shared
//   rotate_mask (nearest neighbour, zero fill), about ((W-1)/2, (H-1)/2):
//   pixel p lands at rotateXY(p, -angle, c); a mask turned by the same angle
//   stays pixel-aligned with the frame. The workspace turns with the pixels.
// - resize(rows, cols): nearest-neighbour for both images (no depth values
//   are invented); the workspace is scaled. More than kMaxPicturePixels
//   pixels is refused (std::invalid_argument naming the size).
// - array(get_rgb, get_depth, depth2norm): 8-bit H x W x C, channels in this
//   order: the 3 colour channels (get_rgb), then the depth channels
//   (get_depth): without depth2norm one channel, depth mapped linearly from
//   [depth_min, depth_max] to [0, 255] (invalid depth 0); with depth2norm the
//   3 components of the surface normal (see ArrayUtils::get_mat_normals),
//   each mapped from [-1, 1] to [0, 255]. Asking for no channel is refused.
// - cx(v), cy(v): int(v) (truncated toward zero) clamped to [0, width] /
//   [0, height], so that the result serves as a crop bound on either side.
// - get_rgb_edges(): Canny (50, 150) on the grey colour image, 8-bit 0/255.
// - disp(mode): a new H x W x 3 8-bit image owned by the caller. Modes:
//   "rgb" (a copy of the colour image; depth shown when there is none),
//   "depth" (grey: depth mapped from [depth_min, depth_max] to [0, 255],
//   invalid black), "depth_jet" (the same through OpenCV's JET map, invalid
//   black), "norm" (surface normals as colour). Anything else is refused.
#include <array>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "platform/velcor/workspace.h"

namespace zorvex::velcor {

// int(v) (truncated toward zero) clamped to [0, hi]; NaN gives 0. The crop
// bound of cx and cy.
int trunc_clamp(double v, int hi);

class RGBD {
 public:
  static constexpr double kDefaultDepthMin = 0.0;
  static constexpr double kDefaultDepthMax = 65535.0;

  RGBD() = default;
  // Takes the matrices as given (no copy: callers that must not share the
  // buffer pass clones). Throws std::invalid_argument on mismatched sizes,
  // an rgb that is not H x W x 3 8-bit or a multi-channel depth.
  RGBD(cv::Mat rgb, cv::Mat depth, double depth_min = kDefaultDepthMin,
       double depth_max = kDefaultDepthMax, WorkSpace workspace = WorkSpace());

  const cv::Mat& rgb() const { return rgb_; }
  const cv::Mat& depth() const { return depth_; }
  // A part is present when it was given (it may hold no pixels: the cut of
  // an empty box keeps its parts as 0-row or 0-column images of their type).
  bool has_rgb() const { return rgb_.dims > 0; }
  bool has_depth() const { return depth_.dims > 0; }
  double depth_min() const { return depth_min_; }
  double depth_max() const { return depth_max_; }
  const WorkSpace& workspace() const { return workspace_; }
  int height() const { return height_; }
  int width() const { return width_; }
  std::array<int, 2> size() const { return {height_, width_}; }
  bool empty() const { return height_ == 0 || width_ == 0; }

  // Replacing one part (checked like the constructor).
  void set_rgb(cv::Mat rgb);
  void set_depth(cv::Mat depth);
  void set_workspace(const WorkSpace& ws);

  RGBD crop() const;  // the workspace box
  RGBD crop(int left, int top, int right, int bottom) const;
  RGBD crop_rgb(int left, int top, int right, int bottom) const;
  RGBD pad(int left, int top, int right, int bottom) const;
  DiagPad get_diag_pad_params() const;
  RGBD rotate(double angle) const;
  RGBD resize(int rows, int cols) const;

  cv::Mat array(bool get_rgb = true, bool get_depth = true, bool depth2norm = false) const;
  // The window `box` of resize(rows, cols).array(get_rgb, get_depth,
  // depth2norm), bit for bit, made from the source pixels the window samples
  // (and the ring of neighbours its normals read), so that the whole resized
  // frame is never made: memory grows with the window, not with rows x cols.
  // The result owns its pixels. Refused as resize and array refuse them, and
  // a box not inside rows x cols (std::invalid_argument); a box without
  // pixels gives an empty array of the array's type.
  cv::Mat resized_array(int rows, int cols, const cv::Rect& box, bool get_rgb = true, bool get_depth = true,
                        bool depth2norm = false) const;
  // What resize(rows, cols) refuses, refused the same way.
  void check_resize(int rows, int cols) const;
  // The channel count of array(...), refused the same way as it.
  int array_channels(bool get_rgb, bool get_depth, bool depth2norm) const;
  cv::Mat valid_depth_mask() const;  // 8-bit, 255 where depth is valid
  double invalid_depth_rate() const;
  int cx(double v) const;
  int cy(double v) const;
  cv::Mat get_rgb_edges() const;
  // Depth mapped to 8 bits as described above (0 where invalid).
  cv::Mat depth_8bit() const;
  cv::Mat disp(const std::string& mode = "rgb") const;

  // A debug window through the display hook (nothing when displays are off):
  // disp(mode) with each plate segment (x1, y1, x2, y2) drawn and, when
  // given, its score written beside it.
  void show(const std::string& title = "rgbd",
            const std::vector<std::array<double, 4>>& plates = {},
            const std::vector<double>& scores = {}, const std::string& mode = "rgb") const;

 private:
  cv::Mat rgb_, depth_;
  double depth_min_ = kDefaultDepthMin, depth_max_ = kDefaultDepthMax;
  WorkSpace workspace_;
  int height_ = 0, width_ = 0;
};

}  // namespace zorvex::velcor
