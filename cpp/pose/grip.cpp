/*
 * Builds and measures one parallel-plate grip pose from its depth patch. Construction runs infer,
 * which fills in the patch size and centre depth, and then either derives the plate points from
 * the centre, angle and width or derives those three from given plate points. It then runs refine,
 * which trims each plate margin of the patch to the column with the highest minimum depth and
 * narrows the margin. Insertion depth, score, normals, angles and the gradient view all read the
 * trimmed patch through need_depth and per-column or per-row minima. Any operation that gives
 * im_center, pts or depth a new value bumps the matching generation counter.
 */
#include "pose/grip.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "core/display.h"
#include "core/geometry.h"
#include "platform/proc_utils.h"
#include "core/pyformat.h"
#include "core/sink.h"
#include "platform/velcor/array_utils.h"

namespace zorvex {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Columns [start, stop) of a row of `n` columns, resolved the way the host
// resolves a slice (negative values count from the end, bounds are clipped).
struct Span {
  std::int64_t a, b;
};
// fix adds n to a negative bound and clips it at 0, and clips any other bound at n; b is raised to
// a, so the span is never negative. With n = 10: start -3 and stop unset give {7, 10}; start 8 and
// stop 2 give {8, 8}, which is empty.
Span py_slice(std::optional<std::int64_t> start, std::optional<std::int64_t> stop, std::int64_t n) {
  auto fix = [n](std::int64_t v) {
    if (v < 0) return std::max<std::int64_t>(v + n, 0);
    return std::min(v, n);
  };
  const std::int64_t a = start ? fix(*start) : 0;
  const std::int64_t b = stop ? fix(*stop) : n;
  return {a, std::max(a, b)};
}

// The smallest sample of each column of d, in column order.
template <class T>
void column_minima_of(const cv::Mat& d, std::vector<double>& out) {
  // Row 0 seeds the running minima, so d needs at least one row; column_minima checks this.
  std::vector<T> lo(d.ptr<T>(0), d.ptr<T>(0) + d.cols);
  T* out_row = lo.data();
  for (int r = 1; r < d.rows; ++r) {
    const T* row = d.ptr<T>(r);
    for (int c = 0; c < d.cols; ++c) out_row[c] = std::min(out_row[c], row[c]);  // branch-free
  }
  out.assign(lo.begin(), lo.end());
}

std::vector<double> column_minima(const cv::Mat& d) {
  if (d.rows == 0)
    throw std::invalid_argument("zero-size array to reduction operation minimum which has no identity");
  std::vector<double> out;
  // Dispatch on element depth so the comparisons run in the patch's own type; CV_64F and every
  // depth not listed go through the double case.
  switch (d.depth()) {
    case CV_8U: column_minima_of<uint8_t>(d, out); break;
    case CV_8S: column_minima_of<int8_t>(d, out); break;
    case CV_16U: column_minima_of<uint16_t>(d, out); break;
    case CV_16S: column_minima_of<int16_t>(d, out); break;
    case CV_32S: column_minima_of<int32_t>(d, out); break;
    case CV_32F: column_minima_of<float>(d, out); break;
    default: column_minima_of<double>(d, out); break;
  }
  return out;
}

// The smallest sample over all rows of columns [a, b), from the column minima.
Num window_min(const std::vector<double>& mins, bool integral, Span s) {
  // The result is whole when the patch has an integer element type, so a depth read from an
  // integer patch stays an integer. An empty span throws instead of producing a value.
  if (mins.empty() || s.b <= s.a)
    throw std::invalid_argument("zero-size array to reduction operation minimum which has no identity");
  return Num(*std::min_element(mins.begin() + s.a, mins.begin() + s.b), integral);
}

// Returns the offset from `from` of the largest of v[from, to); the strict comparison keeps the
// first of equal maxima. Example: v = {5, 9, 9}, from 0, to 3 gives 1.
std::int64_t first_argmax(const std::vector<double>& v, size_t from, size_t to) {
  if (to <= from) throw std::invalid_argument("attempt to get argmax of an empty sequence");
  size_t best = from;
  for (size_t i = from + 1; i < to; ++i)
    if (v[i] > v[best]) best = i;
  return static_cast<std::int64_t>(best - from);
}

// The same, the last maximum on ties.
std::int64_t last_argmax(const std::vector<double>& v, size_t from, size_t to) {
  if (to <= from) throw std::invalid_argument("attempt to get argmax of an empty sequence");
  size_t best = from;
  // The greater-or-equal test lets a later equal value take over, so {5, 9, 9} gives 2.
  for (size_t i = from + 1; i < to; ++i)
    if (v[i] >= v[best]) best = i;
  return static_cast<std::int64_t>(best - from);
}

// vmin when value < vmin, vmax when value > vmax, else value (each keeps its
// own kind of number).
Num clip(Num value, Num vmin, Num vmax) {
  if (value.v < vmin.v) return vmin;
  if (value.v > vmax.v) return vmax;
  return value;
}

// A missing value throws a TypeError naming the field; a real is truncated toward zero by to_int,
// so 12.9 prints as 12.
std::string int_text(const std::optional<Num>& n, const char* what) {
  if (!n) throw TypeError(std::string("%d format: a real number is required, not NoneType (") + what + ")");
  return py_str(n->to_int());
}

double deg(double radians) { return radians * 180.0 / kPi; }

}  // namespace

