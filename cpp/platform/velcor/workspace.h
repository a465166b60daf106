#pragma once
// The workspace of a frame: a box and/or a polygon in image pixels that bounds
// where poses may lie.
//
// Choices of this library:
// - The box is (left, top, right, bottom) with right and bottom exclusive.
// - Given only a polygon, the box is the polygon's bounding box
//   (floor(min) .. floor(max) + 1). Given neither, the workspace is "whole":
//   it has no box until a frame resolves it to the frame's size.
// - Box and polygon together: a point lies in the workspace when it lies in
//   both (intersection).
// - Containment of a real point (x, y): left <= x < right and top <= y < bottom
//   (the pixel that int() truncation gives lies in the box), and, with a
//   polygon, inside the polygon or on its outline (even-odd rule).
// - centre bias: with the box centre c = ((left + right - 1) / 2,
//   (top + bottom - 1) / 2) (the middle pixel) and half sizes
//   h = (max(right - left - 1, 1) / 2, max(bottom - top - 1, 1) / 2),
//   bias = min(1, hypot((x - cx) / hx, (y - cy) / hy) / sqrt(2)):
//   0 at the middle, 1 at the corner pixels and anywhere beyond them.
// - Border points: the pixels of the workspace region (box pixels whose
//   centre is contained as above) that have a 4-neighbour outside the region
//   (the box edge counts as outside), listed row by row.
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

namespace zorvex::velcor {

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;  // right, bottom exclusive
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const Box& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

class WorkSpace {
 public:
  // The whole frame (resolved by the frame it is attached to).
  WorkSpace() = default;
  WorkSpace(std::optional<Box> bbox, std::vector<cv::Point2d> pts);

  // True when neither a box nor a polygon was given and no frame resolved it.
  bool is_whole() const { return !bbox_ && pts_.empty(); }
  bool has_bbox() const { return bbox_.has_value(); }
  bool has_polygon() const { return !pts_.empty(); }
  // Throws std::invalid_argument when the workspace has no box yet.
  const Box& bbox() const;
  const std::optional<Box>& bbox_opt() const { return bbox_; }
  const std::vector<cv::Point2d>& pts() const { return pts_; }
  int left() const { return bbox().left; }
  int top() const { return bbox().top; }
  int right() const { return bbox().right; }
  int bottom() const { return bbox().bottom; }
  int width() const { return bbox().width(); }
  int height() const { return bbox().height(); }

  // This workspace inside a frame of `height` x `width`: a whole workspace
  // becomes the frame's box; a box is clipped to the frame.
  WorkSpace resolved(int height, int width) const;
  // Moved by (dx, dy): box and polygon.
  WorkSpace shifted(int dx, int dy) const;
  // Moved by (-left, -top) and clipped to a frame of `height` x `width`
  // (the workspace of a crop starting at (left, top)).
  WorkSpace cropped(int left, int top, int height, int width) const;
  // Scaled by (sx, sy) about (0, 0), for a resized frame of `height` x `width`.
  WorkSpace scaled(double sx, double sy, int height, int width) const;
  // The workspace of a frame of `height` x `width` turned by `angle` degrees
  // about its centre ((width-1)/2, (height-1)/2): the region's outline is
  // turned like the frame's pixels (rotateXY with -angle) and becomes the
  // polygon; the box is its bounding box clipped to the frame.
  WorkSpace rotated(double angle, int height, int width) const;

  bool contain_point(double x, double y) const;
  std::vector<bool> contain_points(const std::vector<cv::Point2d>& pts) const;
  double center_bias(const cv::Point2d& pt) const;
  std::vector<double> center_bias(const std::vector<cv::Point2d>& pts) const;
  std::vector<cv::Point> get_bound_mask_pts() const;
  // 8-bit mask (255 inside) of the region over a frame of `height` x `width`.
  cv::Mat region_mask(int height, int width) const;

 private:
  std::optional<Box> bbox_;
  std::vector<cv::Point2d> pts_;
};

}  // namespace zorvex::velcor
