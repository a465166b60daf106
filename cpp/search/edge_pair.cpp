/*
 * Finds parallel-gripper candidates in a depth frame by pairing rising and falling depth edges
 * along image rows, with the frame turned through a list of angles. pad_workspace crops the frame
 * to its workspace and pads it into a square of side pad.diag. It also builds a pad mask marking
 * the padding plus a band 2 * grad_rad wide inside the frame edge, where gradients are ignored.
 * For each angle, search_edge_pairs turns depth and mask together, builds eroded left and right
 * edge masks (edge_masks), pairs edge columns of shared rows within the grip width range, cuts a
 * patch around each pair (patch_box) and reports it to an EdgePairVisitor. GripCollector turns
 * candidates into Grips; find_grip_pts runs one search, find_grip_pts_parts splits the angles over
 * pool workers, and find_grip_candidates ties these together and maps the grips back into the full
 * frame.
 */
#include "search/edge_pair.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "core/pool.h"
#include "platform/velcor/array_utils.h"

namespace zorvex::search {

namespace {

// Clamps in 64 bits before narrowing, so a position far outside the int range lands on a bound
// instead of wrapping.
int clamp_int(std::int64_t v, int lo, int hi) {
  return static_cast<int>(std::clamp<std::int64_t>(v, lo, hi));
}

int list_int(const std::vector<double>& values, size_t i, const char* key, std::int64_t lo,
             std::int64_t hi) {
  const double v = values[i];
  // Written as a negated range test so NaN fails it too; 2.5 fails the floor check and 1e12 the
  // range, each raising an error naming the key.
  if (!(v >= double(lo) && v <= double(hi)) || v != std::floor(v))
    throw std::invalid_argument(std::string(key) + " entries must be whole numbers in [" +
                                std::to_string(lo) + ", " + std::to_string(hi) + "]");
  return static_cast<int>(v);
}

// Every entry is checked; an empty list gives an empty vector, and then the plate-height or margin
// loop in search_edge_pairs runs zero times and yields no patch.
std::vector<int> int_list(const Params& args, const char* key, std::int64_t lo, std::int64_t hi) {
  const std::vector<double> values = args.get_list(key);
  std::vector<int> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) out.push_back(list_int(values, i, key, lo, hi));
  return out;
}

// Keeps whether the parameter came as an integer or a real, so the value handed on to the grips
// keeps that kind.
Num number_of(const Params& args, const char* key) {
  const Number n = args.get_number(key);
  return n.is_int ? Num::integer(n.as_int()) : Num::real(n.value);
}

}  // namespace

EdgePairConfig edge_pair_config(const Params& args, bool invalid_depth_rule) {
  // Four times kBig still fits in an int, so a sum of a few of these values stays in range.
  constexpr std::int64_t kBig = std::numeric_limits<int>::max() / 4;
  EdgePairConfig c;
  // grad_rad may be 0, in which case edge_masks gives a gradient of zero everywhere and there is
  // no edge at a positive depth_grad_thresh; erode_h and dy start at 1.
  c.grad_rad = static_cast<int>(args.get_int_in("grad_rad", 0, kBig));
  c.depth_grad_thresh = args.get_real("depth_grad_thresh");
  c.erode_h = static_cast<int>(args.get_int_in("erode_h", 1, kBig));
  c.dy = static_cast<int>(args.get_int_in("dy", 1, kBig));
  c.grip_w_min = args.get_int("grip_w_min");
  c.grip_w_max = args.get_int("grip_w_max");
  c.grip_w_max_value = number_of(args, "grip_w_max");
  // Heights and margins beyond the int range would only give patches
  // clamped to the frame; they are refused as the nonsense they are.
  c.plate_heights = int_list(args, "test_grip_hs", 1, kBig);
  c.margins = int_list(args, "test_grip_w_margins", 1, kBig);
  c.hole_rule = invalid_depth_rule;
  // invalid_depth_thresh is read only under the hole rule; otherwise it keeps its default.
  if (invalid_depth_rule) c.invalid_depth_thresh = args.get_real("invalid_depth_thresh");
  const std::vector<double> shape = args.get_list("input_shape");
  if (shape.size() < 2)
    throw std::invalid_argument("input_shape needs at least two entries (rows, columns)");
  // Only the first two entries (rows, columns) are used, each a whole number in [1, 1024]; further
  // entries are ignored here.
  c.input_rows = list_int(shape, 0, "input_shape", 1, 1024);
  c.input_cols = list_int(shape, 1, "input_shape", 1, 1024);
  c.get_rgb = args.get_bool("get_rgb");
  c.get_depth = args.get_bool("get_depth");
  c.depth2norm = args.get_bool("depth2norm");
  c.grip_deep_max = number_of(args, "grip_deep_max");
  c.grip_deep_min = args.get_real("grip_deep_min");
  return c;
}