Grip::Grip(GripArgs a) : GripFields(std::move(a)) {
  // infer() derives the missing geometry from the given fields; it reads
  // none of the margin and limits, which only the trimming uses.
  infer();
  // After trimming, grip_h, grip_w and grip_depth describe the trimmed patch, while the plate
  // points and z that infer set stay those of the untrimmed patch.
  refine();
}

// The plate points, patch size and grip_depth are left unset for infer to derive, and the patch is
// trimmed only when a margin is given.
std::shared_ptr<Grip> Grip::from_patch(PointN c, Num ang, Image d, Image colour,
                                       std::optional<Num> m, std::optional<ImageList> arr,
                                       std::optional<Num> w_max, std::optional<Num> deep_max) {
  GripArgs a;
  a.im_center = c;
  a.angle = ang;
  a.depth = std::move(d);
  a.rgb = std::move(colour);
  a.margin = m;
  a.arrays = std::move(arr);
  a.grip_w_max = w_max;
  a.grip_deep_max = deep_max;
  return std::make_shared<Grip>(std::move(a));
}

// Every measure that reads the patch goes through this check. A missing patch throws a TypeError,
// an empty one throws out_of_range, and a multi-channel or non-2-D one throws a TypeError, so
// callers can index it as rows × columns of single samples.
const cv::Mat& Grip::need_depth() const {
  if (depth.is_none()) throw TypeError("the grip has no depth patch (depth is None)");
  if (depth.mat.empty()) throw std::out_of_range("the depth patch is empty");
  if (depth.mat.dims != 2 || depth.mat.channels() != 1)
    throw TypeError("the depth patch must be a single-channel 2-D array");
  return depth.mat;
}

void Grip::infer() {
  if (!depth.is_none()) {
    const cv::Mat& d = need_depth();
    // A present patch replaces any given grip_h and grip_w with its own shape and takes the centre
    // depth from its middle sample.
    grip_h = Num::integer(d.rows);
    grip_w = Num::integer(d.cols);
    grip_depth = get_grip_depth();
  }
  get_pts();
  // Plate points define the geometry only when the centre, angle or width is still missing; they
  // are then kept with as_tuple set. Example: p1 = (10, 20) and p2 = (30, 20) give centre (20, 20)
  // as whole numbers, width 20.0, and angle atan(0 / (-20 + 1e-7)) = 0 degrees. The 1e-7 keeps a
  // vertical plate line from dividing by zero, and atan keeps the angle within (-90, 90).
  if ((!im_center || !angle || !grip_w) && pts) {
    const PointN p1 = pts->p1, p2 = pts->p2;
    pts = PlatePoints{p1, p2, true};
    ++pts_gen;
    ++center_gen;
    const Num dx = p1.x - p2.x, dy = p1.y - p2.y;
    // The midpoint is truncated toward zero: (10.5, 3) and (11, 4) give 10.75 and 3.5, hence (10,
    // 3).
    im_center = PointN{Num::integer(Num::real(0.5 * p1.x.v + 0.5 * p2.x.v).to_int()),
                       Num::integer(Num::real(0.5 * p1.y.v + 0.5 * p2.y.v).to_int())};
    grip_w = Num::real(std::sqrt(dx.v * dx.v + dy.v * dy.v));
    angle = Num::real(deg(std::atan(dy.v / (dx.v + 1e-7))));
  }
  // z copies grip_depth, so it is None when there is no patch.
  z = grip_depth;
}

