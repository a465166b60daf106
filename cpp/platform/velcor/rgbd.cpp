/*
 * Implements the RGBD frame: an optional 8-bit three-channel colour image and an optional
 * one-channel depth image of equal size, plus a valid depth range and a workspace in the frame's
 * pixel coordinates. Crop, pad, rotate and resize each build a new frame, copy the range across
 * and pass the workspace through the matching WorkSpace transform, so it stays aligned with the
 * pixels. Depth is judged valid by value and range, mapped to 8-bit grey or to normals, and
 * stacked with colour by array(). resized_array gives a window of that stack at another size by
 * sampling only the window's source pixels. disp() and show() render frames for the display hook.
 */
#include "platform/velcor/rgbd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/display.h"
#include "core/pyformat.h"
#include "platform/velcor/array_utils.h"

namespace zorvex::velcor {

namespace {

// A part is given when it has a shape (a default cv::Mat has none); a given
// part may have no pixels (the cut of an empty box).
bool given(const cv::Mat& m) { return m.dims > 0; }

// An absent part passes; only a given part must have the exact layout.
void check_rgb(const cv::Mat& rgb) {
  if (given(rgb) && (rgb.dims != 2 || rgb.type() != CV_8UC3))
    throw std::invalid_argument("rgb must be a height x width x 3 array of 8-bit values");
}

void check_depth(const cv::Mat& depth) {
  if (given(depth) && (depth.dims != 2 || depth.channels() != 1))
    throw std::invalid_argument("depth must be a height x width array of one channel");
}

// The same part without pixels data: h x w of m's type (zeros).
cv::Mat blank(const cv::Mat& m, int h, int w) {
  if (!given(m)) return cv::Mat();
  return cv::Mat::zeros(h, w, m.type());
}

cv::Mat cut(const cv::Mat& m, const cv::Rect& r) {
  if (!given(m)) return cv::Mat();
  // A zero-area box still yields a given part: zeros with the box's shape and the source's type.
  // So the cropped frame keeps every part the source had.
  if (r.area() == 0) return blank(m, r.height, r.width);
  // clone detaches the result from this frame's pixels.
  return m(r).clone();
}

}  // namespace

// The size comes from the colour image when present, else from depth. A frame with neither is 0 x
// 0, and its workspace is resolved against that size.
RGBD::RGBD(cv::Mat rgb, cv::Mat depth, double depth_min, double depth_max, WorkSpace workspace)
    : rgb_(std::move(rgb)), depth_(std::move(depth)), depth_min_(depth_min), depth_max_(depth_max) {
  check_rgb(rgb_);
  check_depth(depth_);
  if (given(rgb_) && given(depth_) && rgb_.size() != depth_.size())
    throw std::invalid_argument("rgb and depth must have the same height and width");
  const cv::Mat& any = given(rgb_) ? rgb_ : depth_;
  height_ = any.rows;
  width_ = any.cols;
  workspace_ = workspace.resolved(height_, width_);
}

// The frame's size follows the new colour image only when no depth is held; otherwise the check
// above has already ensured the sizes agree.
void RGBD::set_rgb(cv::Mat rgb) {
  check_rgb(rgb);
  if (given(rgb) && given(depth_) && rgb.size() != depth_.size())
    throw std::invalid_argument("rgb and depth must have the same height and width");
  rgb_ = std::move(rgb);
  if (!given(depth_)) {
    height_ = rgb_.rows;
    width_ = rgb_.cols;
    workspace_ = workspace_.resolved(height_, width_);
  }
}

void RGBD::set_depth(cv::Mat depth) {
  check_depth(depth);
  if (given(depth) && given(rgb_) && depth.size() != rgb_.size())
    throw std::invalid_argument("rgb and depth must have the same height and width");
  depth_ = std::move(depth);
  if (!given(rgb_)) {
    height_ = depth_.rows;
    width_ = depth_.cols;
    workspace_ = workspace_.resolved(height_, width_);
  }
}

void RGBD::set_workspace(const WorkSpace& ws) { workspace_ = ws.resolved(height_, width_); }

RGBD RGBD::crop() const {
  const Box& b = workspace_.bbox();
  return crop(b.left, b.top, b.right, b.bottom);
}

// Clamping left before right and top before bottom keeps each pair ordered inside the frame. On a
// 100 x 50 frame, crop(-5, 10, 120, 5) gives left 0, right 100, top 10 and bottom 10: an
// empty-height crop rather than an error.
RGBD RGBD::crop(int left, int top, int right, int bottom) const {
  left = std::clamp(left, 0, width_);
  right = std::clamp(right, left, width_);
  top = std::clamp(top, 0, height_);
  bottom = std::clamp(bottom, top, height_);
  const cv::Rect r(left, top, right - left, bottom - top);
  RGBD out;
  out.rgb_ = cut(rgb_, r);
  out.depth_ = cut(depth_, r);
  out.depth_min_ = depth_min_;
  out.depth_max_ = depth_max_;
  out.height_ = r.height;
  out.width_ = r.width;
  // The workspace is moved into the cropped pixel coordinates, with the cropped size.
  out.workspace_ = workspace_.cropped(left, top, r.height, r.width);
  return out;
}

RGBD RGBD::crop_rgb(int left, int top, int right, int bottom) const {
  return crop(left, top, right, bottom);
}

RGBD RGBD::pad(int left, int top, int right, int bottom) const {
  if (left < 0 || top < 0 || right < 0 || bottom < 0)
    throw std::invalid_argument("pad widths must not be negative");
  // Sizes are summed in 64 bits, so large widths cannot overflow int before the checks.
  const std::int64_t rows = std::int64_t(height_) + top + bottom, cols = std::int64_t(width_) + left + right;
  if (rows > std::numeric_limits<int>::max() || cols > std::numeric_limits<int>::max())
    throw std::invalid_argument("the padded frame would be too large");
  // The message names only the non-zero widths, e.g. "pad left=10, bottom=4".
  if (rows * cols > kMaxPicturePixels) {
    std::string named;
    for (const auto& [key, v] : {std::pair<const char*, int>{"left", left}, {"top", top}, {"right", right},
                                 {"bottom", bottom}})
      if (v > 0) named += (named.empty() ? "" : ", ") + std::string(key) + "=" + std::to_string(v);
    throw std::invalid_argument("pad " + named + " would make a frame of " + std::to_string(rows) + " x " +
                                std::to_string(cols) + " pixels, more than " +
                                std::to_string(kMaxPicturePixels));
  }
  RGBD out;
  auto padded = [&](const cv::Mat& m) {
    if (!given(m)) return cv::Mat();
    // A given part without pixels becomes zeros of the padded size instead of going through
    // copyMakeBorder.
    if (m.empty()) return blank(m, m.rows + top + bottom, m.cols + left + right);
    cv::Mat o;
    // New borders are zero, which valid_depth counts as invalid depth.
    cv::copyMakeBorder(m, o, top, bottom, left, right, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return o;
  };
  out.rgb_ = padded(rgb_);
  out.depth_ = padded(depth_);
  out.depth_min_ = depth_min_;
  out.depth_max_ = depth_max_;
  out.height_ = height_ + top + bottom;
  out.width_ = width_ + left + right;
  // The workspace shifts by the left and top widths, then is resolved against the padded size.
  out.workspace_ = workspace_.shifted(left, top).resolved(out.height_, out.width_);
  return out;
}

DiagPad RGBD::get_diag_pad_params() const { return zorvex::get_diag_pad_params(height_, width_); }

// The frame keeps its height and width; the workspace is turned by the same angle, given the
// original size.
RGBD RGBD::rotate(double angle) const {
  RGBD out;
  if (given(rgb_)) out.rgb_ = rotate_mask(rgb_, angle);
  if (given(depth_)) out.depth_ = rotate_mask(depth_, angle);
  out.depth_min_ = depth_min_;
  out.depth_max_ = depth_max_;
  out.height_ = height_;
  out.width_ = width_;
  out.workspace_ = workspace_.rotated(angle, height_, width_);
  return out;
}

// The pixel count is formed in 64 bits before it is compared with kMaxPicturePixels; the size
// checks come before the empty-frame check.
void RGBD::check_resize(int rows, int cols) const {
  if (rows < 1 || cols < 1) throw std::invalid_argument("resize needs at least one row and column");
  if (std::int64_t(rows) * cols > kMaxPicturePixels)
    throw std::invalid_argument("size (" + std::to_string(rows) + ", " + std::to_string(cols) +
                                ") would make a frame of more than " + std::to_string(kMaxPicturePixels) +
                                " pixels");
  if (empty()) throw std::invalid_argument("cannot resize a frame without pixels");
}

RGBD RGBD::resize(int rows, int cols) const {
  check_resize(rows, cols);
  RGBD out;
  auto sized = [&](const cv::Mat& m) {
    if (!given(m)) return cv::Mat();
    cv::Mat o;
    // Nearest-neighbour sampling copies existing values, so depth is never averaged into values
    // that were not measured.
    cv::resize(m, o, cv::Size(cols, rows), 0, 0, cv::INTER_NEAREST);
    return o;
  };
  out.rgb_ = sized(rgb_);
  out.depth_ = sized(depth_);
  out.depth_min_ = depth_min_;
  out.depth_max_ = depth_max_;
  out.height_ = rows;
  out.width_ = cols;
  // The scale factors are new over old size per axis, e.g. 640 x 480 to 320 x 240 gives 0.5 and
  // 0.5.
  out.workspace_ = workspace_.scaled(double(cols) / width_, double(rows) / height_, rows, cols);
  return out;
}

namespace {

// Calls fn(row, values, cols) for every row of a one-channel depth image, the
// values of the image's own element type.
template <class Fn>
void for_depth_rows(const cv::Mat& d, Fn fn) {
  // The lambda is instantiated once per element type, so fn reads the values in the type they are
  // stored in.
  auto run = [&](auto tag) {
    using T = decltype(tag);
    for (int r = 0; r < d.rows; ++r) fn(r, d.ptr<T>(r), d.cols);
  };
  switch (d.depth()) {
    case CV_8U: run(uint8_t{}); break;
    case CV_8S: run(int8_t{}); break;
    case CV_16U: run(uint16_t{}); break;
    case CV_16S: run(int16_t{}); break;
    case CV_32S: run(int32_t{}); break;
    case CV_32F: run(float{}); break;
    default: run(double{}); break;
  }
}

// Valid: above 0 and within [lo, hi]; NaN compares false everywhere.
inline bool valid_depth(double v, double lo, double hi) { return v > 0.0 && v >= lo && v <= hi; }

}  // namespace

// Marks valid depth as 255 and the rest as 0; without depth or pixels the mask is all 0.
cv::Mat RGBD::valid_depth_mask() const {
  if (!given(depth_) || empty()) return cv::Mat::zeros(height_, width_, CV_8U);
  cv::Mat valid(height_, width_, CV_8U);
  const double lo = depth_min_, hi = depth_max_;
  for_depth_rows(depth_, [&](int r, const auto* s, int cols) {
    uchar* o = valid.ptr<uchar>(r);
    for (int c = 0; c < cols; ++c) o[c] = valid_depth(double(s[c]), lo, hi) ? 255 : 0;
  });
  return valid;
}

// The share of pixels without valid depth: 20 valid of 25 gives 0.2. A frame without pixels or
// without depth counts as wholly invalid, 1.0.
double RGBD::invalid_depth_rate() const {
  const double total = double(height_) * width_;
  if (total <= 0.0 || !given(depth_)) return 1.0;
  std::int64_t n = 0;
  const double lo = depth_min_, hi = depth_max_;
  for_depth_rows(depth_, [&](int, const auto* s, int cols) {
    for (int c = 0; c < cols; ++c) n += valid_depth(double(s[c]), lo, hi);
  });
  return 1.0 - double(n) / total;
}

// Turns a real coordinate into a pixel index clamped to [0, hi], with hi itself returned at or
// beyond it. With hi 640: NaN or -3 gives 0, 12.9 gives 12 and 700 gives 640.
int trunc_clamp(double v, int hi) {
  if (std::isnan(v)) return 0;
  if (v <= 0.0) return 0;
  if (v >= hi) return hi;
  return static_cast<int>(v);  // truncation toward zero (v > 0 here)
}

int RGBD::cx(double v) const { return trunc_clamp(v, width_); }
int RGBD::cy(double v) const { return trunc_clamp(v, height_); }

// Runs Canny on the grey image with thresholds 50 and 150; the colour image is read in BGR order.
cv::Mat RGBD::get_rgb_edges() const {
  if (!given(rgb_) || empty()) return cv::Mat::zeros(height_, width_, CV_8U);
  cv::Mat grey, edges;
  cv::cvtColor(rgb_, grey, cv::COLOR_BGR2GRAY);
  cv::Canny(grey, edges, 50, 150);
  return edges;
}

cv::Mat RGBD::depth_8bit() const {
  if (!given(depth_) || empty()) return cv::Mat::zeros(height_, width_, CV_8U);
  // The span is floored at 1e-6, so an equal min and max cannot divide by zero.
  const double range = std::max(depth_max_ - depth_min_, 1e-6);
  cv::Mat out(height_, width_, CV_8U);
  const double lo = depth_min_, hi = depth_max_;
  for_depth_rows(depth_, [&](int r, const auto* s, int cols) {
    uchar* o = out.ptr<uchar>(r);
    for (int c = 0; c < cols; ++c) {
      const double v = double(s[c]);
      if (!valid_depth(v, lo, hi)) {
        o[c] = 0;  // invalid (NaN included)
        continue;
      }
      // Rounds to the nearest step within [0, 255]. With a range of 0.5 to 2.5, depth 1.5 gives
      // floor(127.5 + 0.5) = 128. A valid depth at the range minimum also maps to 0, like invalid
      // pixels.
      const double x = std::floor((v - lo) * 255.0 / range + 0.5);
      o[c] = static_cast<uchar>(std::clamp(x, 0.0, 255.0));
    }
  });
  return out;
}

namespace {
cv::Mat normals_8bit(const RGBD& f) {
  if (!f.has_depth() || f.empty()) return cv::Mat::zeros(f.height(), f.width(), CV_8UC3);
  const MatNormals n = ArrayUtils().get_mat_normals(f.depth());
  cv::Mat out;
  // Each unit-normal component in [-1, 1] is scaled to [0, 255], so -1 becomes 0 and 1 becomes
  // 255. Pixels without valid depth are then set to 0.
  n.normals.convertTo(out, CV_8UC3, 127.5, 127.5);
  out.setTo(cv::Scalar::all(0), ~f.valid_depth_mask());
  return out;
}
}  // namespace

int RGBD::array_channels(bool get_rgb, bool get_depth, bool depth2norm) const {
  if (!get_rgb && !get_depth)
    throw std::invalid_argument("array needs get_rgb or get_depth");
  if (get_rgb && !given(rgb_)) throw std::invalid_argument("the frame has no colour image");
  if (get_depth && !given(depth_)) throw std::invalid_argument("the frame has no depth image");
  // The channel count is 3 for colour plus 1 for grey depth or 3 for normals; colour with normals
  // gives 6.
  return (get_rgb ? 3 : 0) + (get_depth ? (depth2norm ? 3 : 1) : 0);
}

cv::Mat RGBD::array(bool get_rgb, bool get_depth, bool depth2norm) const {
  // The channel checks run first, so a missing part is refused even for a frame without pixels.
  const int channels = array_channels(get_rgb, get_depth, depth2norm);
  std::vector<cv::Mat> parts;
  if (get_rgb) parts.push_back(rgb_);
  if (get_depth) parts.push_back(depth2norm ? normals_8bit(*this) : depth_8bit());
  // A frame without pixels gives a zeros image with the expected channel count instead of a merge.
  if (empty()) return cv::Mat::zeros(height_, width_, CV_8UC(channels));
  cv::Mat out;
  cv::merge(parts, out);
  return out;
}

namespace {

// The source index of each destination index lo <= i < hi when nearest-
// neighbour resizing maps src samples onto dst: floor(i / (dst / src)), the
// inverse scale taken in double as OpenCV's INTER_NEAREST takes it, capped at
// the last source index.
std::vector<int> nearest_sources(int src, int dst, int lo, int hi) {
  // Example: src 4 and dst 8 give inv 0.5, so destination index 5 reads source 2. The cap keeps
  // any index from reaching src.
  const double inv = 1.0 / (double(dst) / src);
  std::vector<int> out(static_cast<size_t>(hi - lo));
  for (int i = lo; i < hi; ++i) out[static_cast<size_t>(i - lo)] = std::min(cvFloor(i * inv), src - 1);
  return out;
}

// The pixels of m at rows ys and columns xs, in that order (any element type).
cv::Mat gather(const cv::Mat& m, const std::vector<int>& ys, const std::vector<int>& xs) {
  // Copies whole elements as raw bytes, so any element type and channel count is kept.
  cv::Mat out(static_cast<int>(ys.size()), static_cast<int>(xs.size()), m.type());
  const size_t es = m.elemSize();
  for (size_t r = 0; r < ys.size(); ++r) {
    const uchar* s = m.ptr<uchar>(ys[r]);
    uchar* o = out.ptr<uchar>(static_cast<int>(r));
    for (size_t c = 0; c < xs.size(); ++c) std::memcpy(o + c * es, s + size_t(xs[c]) * es, es);
  }
  return out;
}

}  // namespace

cv::Mat RGBD::resized_array(int rows, int cols, const cv::Rect& box, bool get_rgb, bool get_depth,
                            bool depth2norm) const {
  check_resize(rows, cols);
  const int channels = array_channels(get_rgb, get_depth, depth2norm);
  // The window is given in resized-frame pixels and must fit inside rows x cols. An empty window
  // gives a 0 x 0 array with the channel count.
  if (box.x < 0 || box.y < 0 || box.width < 0 || box.height < 0 ||
      std::int64_t(box.x) + box.width > cols || std::int64_t(box.y) + box.height > rows)
    throw std::invalid_argument("the window must lie inside the resized frame");
  if (box.area() == 0) return cv::Mat(0, 0, CV_8UC(channels));
  // The normals of a pixel read its 8 neighbours (clipped to the image), so
  // the window is made with one pixel more on every side the image has.
  const int m = get_depth && depth2norm ? 1 : 0;
  // The widened window is clipped at the frame edge, so its border normals see the same neighbours
  // as in a full-frame array; at the edge no extra pixel is added.
  const int top = std::max(box.y - m, 0), bottom = std::min(box.y + box.height + m, rows);
  const int left = std::max(box.x - m, 0), right = std::min(box.x + box.width + m, cols);
  // Only the source rows and columns that the widened window needs are sampled, not the whole
  // resized frame.
  const std::vector<int> ys = nearest_sources(height_, rows, top, bottom);
  const std::vector<int> xs = nearest_sources(width_, cols, left, right);
  RGBD part;
  if (get_rgb) part.rgb_ = gather(rgb_, ys, xs);
  if (get_depth) part.depth_ = gather(depth_, ys, xs);
  part.depth_min_ = depth_min_;
  part.depth_max_ = depth_max_;
  part.height_ = bottom - top;
  part.width_ = right - left;
  // The window is cut back out of the widened part at offset (box.x - left, box.y - top). With
  // normals, a box at x 0 has offset 0, and a box at x 5 has offset 1.
  return part.array(get_rgb, get_depth, depth2norm)(cv::Rect(box.x - left, box.y - top, box.width, box.height))
      .clone();
}

cv::Mat RGBD::disp(const std::string& mode) const {
  // The mode is checked before anything else, so a bad mode fails even on an empty frame.
  if (mode != "rgb" && mode != "depth" && mode != "depth_jet" && mode != "norm")
    throw std::invalid_argument("unknown display mode '" + mode +
                                "' (rgb, depth, depth_jet or norm)");
  cv::Mat out;
  if (empty()) return cv::Mat::zeros(height_, width_, CV_8UC3);
  // In rgb mode, a frame without colour falls through to the grey depth image below.
  if (mode == "rgb" && given(rgb_)) return rgb_.clone();
  if (mode == "norm") return normals_8bit(*this);
  const cv::Mat d8 = depth_8bit();
  if (mode == "depth_jet") {
    if (d8.empty()) return cv::Mat::zeros(height_, width_, CV_8UC3);
    cv::applyColorMap(d8, out, cv::COLORMAP_JET);
    // Pixels without valid depth are blacked out; the colour map would otherwise give them a
    // colour.
    out.setTo(cv::Scalar::all(0), ~valid_depth_mask());
    return out;
  }
  cv::cvtColor(d8, out, cv::COLOR_GRAY2BGR);
  return out;
}

void RGBD::show(const std::string& title, const std::vector<std::array<double, 4>>& plates,
                const std::vector<double>& scores, const std::string& mode) const {
  // Nothing is converted or drawn when displays are off.
  if (!display_enabled()) return;
  // disp returns a fresh image in every mode, so drawing never touches the frame's own pixels.
  cv::Mat im = disp(mode);
  for (size_t i = 0; i < plates.size(); ++i) {
    const auto& p = plates[i];
    // Each plate is (x1, y1, x2, y2), rounded to pixels. The line is green and the end dots are
    // red and blue, in BGR order.
    const cv::Point a(static_cast<int>(std::lround(p[0])), static_cast<int>(std::lround(p[1])));
    const cv::Point b(static_cast<int>(std::lround(p[2])), static_cast<int>(std::lround(p[3])));
    cv::line(im, a, b, cv::Scalar(0, 255, 0), 2);
    cv::circle(im, a, 3, cv::Scalar(0, 0, 255), -1);
    cv::circle(im, b, 3, cv::Scalar(255, 0, 0), -1);
    // Plates beyond the last score are drawn without a label; each score goes at its line's
    // midpoint, formatted to two places.
    if (i < scores.size())
      cv::putText(im, format_fixed(scores[i], 2), (a + b) / 2, cv::FONT_HERSHEY_SIMPLEX, 0.5,
                  cv::Scalar(0, 255, 255), 1);
  }
  display_show(title, im);
}

}  // namespace zorvex::velcor