AngleList edge_pair_angles(double step, bool step_is_int, const char* key) {
  // A NaN or infinite step fails this test as well as zero or a negative one.
  if (!(step > 0.0) || !std::isfinite(step))
    throw std::invalid_argument(std::string(key) + " must be a positive number");
  // Bounds the angle count before the list is built: a step of 1 gives ceil(181 / 1) = 181, a step
  // of 0.5 gives 361 and a step of 15 gives 13, each checked against kMaxAngles.
  if (std::ceil((180.0 + step) / step) > double(kMaxAngles))
    throw std::invalid_argument(std::string(key) + " is too small (more than " +
                                std::to_string(kMaxAngles) + " angles)");
  return arange_angles(step, step_is_int, key);
}

// ---- padding ------------------------------------------------------------------------

DiagPad turn_pad(int height, int width) {
  const DiagPad pad = get_diag_pad_params(height, width);
  // A square side above kMaxSquareSide is refused before any padded image is allocated.
  if (pad.diag > kMaxSquareSide)
    throw std::invalid_argument("a frame of " + std::to_string(height) + " x " + std::to_string(width) +
                                " is too large to search: its padded square would be " +
                                std::to_string(pad.diag) + " pixels wide (at most " +
                                std::to_string(kMaxSquareSide) + ")");
  return pad;
}

cv::Mat edge_pad_mask(const DiagPad& pad, int height, int width, int grad_rad) {
  // Starts all 255 (ignored) and clears only the inner part of the frame, so the padding and a
  // band 2 * grad_rad wide inside each frame edge stay marked.
  cv::Mat mask(pad.diag, pad.diag, CV_8U, cv::Scalar(255));
  const std::int64_t band = 2 * std::int64_t(grad_rad);
  // Example: pad.top 100, height 480, grad_rad 3 clears rows 106 up to 574 (exclusive); the bounds
  // are computed in 64 bits and then clamped to the square.
  const std::int64_t r0 = pad.top + band, r1 = std::int64_t(pad.top) + height - band;
  const std::int64_t c0 = pad.left + band, c1 = std::int64_t(pad.left) + width - band;
  const int rr0 = clamp_int(r0, 0, pad.diag), rr1 = clamp_int(r1, 0, pad.diag);
  const int cc0 = clamp_int(c0, 0, pad.diag), cc1 = clamp_int(c1, 0, pad.diag);
  // When the bands meet, as for a frame no wider than 4 * grad_rad, nothing is cleared and the
  // whole mask stays 255.
  if (rr1 > rr0 && cc1 > cc0) mask(cv::Rect(cc0, rr0, cc1 - cc0, rr1 - rr0)).setTo(0);
  return mask;
}

PaddedWorkspace pad_workspace(const velcor::RGBD& rgbd, int grad_rad) {
  PaddedWorkspace out;
  if (!rgbd.has_depth()) throw std::invalid_argument("the frame has no depth image");
  // Crops to the workspace bounding box; its left and top are kept so find_grip_candidates can
  // shift grips back into the full frame.
  const velcor::RGBD crop = rgbd.crop();
  const velcor::Box& box = rgbd.workspace().bbox();
  out.crop_left = box.left;
  out.crop_top = box.top;
  out.crop_height = crop.height();
  out.crop_width = crop.width();
  out.pad = turn_pad(crop.height(), crop.width());
  out.rgbd_pad = crop.pad(out.pad.left, out.pad.top, out.pad.right, out.pad.bottom);
  out.pad_mask = edge_pad_mask(out.pad, crop.height(), crop.width(), grad_rad);
  // The turning centre is the middle of the square in pixel-centre coordinates: a side of 801
  // gives (400, 400), a side of 800 gives (399.5, 399.5).
  const double mid = (out.pad.diag - 1) / 2.0;
  out.center = {mid, mid};
  return out;
}