Num Grip::get_grip_depth() const {
  const cv::Mat& d = need_depth();
  // Both indices must be whole numbers inside the patch; a 7 × 10 patch gives row 3, column 5.
  const std::int64_t xc = floor_div(need_index(grip_w, "grip_w"), 2);
  const std::int64_t yc = floor_div(need_index(grip_h, "grip_h"), 2);
  return mat_sample(d, yc, xc);
}

void Grip::get_pts() {
  // If the centre, angle or width is missing, pts keeps whatever value it had.
  if (!im_center || !angle || !grip_w) return;
  const double half = grip_w->v / 2.0;
  // The plates sit half the width to either side of the centre along the rotated x axis. The
  // result replaces pts in list form (as_tuple false) and bumps pts_gen even when the values are
  // unchanged.
  const PointXY a = rotateXY(-half, 0.0, angle->v);
  const PointXY b = rotateXY(half, 0.0, angle->v);
  pts = PlatePoints{{Num::real(a.x + im_center->x.v), Num::real(a.y + im_center->y.v)},
                    {Num::real(b.x + im_center->x.v), Num::real(b.y + im_center->y.v)},
                    false};
  ++pts_gen;
}

void Grip::refine() {
  // Trims only when both a patch and a margin are present.
  if (depth.is_none() || !margin) return;
  const cv::Mat& d = need_depth();
  const std::int64_t m = need_index(margin, "margin");
  const std::int64_t W = d.cols;
  if (m < 1) throw std::invalid_argument("margin must be at least 1 to trim a depth patch");
  if (m > W)
    throw std::invalid_argument("margin " + std::to_string(m) + " is wider than the depth patch of " +
                                std::to_string(W) + " columns");
  // The check W ≥ 2m - 1 keeps the kept range non-empty: L is at most m - 1 and W + R is at least
  // W - m + 1, which is then at least m.
  if (W < 2 * m - 1)
    throw std::invalid_argument("margin " + std::to_string(m) + " needs a depth patch of at least " +
                                std::to_string(2 * m - 1) + " columns, not " + std::to_string(W));
  const std::vector<double> mins = column_minima(d);
  // In each margin band, the column whose minimum depth is largest marks where that plate goes; L
  // is its index in the left band.
  const std::int64_t L = first_argmax(mins, 0, static_cast<size_t>(m));
  // Ties go to the outermost column on both sides (the lowest index on the
  // left, the highest on the right): a flat surface beside the plates keeps
  // its whole margin, so a box on a flat table keeps its insertion depth.
  const std::int64_t R0 = last_argmax(mins, static_cast<size_t>(W - m), static_cast<size_t>(W));
  // R turns R0 into a non-positive count from the right edge, and R0 = m - 1 (the outermost
  // column) gives 0. Example: W = 20, m = 4, L = 1 and R0 = 2 give R = -1, which keeps columns 1
  // to 18, both chosen columns included.
  const std::int64_t R = R0 - m + 1;
  depth = depth.view(d.colRange(static_cast<int>(L), static_cast<int>(W + R)));
  ++depth_gen;
  // The cut is L plus half the right cut, truncated, and the new margin never drops below 3. With
  // L = 1 and R = -1 the cut is 1, so a margin of 4 becomes 3.
  const std::int64_t cut = static_cast<std::int64_t>(L + std::abs(R) / 2.0);
  margin = Num::integer(std::max<std::int64_t>(3, m - cut));
  // Shape and centre depth are read again from the trimmed view, which shares memory and owner
  // with the untrimmed patch.
  grip_h = Num::integer(depth.mat.rows);
  grip_w = Num::integer(depth.mat.cols);
  grip_depth = get_grip_depth();
}

void Grip::shift(Num dx, Num dy) {
  if (!im_center) throw TypeError("'NoneType' object is not subscriptable (im_center is None)");
  // Whole-number offsets keep a whole-number centre whole; get_pts then rebuilds the plate points
  // in list form.
  im_center = PointN{im_center->x + dx, im_center->y + dy};
  ++center_gen;
  get_pts();
}

