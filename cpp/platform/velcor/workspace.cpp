/*
 * Implements the workspace geometry, whose region is the intersection of an optional pixel box and
 * an optional polygon. Each transform (shift, crop, scale, rotate) copies the workspace, and every
 * transform but shift ends by resolving the copy against the target frame: a whole workspace
 * becomes the frame's box, and a given box is clipped to it. Containment, the region mask and the
 * border trace each combine the half-open box test with an even-odd polygon test taken at pixel
 * coordinates.
 */
#include "platform/velcor/workspace.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/geometry.h"

namespace zorvex::velcor {

namespace {

// Largest box area, 2^28 pixels, that get_bound_mask_pts agrees to trace.
constexpr double kMaxTracedArea = double(1 << 28);

// Needs at least one point, since pts[0] seeds the extremes. Example: points (1.5, 2) and (3.2,
// 4.9) give the box (1, 2, 4, 5), because floor(max) + 1 makes right and bottom exclusive.
Box polygon_box(const std::vector<cv::Point2d>& pts) {
  double x0 = pts[0].x, x1 = pts[0].x, y0 = pts[0].y, y1 = pts[0].y;
  for (const auto& p : pts) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  // Held within the range a given box may span, so that the corners are ints.
  const auto px = [](double v) { return static_cast<int>(std::floor(std::clamp(v, -1.0e9, 1.0e9))); };
  return {px(x0), px(y0), px(x1) + 1, px(y1) + 1};
}

// Each side is clamped into the frame, and an inverted result collapses to zero size at left or
// top. A box lying wholly outside the frame therefore comes back empty rather than with a negative
// width.
Box clip_box(Box b, int height, int width) {
  b.left = std::clamp(b.left, 0, width);
  b.right = std::clamp(b.right, 0, width);
  b.top = std::clamp(b.top, 0, height);
  b.bottom = std::clamp(b.bottom, 0, height);
  if (b.right < b.left) b.right = b.left;
  if (b.bottom < b.top) b.bottom = b.top;
  return b;
}

// On the segment a-b (within a tiny tolerance).
bool on_segment(const cv::Point2d& p, const cv::Point2d& a, const cv::Point2d& b) {
  // z of the cross product (b - a) x (p - a), near zero only when p is collinear with the edge;
  // the tolerance grows with the edge length.
  const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
  const double len = std::hypot(b.x - a.x, b.y - a.y);
  if (std::abs(cross) > 1e-9 * std::max(1.0, len)) return false;
  // Collinear points count only between the segment's ends.
  return p.x >= std::min(a.x, b.x) - 1e-9 && p.x <= std::max(a.x, b.x) + 1e-9 &&
         p.y >= std::min(a.y, b.y) - 1e-9 && p.y <= std::max(a.y, b.y) + 1e-9;
}

bool in_polygon(const std::vector<cv::Point2d>& poly, double x, double y) {
  const size_t n = poly.size();
  const cv::Point2d p(x, y);
  if (n == 1) return poly[0] == p;
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const cv::Point2d& a = poly[i];
    const cv::Point2d& b = poly[j];
    // A point on any edge counts as inside at once, whatever the crossing parity.
    if (on_segment(p, a, b)) return true;
    // Half-open test in y: an edge is crossed only when its ends lie on opposite sides of y.
    // Horizontal edges therefore never reach the division, and a vertex shared by two edges counts
    // once.
    if ((a.y > y) != (b.y > y)) {
      const double xc = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
      // Counts the edges crossed by a ray toward +x; an odd count means inside.
      if (x < xc) inside = !inside;
    }
  }
  return inside;
}

}  // namespace

WorkSpace::WorkSpace(std::optional<Box> bbox, std::vector<cv::Point2d> pts)
    : bbox_(bbox), pts_(std::move(pts)) {
  for (const auto& p : pts_)
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
      throw std::invalid_argument("workspace points must be finite");
  // A box is derived only when none was given, so a given box and polygon are kept as an
  // intersection.
  if (!bbox_ && !pts_.empty()) bbox_ = polygon_box(pts_);
  // A derived box always passes this check, since floor(max) + 1 exceeds floor(min); only a given
  // box can fail it.
  if (bbox_ && (bbox_->right < bbox_->left || bbox_->bottom < bbox_->top))
    throw std::invalid_argument("workspace bbox must have right >= left and bottom >= top");
}

const Box& WorkSpace::bbox() const {
  if (!bbox_) throw std::invalid_argument("the workspace has no box (not attached to a frame)");
  return *bbox_;
}

WorkSpace WorkSpace::resolved(int height, int width) const {
  WorkSpace out = *this;
  out.bbox_ = bbox_ ? clip_box(*bbox_, height, width) : Box{0, 0, width, height};
  return out;
}

WorkSpace WorkSpace::shifted(int dx, int dy) const {
  WorkSpace out = *this;
  if (out.bbox_) {
    out.bbox_->left += dx;
    out.bbox_->right += dx;
    out.bbox_->top += dy;
    out.bbox_->bottom += dy;
  }
  for (auto& p : out.pts_) p += cv::Point2d(dx, dy);
  return out;
}

WorkSpace WorkSpace::cropped(int left, int top, int height, int width) const {
  // Example: box (10, 10, 50, 50) cropped at (20, 5) into 20 x 20 shifts to (-10, 5, 30, 45) and
  // is then clipped to (0, 5, 20, 20).
  return shifted(-left, -top).resolved(height, width);
}