// ---- edges ----------------------------------------------------------------------------

namespace {

// 8-bit mask of the pixels whose gradient samples (p - r, p + r along the
// row, clamped as the gradient clamps them) include a 0.
cv::Mat hole_neighbours(const cv::Mat& depth, int r) {
  // An empty depth gives an empty mask of the same size.
  if (depth.empty()) return cv::Mat(depth.rows, depth.cols, CV_8U, cv::Scalar(0));
  cv::Mat zero = depth == 0, wide;
  // The pad never needs to pass twice the width: beyond the width, every shifted sample already
  // reads the first or last column, just as it would with the full radius.
  const int pad = std::min(r, std::max(depth.cols, 1) * 2);
  cv::copyMakeBorder(zero, wide, 0, 0, pad, pad, cv::BORDER_REPLICATE);
  // before holds the zero flag of column c - pad and after that of column c + pad, both read
  // through the replicated border.
  const cv::Mat before = wide.colRange(0, depth.cols);
  const cv::Mat after = wide.colRange(2 * pad, 2 * pad + depth.cols);
  cv::Mat near;
  // A pixel is marked (255) when either of its two samples is a hole.
  cv::bitwise_or(before, after, near);
  return near;
}

}  // namespace

void edge_masks(const cv::Mat& depth_rot, const cv::Mat& pad_mask_rot, const EdgePairConfig& cfg,
                EdgeMasks& m) {
  if (cfg.grad_rad == 0) {
    // a radius of 0 compares every sample with itself: no change anywhere
    m.grad.create(depth_rot.size(), depth_rot.depth() == CV_64F ? CV_64F : CV_32F);
    m.grad.setTo(0);
  } else {
    m.grad = velcor::ArrayUtils().get_gradient(depth_rot, cfg.grad_rad, 1);
  }
  if (!pad_mask_rot.empty()) {
    // Pixels whose pad-mask value is above mask_ignore_above lose their gradient, so the padding
    // and frame-edge band give no edges; an empty mask skips this step.
    cv::compare(pad_mask_rot, cfg.mask_ignore_above, m.scratch, cv::CMP_GT);
    m.grad.setTo(0, m.scratch);
  }
  // With hole_edges, a jump whose sample touches missing depth (value 0) is dropped, so a hole
  // border is not taken for an edge.
  if (cfg.hole_edges) m.grad.setTo(0, hole_neighbours(depth_rot, cfg.grad_rad));
  // Both comparisons give 255 where true: a gradient of at least depth_grad_thresh is a left edge,
  // one at most its negative a right edge.
  cv::compare(m.grad, cfg.depth_grad_thresh, m.left_edge, cv::CMP_GE);
  cv::compare(m.grad, -cfg.depth_grad_thresh, m.right_edge, cv::CMP_LE);
  const cv::Mat dil = cv::Mat::ones(cfg.dilate_size, cfg.dilate_size, CV_8U);
  // A kernel taller than twice the frame covers every row already: capping
  // it there changes nothing and keeps a silly erode_h from costing memory.
  const int rows_cap = 2 * std::max(depth_rot.rows, 1) + 1;
  const int cols_cap = 2 * std::max(depth_rot.cols, 1) + 1;
  const cv::Mat ero = cv::Mat::ones(std::min(cfg.erode_h, rows_cap),
                                    std::min(cfg.erode_w, cols_cap), CV_8U);
  // Each mask is dilated by a dilate_size square, then eroded by the capped erode_h x erode_w box;
  // scratch is shared by both masks, so each dilate must be followed by its erode before the next
  // dilate.
  cv::dilate(m.left_edge, m.scratch, dil);
  cv::erode(m.scratch, m.left_erode, ero);
  cv::dilate(m.right_edge, m.scratch, dil);
  cv::erode(m.scratch, m.right_erode, ero);
}