// ---- insertion depth and score ----

Num Grip::get_possible_depth() const {
  // Each side's depth is the deepest of the minima of 3-column (kPlateThick) windows in its margin
  // band. The shallower side wins, and the result is clipped to [grip_depth, grip_depth +
  // grip_deep_max].
  const std::int64_t m = need_index(margin, "margin");
  const cv::Mat& d = need_depth();
  const std::int64_t W = d.cols;
  const std::vector<double> mins = d.rows ? column_minima(d) : std::vector<double>();
  const bool integral = mat_is_integral(d);
  Num left_depth = Num::integer(0), right_depth = Num::integer(0);
  // A margin no wider than a plate uses the whole band on each side: m = 2 reads columns [0, 2)
  // and [W - 2, W).
  if (m <= kPlateThick) {
    left_depth = window_min(mins, integral, py_slice(std::nullopt, m, W));
    right_depth = window_min(mins, integral, py_slice(-m, std::nullopt, W));
  } else {
    // The window slides inward one column at a time. With m = 5 and W = 20, the left windows are
    // [0,3), [1,4) and [2,5), and the right windows are [17,20), [16,19) and [15,18).
    for (std::int64_t dx = 0; dx <= m - kPlateThick; ++dx) {
      const Num left_d = window_min(mins, integral, py_slice(dx, dx + kPlateThick, W));
      // The running maxima start at a whole 0, so a side whose window minima are all 0 or below
      // reports 0.
      if (left_d.v > left_depth.v) left_depth = left_d;
      // At dx = 0 the stop -0 would resolve to 0 and give an empty slice, so grip_w is used
      // instead; py_slice clips it to the patch width.
      const std::int64_t stop_right = dx == 0 ? need_index(grip_w, "grip_w") : -dx;
      const Num right_d = window_min(mins, integral, py_slice(-kPlateThick - dx, stop_right, W));
      if (right_d.v > right_depth.v) right_depth = right_d;
    }
  }
  // On a tie the left value is kept.
  const Num value = right_depth.v < left_depth.v ? right_depth : left_depth;
  const Num vmin = need(grip_depth, "grip_depth");
  const Num vmax = vmin + need(grip_deep_max, "grip_deep_max");
  return clip(value, vmin, vmax);
}

// After the clip this lies between 0 and grip_deep_max, provided grip_deep_max is not negative.
Num Grip::get_grip_deep() const { return get_possible_depth() - need(grip_depth, "grip_depth"); }

double Grip::eval(const Params& args, const WorkspaceQuery* workspace, double score) const {
  // The score's sign is dropped, and without a workspace the spatial factor is 1. Example: deep
  // equal to deep_max, grip_depth half of depth_max and a bias of 0 give |score| × 1 × 0.5 × 1.
  const double s = std::fabs(score);
  double spatial_w = 1.0;
  if (workspace) {
    if (!im_center) throw TypeError("im_center is None");
    spatial_w = 1.0 - workspace->center_bias_pt(*im_center);
  }
  const double deep = get_grip_deep().v;
  const double deep_max = need(grip_deep_max, "grip_deep_max").v;
  // Both divisors are checked, since a zero would give an infinite or NaN score.
  if (deep_max == 0.0) throw std::invalid_argument("grip_deep_max must not be 0");
  const double gd = need(grip_depth, "grip_depth").v;
  const double depth_max = args.get_real("depth_max");
  if (depth_max == 0.0) throw std::invalid_argument("depth_max must not be 0");
  return s * std::pow(deep / deep_max, 0.2) * (1.0 - gd / depth_max) * std::pow(spatial_w, 0.2);
}

// ---- workspace tests, output forms and report ----

bool Grip::in_workspace(const WorkspaceQuery& workspace) const {
  // Both plate points must lie in the workspace. The result equals c0 && c1, but both contains
  // calls are made.
  if (!pts) throw TypeError("'NoneType' object is not subscriptable (pts is None)");
  const bool c0 = workspace.contains(pts->p1);
  const bool c1 = workspace.contains(pts->p2);
  return c0 ? c1 : c0;
}

bool Grip::on_workspace_bound(const WorkspaceQuery& workspace) const {
  // The bound points are fetched before pts is checked; either plate point on the bound is enough.
  const auto bound = workspace.bound_points();
  if (!pts) throw TypeError("'NoneType' object is not subscriptable (pts is None)");
  if (bound->contains(pts->p1)) return true;
  return bound->contains(pts->p2);
}