WorkSpace WorkSpace::scaled(double sx, double sy, int height, int width) const {
  WorkSpace out = *this;
  if (out.bbox_) {
    Box& b = *out.bbox_;
    // Floor on the near sides and ceil on the far sides grow the box outward, e.g. right 5 scaled
    // by 0.5 becomes 3.
    b = {static_cast<int>(std::floor(b.left * sx)), static_cast<int>(std::floor(b.top * sy)),
         static_cast<int>(std::ceil(b.right * sx)), static_cast<int>(std::ceil(b.bottom * sy))};
  }
  for (auto& p : out.pts_) p = {p.x * sx, p.y * sy};
  return out.resolved(height, width);
}

WorkSpace WorkSpace::rotated(double angle, int height, int width) const {
  // Resolved first, so that a whole workspace has the frame's box to turn.
  const WorkSpace base = resolved(height, width);
  const Box& b = *base.bbox_;
  std::vector<cv::Point2d> outline = base.pts_;
  // Without a polygon, the outline is the four corner pixels of the box, with right - 1 and bottom
  // - 1 as the last pixels inside it.
  if (outline.empty())
    outline = {{double(b.left), double(b.top)},
               {double(b.right - 1), double(b.top)},
               {double(b.right - 1), double(b.bottom - 1)},
               {double(b.left), double(b.bottom - 1)}};
  const PointXY c{(width - 1) / 2.0, (height - 1) / 2.0};
  std::vector<cv::Point2d> turned;
  turned.reserve(outline.size());
  for (const auto& p : outline) {
    const PointXY q = zorvex::rotateXY(p.x, p.y, -angle, c);
    turned.emplace_back(q.x, q.y);
  }
  // The constructor checks that the turned points are finite and derives their bounding box, which
  // resolved then clips to the frame.
  WorkSpace out(std::nullopt, turned);  // box = the turned outline's bounding box
  return out.resolved(height, width);
}

bool WorkSpace::contain_point(double x, double y) const {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  if (bbox_) {
    const Box& b = *bbox_;
    if (!(x >= b.left && x < b.right && y >= b.top && y < b.bottom)) return false;
  }
  if (!pts_.empty() && !in_polygon(pts_, x, y)) return false;
  return true;
}

std::vector<bool> WorkSpace::contain_points(const std::vector<cv::Point2d>& pts) const {
  std::vector<bool> out;
  out.reserve(pts.size());
  for (const auto& p : pts) out.push_back(contain_point(p.x, p.y));
  return out;
}

double WorkSpace::center_bias(const cv::Point2d& pt) const {
  // Throws when the workspace has no box yet.
  const Box& b = bbox();
  // (in reals: the sums of two far corners do not fit an int)
  const double l = b.left, t = b.top, r = b.right, btm = b.bottom;
  const double cx = (l + r - 1) / 2.0, cy = (t + btm - 1) / 2.0;
  // max(..., 1) keeps a box one pixel wide from dividing by zero. Example: box (0, 0, 11, 11)
  // gives c = (5, 5) and h = (5, 5), so the point (10, 10) gets hypot(1, 1) / sqrt(2) = 1.
  const double hx = std::max(r - l - 1, 1.0) / 2.0;
  const double hy = std::max(btm - t - 1, 1.0) / 2.0;
  const double d = std::hypot((pt.x - cx) / hx, (pt.y - cy) / hy) / std::sqrt(2.0);
  // A NaN coordinate in the point counts as farthest from the centre.
  if (std::isnan(d)) return 1.0;
  return std::min(1.0, d);
}

std::vector<double> WorkSpace::center_bias(const std::vector<cv::Point2d>& pts) const {
  std::vector<double> out;
  out.reserve(pts.size());
  for (const auto& p : pts) out.push_back(center_bias(p));
  return out;
}

cv::Mat WorkSpace::region_mask(int height, int width) const {
  cv::Mat m = cv::Mat::zeros(height, width, CV_8U);
  // The box is clipped, so the loops stay inside the mask; a whole workspace fills the frame.
  const Box b = bbox_ ? clip_box(*bbox_, height, width) : Box{0, 0, width, height};
  for (int y = b.top; y < b.bottom; ++y) {
    uint8_t* row = m.ptr<uint8_t>(y);
    for (int x = b.left; x < b.right; ++x)
      if (pts_.empty() || in_polygon(pts_, x, y)) row[x] = 255;
  }
  return m;
}

std::vector<cv::Point> WorkSpace::get_bound_mask_pts() const {
  const Box& b = bbox();
  std::vector<cv::Point> out;
  // An empty box has no border points and skips the area check.
  if (b.empty()) return out;
  const int w = b.width(), h = b.height();
  // The border is traced over a mask of the whole box: a box of a size no
  // frame has would take more memory and time than any host can give.
  if (static_cast<double>(w) * h > kMaxTracedArea)
    throw std::invalid_argument("the workspace box of " + std::to_string(w) + " x " + std::to_string(h) +
                                " pixels is too large to trace its border");
  // Region over the box with a one-pixel frame of "outside" around it.
  cv::Mat in = cv::Mat::zeros(h + 2, w + 2, CV_8U);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (pts_.empty() || in_polygon(pts_, b.left + x, b.top + y)) in.at<uint8_t>(y + 1, x + 1) = 1;
  // The zero frame around the region makes the box edge count as outside and keeps the neighbour
  // reads in bounds.
  for (int y = 1; y <= h; ++y)
    for (int x = 1; x <= w; ++x) {
      if (!in.at<uint8_t>(y, x)) continue;
      if (!in.at<uint8_t>(y - 1, x) || !in.at<uint8_t>(y + 1, x) || !in.at<uint8_t>(y, x - 1) ||
          !in.at<uint8_t>(y, x + 1))
        out.emplace_back(b.left + x - 1, b.top + y - 1);
    }
  return out;
}

}  // namespace zorvex::velcor