EdgeMasks edge_masks(const cv::Mat& depth_rot, const cv::Mat& pad_mask_rot,
                     const EdgePairConfig& cfg) {
  // Allocates fresh masks; search_edge_pairs instead fills one EdgeMasks in place across all
  // angles.
  EdgeMasks m;
  edge_masks(depth_rot, pad_mask_rot, cfg, m);
  return m;
}

std::vector<std::int64_t> common_rows(const cv::Mat& left, const cv::Mat& right) {
  std::vector<std::int64_t> rows;
  const int n = std::min(left.rows, right.rows);
  // A row qualifies only when both masks have a set pixel in it; rows past the shorter mask are
  // never looked at.
  for (int r = 0; r < n; ++r)
    if (cv::countNonZero(left.row(r)) > 0 && cv::countNonZero(right.row(r)) > 0) rows.push_back(r);
  return rows;
}

std::vector<std::int64_t> row_edge_columns(const cv::Mat& mask, int row, const EdgePairConfig& cfg) {
  std::vector<std::int64_t> cols;
  const uchar* p = mask.ptr<uchar>(row);
  // Collects the row's set columns in ascending order before the reduction.
  for (int c = 0; c < mask.cols; ++c)
    if (p[c]) cols.push_back(c);
  const velcor::ArrayUtils au;
  // ConnectedRuns uses reduce_connected_redundancy; any other choice uses sparsing_values; both
  // get column_value.
  if (cfg.column_reduction == ColumnReduction::ConnectedRuns)
    return au.reduce_connected_redundancy(cols, cfg.column_value);
  return au.sparsing_values(cols, cfg.column_value);
}

PatchBox patch_box(std::int64_t y, std::int64_t x_left, std::int64_t x_right, int plate_h,
                   int margin, int height, int width) {
  // The half height is truncated, so the patch is 2r + 1 rows: plate_h 4 and plate_h 5 both give r
  // = 2 and five rows centred on y.
  const std::int64_t r = static_cast<std::int64_t>(0.5 * plate_h);
  PatchBox b;
  b.top = clamp_int(y - r, 0, height);
  // bottom is never above top and right never left of left, so a box beyond the frame becomes
  // empty rather than inverted.
  b.bottom = clamp_int(y + r + 1, b.top, height);
  // Columns run from x_left - margin + 1 to x_right + margin (exclusive), i.e. x_right - x_left +
  // 2 * margin - 1 wide; y 10, x 20 and 50, plate_h 6, margin 4 give rows [7, 14) and columns [17,
  // 54).
  b.left = clamp_int(x_left - margin + 1, 0, width);
  b.right = clamp_int(x_right + margin, b.left, width);
  // When x_right >= x_left the unclamped box is always at least 2 * margin - 1 wide, so only
  // clamping at the frame can make it unusable.
  b.usable = b.bottom > b.top && b.right > b.left &&
             std::int64_t(b.right - b.left) >= 2 * std::int64_t(margin) - 1;
  // clamped records from the unclamped 64-bit bounds whether any side was cut by the frame.
  b.clamped = y - r < 0 || y + r + 1 > height || x_left - margin + 1 < 0 || x_right + margin > width;
  return b;
}

// ---- search ---------------------------------------------------------------------------