std::pair<Num, Num> Grip::get_topleft() const {
  if (!pts) throw TypeError("cannot unpack non-iterable NoneType object (pts is None)");
  // Top is the smaller y and left the smaller x, each chosen separately with p1 winning ties, so
  // the two may come from different points.
  const Num top = pts->p2.y.v < pts->p1.y.v ? pts->p2.y : pts->p1.y;
  const Num left = pts->p2.x.v < pts->p1.x.v ? pts->p2.x : pts->p1.x;
  return {top, left};
}

GripPose Grip::getpose() const {
  if (!im_center) throw TypeError("cannot unpack non-iterable NoneType object (im_center is None)");
  GripPose p;
  p.x = im_center->x;
  p.y = im_center->y;
  // Copying the Image copies its matrix header and owner pointer; the samples are shared.
  p.depth = depth;
  p.deep = get_grip_deep();
  p.grip_w = grip_w;
  p.grip_h = grip_h;
  p.angle = angle;
  return p;
}

std::vector<PointXY> Grip::get_rect() const {
  // The corners (-w,-h), (w,-h), (w,h), (-w,h) of the grip_w × grip_h rectangle are each rotated
  // by angle and shifted to the centre. A missing width, height or angle throws before the centre
  // is checked.
  const double dw = need(grip_w, "grip_w").v / 2.0, dh = need(grip_h, "grip_h").v / 2.0;
  const double a = need(angle, "angle").v;
  if (!im_center) throw TypeError("im_center is None");
  const PointXY offsets[4] = {{-dw, -dh}, {dw, -dh}, {dw, dh}, {-dw, dh}};
  std::vector<PointXY> out;
  for (const PointXY& o : offsets) {
    const PointXY r = rotateXY(o.x, o.y, a);
    out.push_back({r.x + im_center->x.v, r.y + im_center->y.v});
  }
  return out;
}

void Grip::print_info(const WorkspaceQuery* workspace) const {
  // Without a workspace both fields print as unknown; with one, the bound test runs before
  // im_center is checked.
  std::string on_bound = "unknown", center_bias = "unknown";
  if (workspace) {
    on_bound = on_workspace_bound(*workspace) ? "on_bound" : "inside";
    if (!im_center) throw TypeError("im_center is None");
    center_bias = workspace->center_bias_text(*im_center);
  }
  print_report(on_bound, center_bias);
}

void Grip::print_report(const std::string& on_bound, const std::string& center_bias) const {
  // The header is printed before the centre is checked, so a missing centre leaves only the
  // header. The centre prints as x.y, with each coordinate truncated.
  print_line("center\tDepth\tDeep\tLocal\tcenter_bias");
  if (!im_center) throw TypeError("'NoneType' object is not subscriptable (im_center is None)");
  const std::string cx = int_text(im_center->x, "im_center"), cy = int_text(im_center->y, "im_center");
  const std::string gd = int_text(grip_depth, "grip_depth");
  const std::string deep = int_text(get_grip_deep(), "deep");
  print_line(cx + "." + cy + "\t" + gd + "\t" + deep + "\t" + on_bound + "\t" + center_bias);
}

// ---- surface and direction measures ----

cv::Vec3d Grip::get_surface_norm(int s) const {
  // For each row, finds the column of the smallest box-filtered sample and reads the unfiltered
  // depth there, then passes the (column, row, depth) points to line3Dregress. s is the filter's
  // side and must lie between 1 and proc::kMaxWindow.
  const cv::Mat& d = need_depth();
  if (s < 1) throw std::invalid_argument("s must be at least 1");
  if (s > proc::kMaxWindow) throw std::invalid_argument("s must be at most " + std::to_string(proc::kMaxWindow));
  cv::Mat blurred;
  const int t = d.depth();
  if (t == CV_8U || t == CV_16U || t == CV_16S || t == CV_32F || t == CV_64F) {
    cv::blur(d, blurred, cv::Size(s, s));
  } else {
    // Types the box filter has no kernel for: filter in reals, round back.
    cv::Mat real;
    d.convertTo(real, CV_64F);
    cv::blur(real, real, cv::Size(s, s));
    real.convertTo(blurred, t);
  }
  std::vector<double> X, Y, Z;
  X.reserve(d.rows);
  for (int r = 0; r < d.rows; ++r) {
    cv::Point lo;
    // minMaxLoc reports the first smallest column. The filter only picks the column; Z comes from
    // the raw patch.
    cv::minMaxLoc(blurred.row(r), nullptr, nullptr, &lo);
    X.push_back(lo.x);
    Y.push_back(r);
    Z.push_back(mat_sample(d, r, lo.x).v);
  }
  return velcor::ArrayUtils().line3Dregress(X, Y, Z);
}

cv::Vec3d Grip::get_left_norm() const {
  const std::int64_t m = need_index(margin, "margin");
  const cv::Mat& d = need_depth();
  // Takes the first m columns, the left margin band; py_slice clips m to the patch width.
  const Span s = py_slice(std::nullopt, m, d.cols);
  return velcor::ArrayUtils().get_mat_normals(d.colRange(int(s.a), int(s.b))).mean;
}

cv::Vec3d Grip::get_right_norm() const {
  const std::int64_t m = need_index(margin, "margin");
  const cv::Mat& d = need_depth();
  // -m resolves to W - m, clipped at 0, giving the last m columns.
  const Span s = py_slice(-m, std::nullopt, d.cols);
  return velcor::ArrayUtils().get_mat_normals(d.colRange(int(s.a), int(s.b))).mean;
}

cv::Vec3d Grip::get_grip_direct() const {
  cv::Vec3d direct = get_surface_norm();
  direct[0] = -direct[0];
  return direct;
}

double Grip::get_xy_grip_angle() const {
  const cv::Vec3d v = get_surface_norm();
  // The normal's angle in the image plane, from -x over y, in degrees; the 1e-7 avoids a zero
  // denominator.
  return deg(std::atan(-v[0] / (v[1] + 1e-7)));
}

double Grip::get_xy_anlge() const {
  const cv::Vec3d v = get_surface_norm();
  // The same plane angle, measured as atan(y / x).
  return deg(std::atan(v[1] / (v[0] + 1e-7)));
}

double Grip::get_approach_angle() const {
  const cv::Vec3d v = get_surface_norm();
  const double xy_norm = std::sqrt(v[0] * v[0] + v[1] * v[1]);
  // The normal's elevation out of the image plane: atan of z over the length of its (x, y) part.
  return deg(std::atan(v[2] / (xy_norm + 1e-7)));
}

double Grip::force() const {
  // Each side scores the absolute x component of its margin band's mean normal, and the smaller
  // score wins.
  const double left_score = std::fabs(get_left_norm()[0]);
  const double right_score = std::fabs(get_right_norm()[0]);
  return right_score < left_score ? right_score : left_score;
}

double Grip::get_effect_surface_rat() const {
  // Takes the mean over rows of how far each row's minimum, clipped to [grip_depth, possible
  // depth], falls short of the possible depth, as a share of the insertion depth. Example:
  // grip_depth 100, possible depth 120 and row minima 90, 110, 130 clip to 100, 110, 120. That
  // gives 20, 10, 0, a mean of 10, and 10 / 20 = 0.5; the 1e-6 covers a zero insertion depth.
  const double P = get_possible_depth().v;
  const cv::Mat& d = need_depth();
  if (d.cols == 0)
    throw std::invalid_argument("zero-size array to reduction operation minimum which has no identity");
  cv::Mat real, row_min;
  d.convertTo(real, CV_64F);
  cv::reduce(real, row_min, 1, cv::REDUCE_MIN);
  const double lo = need(grip_depth, "grip_depth").v;
  const double hi = get_possible_depth().v;
  double sum = 0.0;
  for (int r = 0; r < row_min.rows; ++r) {
    const double m = row_min.at<double>(r, 0);
    const double c = m < lo ? lo : (m > hi ? hi : m);
    sum += P - c;
  }
  const double mean = row_min.rows ? sum / row_min.rows : std::nan("");
  return mean / (get_grip_deep().v + 1e-6);
}

// ---- depth-gradient view ----