namespace {

// Turns the depth image and the pad mask by one angle. A 16-bit depth and
// the mask travel together as one 32-bit image (depth in the low half, mask
// above it), so the turn's sampling is done once for both; any other depth
// type is turned by itself. Either way the results equal rotate_mask of each.
class DepthMaskTurn {
 public:
  DepthMaskTurn(const cv::Mat& depth, const cv::Mat& mask) : depth_(depth), mask_(mask) {
    // Only 16-bit depth is packed; for any other type packed_ stays empty and operator() turns the
    // two images separately.
    if (depth.type() != CV_16U) return;
    packed_.create(depth.rows, depth.cols, CV_32S);
    for (int r = 0; r < depth.rows; ++r) {
      const uint16_t* d = depth.ptr<uint16_t>(r);
      const uchar* k = mask.ptr<uchar>(r);
      uint32_t* o = packed_.ptr<uint32_t>(r);
      // Depth fills bits 0 to 15 and the mask bits 16 to 23; the top byte stays 0, so the CV_32S
      // image never holds a negative value. The mask must be 8-bit and of the depth's size, as
      // search_edge_pairs checks.
      for (int c = 0; c < depth.cols; ++c) o[c] = uint32_t(d[c]) | (uint32_t(k[c]) << 16);
    }
  }
  void operator()(double angle, cv::Mat& depth_rot, cv::Mat& mask_rot) {
    if (packed_.empty()) {
      rotate_mask(depth_, angle, depth_rot);
      rotate_mask(mask_, angle, mask_rot);
      return;
    }
    // One turn of the packed image, then each pixel is split back into its depth and mask parts.
    rotate_mask(packed_, angle, turned_);
    depth_rot.create(turned_.rows, turned_.cols, CV_16U);
    mask_rot.create(turned_.rows, turned_.cols, CV_8U);
    for (int r = 0; r < turned_.rows; ++r) {
      const uint32_t* t = turned_.ptr<uint32_t>(r);
      uint16_t* d = depth_rot.ptr<uint16_t>(r);
      uchar* k = mask_rot.ptr<uchar>(r);
      for (int c = 0; c < turned_.cols; ++c) {
        d[c] = static_cast<uint16_t>(t[c] & 0xFFFFu);
        k[c] = static_cast<uchar>(t[c] >> 16);
      }
    }
  }

 private:
  cv::Mat depth_, mask_, packed_, turned_;
};

}  // namespace

bool search_edge_pairs(const EdgePairConfig& cfg, const velcor::RGBD& rgbd_pad,
                       const cv::Mat& pad_mask, const std::vector<double>& angles,
                       const SearchFrame& frame, EdgePairVisitor& visitor) {
  if (!rgbd_pad.has_depth()) throw std::invalid_argument("the padded frame has no depth image");
  // The mask is read pixel for pixel alongside the depth, so its size and 8-bit type are checked
  // first.
  if (pad_mask.size() != rgbd_pad.depth().size() || pad_mask.type() != CV_8U)
    throw std::invalid_argument("the pad mask must be 8-bit and of the padded frame's size");
  if (rgbd_pad.depth().empty()) {  // no pixel, no edge: every angle is an empty one
    // Under EndSearch the first empty angle stops the search, and false tells the caller it ended
    // early; otherwise every angle is reported skipped and true is returned.
    for (double a : angles) {
      visitor.angle_skipped(a);
      if (cfg.empty_angle == EmptyAngle::EndSearch) return false;
    }
    return true;
  }
  // Packs depth and mask once; every angle turns from that same pair.
  DepthMaskTurn turn(rgbd_pad.depth(), pad_mask);
  cv::Mat depth_rot, mask_rot;
  // One EdgeMasks is reused for all angles through the edge_masks overload that fills it in place.
  EdgeMasks masks;
  for (size_t ai = 0; ai < angles.size(); ++ai) {
    const double a = angles[ai];
    turn(a, depth_rot, mask_rot);
    edge_masks(depth_rot, mask_rot, cfg, masks);
    // The maxima are a quick test: with no left or no right edge anywhere, the per-row scan in
    // common_rows is skipped.
    double lmax = 0, rmax = 0;
    cv::minMaxLoc(masks.left_erode, nullptr, &lmax);
    cv::minMaxLoc(masks.right_erode, nullptr, &rmax);
    std::vector<std::int64_t> rows;
    if (lmax > 0 && rmax > 0) rows = common_rows(masks.left_erode, masks.right_erode);
    if (rows.empty()) {
      visitor.angle_skipped(a);
      if (cfg.empty_angle == EmptyAngle::EndSearch) return false;
      continue;
    }
    // The shared rows are thinned by dy before any pairing.
    rows = velcor::ArrayUtils().sparsing_values(rows, cfg.dy);

    // The whole colour image is turned only for a visitor that draws; a
    // patch turns just its own window.
    velcor::RGBD rot;
    if (visitor.wants_colour()) {
      cv::Mat rgb;
      if (rgbd_pad.has_rgb()) rgb = rotate_mask(rgbd_pad.rgb(), a);
      rot = velcor::RGBD(rgb, depth_rot, rgbd_pad.depth_min(), rgbd_pad.depth_max());
    }
    // cut turns only the patch window of the colour image and clones the depth window, so the
    // candidate owns its pixels after depth_rot is refilled for the next angle.
    auto cut = [&](const PatchBox& b) {
      const cv::Rect r(b.left, b.top, b.right - b.left, b.bottom - b.top);
      cv::Mat rgb;
      if (rgbd_pad.has_rgb()) rotate_mask_window(rgbd_pad.rgb(), a, r, rgb);
      return velcor::RGBD(rgb, depth_rot(r).clone(), rgbd_pad.depth_min(), rgbd_pad.depth_max());
    };
    // view points to this iteration's locals, including rot, which stays default-made when no
    // visitor wants colour.
    AngleView view{a, &rot, &masks, &rows};

    // The right columns of a left column lie within the plate opening after
    // it (x_rights is ascending): only those are visited, in order.
    const std::int64_t span = depth_rot.cols;
    // gap_lo is never below 0, so a right column never lies left of its left column; bounds beyond
    // span + 1 change nothing because every column is below span, and the clamp keeps xl + gap in
    // range. Example: xl 100, widths 20 and 80 give right columns in [120, 180].
    const std::int64_t gap_lo = std::clamp<std::int64_t>(cfg.grip_w_min, 0, span + 1);
    const std::int64_t gap_hi = std::clamp<std::int64_t>(cfg.grip_w_max, -1, span + 1);
    for (std::int64_t y : rows) {
      const auto x_lefts = row_edge_columns(masks.left_erode, static_cast<int>(y), cfg);
      const auto x_rights = row_edge_columns(masks.right_erode, static_cast<int>(y), cfg);
      for (std::int64_t xl : x_lefts) {
        // An empty width range ends this row's pairing at once; row_done still follows.
        if (gap_hi < gap_lo) break;
        // The binary searches rely on x_rights being ascending.
        const auto first = std::lower_bound(x_rights.begin(), x_rights.end(), xl + gap_lo);
        const auto last = std::upper_bound(first, x_rights.end(), xl + gap_hi);
        for (auto it = first; it != last; ++it) {
          const std::int64_t xr = *it;
          for (int h : cfg.plate_heights) {
            for (int m : cfg.margins) {
              const PatchBox box = patch_box(y, xl, xr, h, m, depth_rot.rows, depth_rot.cols);
              // whole_patches also refuses boxes cut by the frame edge.
              if (!box.usable || (cfg.whole_patches && box.clamped)) continue;
              // The visitor may refuse a pair from its position alone, before any patch is cut or
              // colour turned.
              if (!visitor.wants({a, static_cast<int>(ai), y, xl, xr, h, m, box, &depth_rot})) continue;
              EdgePairCandidate c;
              c.patch = cut(box);
              // Under the hole rule a patch whose invalid-depth rate exceeds invalid_depth_thresh
              // is dropped, although the visitor already accepted it in wants.
              if (cfg.hole_rule && c.patch.invalid_depth_rate() > cfg.invalid_depth_thresh) continue;
              // The network input: the patch resized to input_rows x input_cols with the chosen
              // channels.
              if (cfg.make_arrays)
                c.array = c.patch.resize(cfg.input_rows, cfg.input_cols)
                              .array(cfg.get_rgb, cfg.get_depth, cfg.depth2norm);
              c.angle = a;
              c.angle_index = static_cast<int>(ai);
              c.row = y;
              c.x_left = xl;
              c.x_right = xr;
              c.plate_h = h;
              c.margin = m;
              c.box = box;
              c.center_turned = {(double(xl) + double(xr)) / 2.0, double(y)};
              // The pair's midpoint in the turned square goes through rotateXY with angle a about
              // frame.center; removing the pad offsets then gives a position in the cropped frame.
              const PointXY back = rotateXY(c.center_turned.x, c.center_turned.y, a, frame.center);
              c.center = {back.x - frame.pad_x, back.y - frame.pad_y};
              visitor.candidate(c);
            }
          }
        }
      }
      // row_done comes for every paired row, also for one where no candidate passed.
      visitor.row_done(view, y, x_lefts, x_rights);
    }
    // angle_done comes only for angles that had shared rows.
    visitor.angle_done(view);
  }
  // True when every angle was searched without an early end.
  return true;
}