Grip::DepthGradView Grip::depth_grad_view() const {
  // Marks pixels whose summed absolute gradients are at most 12 as flat, closes small gaps with a
  // 3 × 3 kernel, and keeps the connected flat region under the patch centre. That region's
  // one-pixel outer ring is split at half the width into left and right points, and each side is
  // fitted by piecewise_linear_regress.
  const cv::Mat& d = need_depth();
  velcor::ArrayUtils au;
  cv::Mat gx = au.get_gradient(d, 2, 1), gy = au.get_gradient(d, 2, 0);
  DepthGradView v;
  v.g = cv::abs(gx) + cv::abs(gy);
  cv::Mat flat = v.g <= 12;  // 0 / 255
  // The 0/255 mask becomes 0/1 so connectedComponents treats flat pixels as foreground.
  flat = flat / 255;
  const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
  cv::morphologyEx(flat, flat, cv::MORPH_CLOSE, kernel);
  cv::Mat labels;
  cv::connectedComponents(flat, labels);
  const std::int64_t xc = floor_div(need_index(grip_w, "grip_w"), 2);
  const std::int64_t yc = floor_div(need_index(grip_h, "grip_h"), 2);
  // If the centre pixel is not flat, its label is 0, the background label, and the region becomes
  // every non-flat pixel.
  const Num centre_label = mat_sample(labels, yc, xc);
  v.region = labels == static_cast<int>(centre_label.v);
  v.region = v.region / 255;
  cv::Mat grown;
  cv::dilate(v.region, grown, kernel);
  // Dilation minus the region leaves the pixels that touch the region from outside.
  v.ring = grown - v.region;
  const double half = need(grip_w, "grip_w").v / 2.0;
  for (int r = 0; r < v.ring.rows; ++r)
    for (int c = 0; c < v.ring.cols; ++c) {
      if (!v.ring.at<uint8_t>(r, c)) continue;
      // Columns up to half the width, that value included, go left: with grip_w 9, columns 0 to 4.
      if (c <= half) {
        v.x_left.push_back(c);
        v.y_left.push_back(r);
      } else {
        v.x_right.push_back(c);
        v.y_right.push_back(r);
      }
    }
  auto fit = [&au](const std::vector<int>& X, const std::vector<int>& Y) {
    return au
        .piecewise_linear_regress(std::vector<double>(X.begin(), X.end()),
                                  std::vector<double>(Y.begin(), Y.end()))
        .params;
  };
  v.left_fit = fit(v.x_left, v.y_left);
  v.right_fit = fit(v.x_right, v.y_right);
  return v;
}

namespace {
std::string list_text(const std::vector<double>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + py_repr(v[i]);
  return s + "]";
}
// value * scale as 8-bit, wrapping like an unchecked integer cast.
cv::Mat to_u8_wrapped(const cv::Mat& src, double scale) {
  cv::Mat real;
  src.convertTo(real, CV_64F, scale);
  cv::Mat out(src.size(), CV_8U);
  for (int r = 0; r < real.rows; ++r)
    for (int c = 0; c < real.cols; ++c) {
      const double x = real.at<double>(r, c);
      // Out-of-range and NaN values become 0; others are truncated toward zero and keep their low
      // 8 bits. So 30.7 × 10 = 307 becomes 51, and -0.1 × 10 = -1 becomes 255.
      const std::int64_t i = Num::fits_int64(x) ? static_cast<std::int64_t>(x) : 0;
      out.at<uint8_t>(r, c) = static_cast<uint8_t>(static_cast<std::uint64_t>(i) & 0xFF);
    }
  return out;
}
}  // namespace

void Grip::show_depth_grad(const DepthGradView& v) {
  display_show("g", to_u8_wrapped(v.g, 10.0));
  // The 0/1 masks are scaled to 0/255 so they are visible.
  display_show("g_bn", v.region * 255);
  display_show("g_bound", v.ring * 255);
}

void Grip::get_depth_grad() const {
  const DepthGradView v = depth_grad_view();
  // Prints the left fit and then the right fit, each as a bracketed list.
  print_line(list_text(v.left_fit));
  print_line(list_text(v.right_fit));
  show_depth_grad(v);
}

double Grip::grasp_z() const {
  // z is the centre depth that infer copied; a missing one throws a TypeError.
  if (!z) throw TypeError("unsupported operand type(s) for /: 'NoneType' and 'float' (z is None)");
  return z->v;
}

}  // namespace zorvex