namespace {

// A centre coordinate truncated toward zero. A centre that is not a finite
// number within 64 bits (a caller's absurd turning centre or pad offset)
// raises as the host's int() would, instead of wrapping to garbage.
std::int64_t truncate_pixel(double v) {
  if (std::isnan(v)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(v)) throw std::overflow_error("cannot convert float infinity to integer");
  // 9.2e18 lies just below the int64 limit (about 9.22e18), so the cast cannot overflow.
  if (!(std::fabs(v) < 9.2e18)) throw std::overflow_error("grip centre is too large for a pixel position");
  // Truncation goes toward zero: -3.7 gives -3 and 3.7 gives 3.
  return static_cast<std::int64_t>(v);
}

class GripCollector : public EdgePairVisitor {
 public:
  explicit GripCollector(const EdgePairConfig& cfg) : cfg_(cfg) {}
  void candidate(const EdgePairCandidate& c) override {
    // Centres become whole pixels; the angle is truncated to an integer only when the angle list
    // was integral.
    const PointN centre{Num::integer(truncate_pixel(c.center.x)),
                        Num::integer(truncate_pixel(c.center.y))};
    const Num angle = cfg_.integral_angles ? Num::integer(static_cast<std::int64_t>(c.angle))
                                           : Num::real(c.angle);
    std::optional<ImageList> arrays;
    // Arrays are attached only when the search built them.
    if (cfg_.make_arrays) arrays = ImageList{Image(c.array)};
    GripPtr g = Grip::from_patch(centre, angle, Image(c.patch.depth()),
                                 c.patch.has_rgb() ? Image(c.patch.rgb()) : Image(),
                                 Num::integer(c.margin), std::move(arrays), cfg_.grip_w_max_value,
                                 cfg_.grip_deep_max);
    // With deep_filter, a grip whose depth is not above grip_deep_min, NaN included, is dropped
    // after being built.
    if (cfg_.deep_filter && !(g->get_grip_deep().v > cfg_.grip_deep_min)) return;
    grips.push_back(std::move(g));
  }
  void angle_skipped(double) override { ++skipped; }
  std::vector<GripPtr> grips;
  int skipped = 0;

 private:
  // Held by reference, so the config must outlive the collector.
  const EdgePairConfig& cfg_;
};

// Hands every event to the collector and then to an observer.
class Tee : public EdgePairVisitor {
 public:
  Tee(EdgePairVisitor& a, EdgePairVisitor& b) : a_(a), b_(b) {}
  void candidate(const EdgePairCandidate& c) override {
    a_.candidate(c);
    b_.candidate(c);
  }
  void row_done(const AngleView& v, std::int64_t y, const std::vector<std::int64_t>& l,
                const std::vector<std::int64_t>& r) override {
    a_.row_done(v, y, l, r);
    b_.row_done(v, y, l, r);
  }
  void angle_done(const AngleView& v) override {
    a_.angle_done(v);
    b_.angle_done(v);
  }
  void angle_skipped(double angle) override {
    a_.angle_skipped(angle);
    b_.angle_skipped(angle);
  }
  bool wants(const PairView& p) override {
    // Both visitors are asked without short-circuiting, so each sees every pair; the pair goes on
    // only when both want it.
    const bool a = a_.wants(p);
    const bool b = b_.wants(p);
    return a && b;
  }
  // The whole colour image is turned when either visitor draws.
  bool wants_colour() const override { return a_.wants_colour() || b_.wants_colour(); }

 private:
  EdgePairVisitor& a_;
  EdgePairVisitor& b_;
};

}  // namespace

EdgePairGrips find_grip_pts(const EdgePairConfig& cfg, const velcor::RGBD& rgbd_pad,
                            const cv::Mat& pad_mask, const std::vector<double>& angles,
                            const SearchFrame& frame, EdgePairVisitor* observer) {
  GripCollector collect(cfg);
  EdgePairGrips out;
  // With an observer, every event reaches the collector first and then the observer.
  if (observer) {
    Tee both(collect, *observer);
    out.ended_early = !search_edge_pairs(cfg, rgbd_pad, pad_mask, angles, frame, both);
  } else {
    out.ended_early = !search_edge_pairs(cfg, rgbd_pad, pad_mask, angles, frame, collect);
  }
  out.grips = std::move(collect.grips);
  out.skipped_angles = collect.skipped;
  return out;
}

EdgePairGrips find_grip_pts_parts(const EdgePairConfig& cfg, const velcor::RGBD& rgbd_pad,
                                  const cv::Mat& pad_mask, const std::vector<double>& angles,
                                  const SearchFrame& frame, int n_parts) {
  // Each part runs its own full search over its share of the angles, without an observer.
  const auto parts = pool::split_list(angles, n_parts);
  const auto shared_pad = pool::put(rgbd_pad);
  const auto shared_mask = pool::put(pad_mask);
  const auto shared_cfg = pool::put(cfg);
  std::vector<EdgePairGrips> found = pool::map_parts<EdgePairGrips>(
      static_cast<int>(parts.size()), [&parts, shared_pad, shared_mask, shared_cfg, frame](int i) {
        return find_grip_pts(*shared_cfg, *shared_pad, *shared_mask,
                             parts[static_cast<size_t>(i)], frame);
      });
  EdgePairGrips out;
  // Results are merged in part order; ended_early is set when any part ended early (under
  // EndSearch each part stops on its own), and skipped counts add up.
  for (auto& part : found) {
    out.grips.insert(out.grips.end(), std::make_move_iterator(part.grips.begin()),
                     std::make_move_iterator(part.grips.end()));
    out.ended_early = out.ended_early || part.ended_early;
    out.skipped_angles += part.skipped_angles;
  }
  return out;
}

std::vector<GripPtr> find_grip_candidates(const velcor::RGBD& rgbd, const EdgePairConfig& cfg,
                                          const AngleList& angles, int workers,
                                          EdgePairVisitor* observer) {
  const PaddedWorkspace pw = pad_workspace(rgbd, cfg.grad_rad);
  // A copy, so integral_angles can follow the angle list without changing the caller's config.
  EdgePairConfig c = cfg;
  c.integral_angles = angles.integral;
  const SearchFrame frame{double(pw.pad.left), double(pw.pad.top), pw.center};
  // With workers > 0 the search runs in parts and the observer is not used.
  EdgePairGrips found =
      workers > 0 ? find_grip_pts_parts(c, pw.rgbd_pad, pw.pad_mask, angles.values, frame, workers)
                  : find_grip_pts(c, pw.rgbd_pad, pw.pad_mask, angles.values, frame, observer);
  std::vector<GripPtr> out;
  for (GripPtr& g : found.grips) {
    // Grips come in cropped coordinates; the crop offsets move them into the full frame.
    g->shift(Num::integer(pw.crop_left), Num::integer(pw.crop_top));
    const PlatePoints& p = *g->pts;
    const std::vector<bool> inside = rgbd.workspace().contain_points(
        {cv::Point2d(p.p1.x.v, p.p1.y.v), cv::Point2d(p.p2.x.v, p.p2.y.v)});
    // A grip is kept only when both of its plate points lie inside the workspace.
    if (inside[0] && inside[1]) out.push_back(std::move(g));
  }
  return out;
}

}  // namespace zorvex::search
