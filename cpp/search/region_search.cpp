#include "search/region_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <opencv2/imgproc.hpp>

#include "core/image_io.h"
#include "core/pyformat.h"

namespace zorvex::search {

// ---- size gate ------------------------------------------------------------------

std::int64_t count_region_pixels(const cv::Mat& mask, PixelTest test) {
  if (mask.empty()) return 0;
  CV_Assert(mask.depth() == CV_8U && mask.channels() == 1);
  std::int64_t n = 0;
  for (int r = 0; r < mask.rows; ++r) {
    const uint8_t* p = mask.ptr<uint8_t>(r);
    if (test == PixelTest::Equal255) {
      for (int c = 0; c < mask.cols; ++c) n += p[c] == 255;
    } else {
      for (int c = 0; c < mask.cols; ++c) n += p[c] != 0;
    }
  }
  return n;
}

bool outside_size_range(std::int64_t n, const Lazy<std::int64_t>& min_size,
                        const Lazy<std::int64_t>& max_size) {
  if (n < min_size()) return true;
  return max_size() < n;
}

// ---- step images -------------------------------------------------------------------

FolderSteps::FolderSteps(Lazy<bool> show, Lazy<std::string> folder, std::string prefix,
                         Lazy<std::int64_t> marker_size, Lazy<std::int64_t> marker_thick)
    : show_(std::move(show)),
      folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      marker_size_(std::move(marker_size)),
      marker_thick_(std::move(marker_thick)) {}

void FolderSteps::write(const std::string& name, const cv::Mat& image) const {
  write_image(join_path(folder_(), prefix_ + name), image);
}

int FolderSteps::marker_size() const { return static_cast<int>(marker_size_()); }
int FolderSteps::marker_thick() const { return static_cast<int>(marker_thick_()); }

std::string angle_name(double theta, const char* suffix) {
  return format_fixed(theta, 2) + suffix;
}

// ---- the padded square ----------------------------------------------------------------

Point PaddedRegion::to_square(double row, double col, double theta) const {
  const auto p = rotate2D({row, col}, theta, {pivot, pivot});
  return {p[0], p[1]};
}

Point PaddedRegion::to_region(double row, double col, double theta) const {
  const Point p = to_square(row, col, theta);
  return {p.row - pad.top, p.col - pad.left};
}

PointD PaddedRegion::to_square_exact(double row, double col, double theta) const {
  const auto p = rotate2D_exact({row, col}, theta, {pivot, pivot});
  return {p[0], p[1]};
}

namespace {

// The reach of a window of `size` pixels anchored at size / 2 (the OpenCV
// default), cut to what a picture of `n` pixels along that axis can see: a
// window row or column past the picture's far side is outside for every
// output pixel, so dropping it changes no result (outside pixels never count
// in OpenCV's morphology), and the kernel stays at most 2 n - 1 long.
struct Reach {
  int before = 0;  // pixels before the anchor (the anchor's index)
  int after = 0;   // pixels after it
  int size() const { return before + after + 1; }
};

Reach cut_reach(std::int64_t size, int n) {
  const std::int64_t before = size / 2, after = size - 1 - before;
  const std::int64_t most = std::max(n, 1) - 1;
  return {static_cast<int>(std::min(before, most)), static_cast<int>(std::min(after, most))};
}

}  // namespace

cv::Mat close_region(const cv::Mat& mask, std::int64_t close_size) {
  CV_Assert(!mask.empty() && mask.type() == CV_8UC1);
  if (close_size < 1) throw std::invalid_argument("close_size must be at least 1");
  const Reach rows = cut_reach(close_size, mask.rows), cols = cut_reach(close_size, mask.cols);
  cv::Mat closed;
  if (rows.before == mask.rows - 1 && rows.after == mask.rows - 1 && cols.before == mask.cols - 1 &&
      cols.after == mask.cols - 1) {
    // Every window covers the whole mask: the dilation is the mask's largest
    // value everywhere, and so is the erosion of that.
    double top = 0;
    cv::minMaxLoc(mask, nullptr, &top);
    return cv::Mat(mask.size(), mask.type(), cv::Scalar::all(top));
  }
  // A rectangle of ones acts as a row of ones and then a column of ones (the
  // picture's border takes no part either way), without a kernel of
  // rows x columns bytes.
  const cv::Mat row = cv::Mat::ones(1, cols.size(), CV_8U), col = cv::Mat::ones(rows.size(), 1, CV_8U);
  const cv::Point row_anchor(cols.before, 0), col_anchor(0, rows.before);
  cv::dilate(mask, closed, row, row_anchor);
  cv::dilate(closed, closed, col, col_anchor);
  cv::erode(closed, closed, row, row_anchor);
  cv::erode(closed, closed, col, col_anchor);
  return closed;
}

void erode_plate(const cv::Mat& bound, std::int64_t grip_h, cv::Mat& out) {
  if (grip_h < 1) throw std::invalid_argument("grip_h must be at least 1");
  const Reach rows = cut_reach(grip_h, bound.rows);
  const cv::Mat kernel = cv::Mat::ones(rows.size(), 2, CV_8U);
  cv::erode(bound, out, kernel, cv::Point(1, rows.before));
}

PaddedRegion prepare_region(const cv::Mat& mask, int close_size, const StepImages* steps) {
  CV_Assert(!mask.empty() && mask.type() == CV_8UC1);
  const DiagPad pad = get_diag_pad_params(mask.rows, mask.cols);
  if (pad.diag > kMaxSquareSide)
    throw std::invalid_argument("a mask of " + std::to_string(mask.rows) + " x " + std::to_string(mask.cols) +
                                " is too large to search: its padded square would be " +
                                std::to_string(pad.diag) + " pixels wide (at most " +
                                std::to_string(kMaxSquareSide) + ")");
  const cv::Mat closed = close_region(mask, close_size);
  if (steps && steps->on()) steps->write("org_mask.png", closed);
  PaddedRegion out;
  out.square = pad_to_diag(closed, &out.pad);
  out.pivot = static_cast<double>(out.pad.diag / 2);
  return out;
}

// ---- the sweep --------------------------------------------------------------------------

namespace {

// Rows of `bound` holding two or more set pixels, ascending.
void boundary_rows(const cv::Mat& bound, std::vector<int>& rows) {
  rows.clear();
  for (int r = 0; r < bound.rows; ++r) {
    const uint8_t* p = bound.ptr<uint8_t>(r);
    int n = 0;
    for (int c = 0; c < bound.cols; ++c) n += p[c] != 0;
    if (n > 1) rows.push_back(r);
  }
}

// Thins ascending rows spanning more than dy to the truncated median of each
// dy-row stripe [ymin + k dy, ymin + (k + 1) dy), the last stripe reaching ymax.
void thin_rows(const std::vector<int>& rows, std::int64_t dy, std::vector<int>& out) {
  out.clear();
  const int ymin = rows.front(), ymax = rows.back();
  if (static_cast<std::int64_t>(ymax) - ymin <= dy) {
    out = rows;
    return;
  }
  std::vector<std::int64_t> strides;
  for (std::int64_t s = ymin; s < ymax; s += dy) strides.push_back(s);
  strides.push_back(static_cast<std::int64_t>(ymax) + 1);
  size_t i = 0;
  for (size_t j = 0; j + 1 < strides.size(); ++j) {
    while (i < rows.size() && rows[i] < strides[j]) ++i;
    size_t e = i;
    while (e < rows.size() && rows[e] < strides[j + 1]) ++e;
    const size_t n = e - i;
    if (n > 0) {
      const double median = (n % 2 == 1) ? static_cast<double>(rows[i + n / 2])
                                         : (static_cast<double>(rows[i + n / 2 - 1]) +
                                            static_cast<double>(rows[i + n / 2])) / 2.0;
      out.push_back(static_cast<int>(median));
    }
    i = e;
  }
}

// The slot table. Slots are made as they are first filled: a gap always goes
// to the first slot holding the largest cost, and every slot not yet filled
// holds the ceiling cost, so the filled slots are always the first ones and
// the table holds only those (a table of a billion slots costs nothing until
// the sweep fills them). The costs are kept ordered as well, so that finding
// the largest does not walk the table.
class SlotTable {
 public:
  explicit SlotTable(std::int64_t npose) : npose_(npose) {}

  // The slot a gap of `cost` would replace, or -1 when the cost is above the
  // largest slot cost.
  std::int64_t target(double cost) const {
    const bool room = static_cast<std::int64_t>(filled_.size()) < npose_;
    if (!by_cost_.empty()) {
      const Key& worst = *by_cost_.begin();
      // A slot not yet made holds the ceiling; the first slot holding the largest
      // cost is a made one only when that one holds the ceiling too.
      if (!room || worst.first >= kCeiling) return cost > worst.first ? -1 : worst.second;
    }
    return cost > kCeiling ? -1 : static_cast<std::int64_t>(filled_.size());
  }

  void put(std::int64_t index, const Slot& slot) {
    const size_t i = static_cast<size_t>(index);
    if (i == filled_.size()) {
      filled_.push_back(slot);
    } else {
      by_cost_.erase({filled_[i].cost, index});
      filled_[i] = slot;
    }
    by_cost_.insert({slot.cost, index});
  }

  // The table as the sweep hands it out: the filled slots, then empty ones up
  // to `size` slots in all (never fewer than the filled ones).
  std::vector<Slot> take(std::int64_t size) {
    std::vector<Slot> out = std::move(filled_);
    if (size > static_cast<std::int64_t>(out.size())) out.resize(static_cast<size_t>(size));
    return out;
  }

 private:
  static constexpr double kCeiling = 10000.0;
  using Key = std::pair<double, std::int64_t>;  // cost, slot index
  struct Worst {  // largest cost first, then the lower index
    bool operator()(const Key& a, const Key& b) const {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    }
  };
  std::int64_t npose_;
  std::vector<Slot> filled_;
  std::set<Key, Worst> by_cost_;
};

// True when every pixel of `row` in columns [a + 1, b - 1) is set.
bool all_foreground(const uint8_t* row, int a, int b) {
  for (int c = a + 1; c < b - 1; ++c)
    if (row[c] == 0) return false;
  return true;
}

// The part of the square turned by `theta` about `pivot` whose pixels sample
// the unturned box `obj`, grown by `margin_rows` rows and 4 columns on every
// side and cut to `whole`. Outside it the turned region, its outline band and
// the plate-window erosion of the band are all 0.
cv::Rect turned_window(const cv::Rect& obj, double theta, double pivot, std::int64_t margin_rows,
                       const cv::Rect& whole) {
  if (obj.empty()) return cv::Rect();
  const double c = cosdg(theta), s = sindg(theta);
  double r_lo = 1e300, r_hi = -1e300, c_lo = 1e300, c_hi = -1e300;
  for (double r : {obj.y - 1.0, obj.y + obj.height + 0.0})
    for (double k : {obj.x - 1.0, obj.x + obj.width + 0.0}) {
      // output position of source (r, k): the inverse of the mask rotation's sampling
      const double dr = r - pivot, dk = k - pivot;
      const double orow = c * dr - s * dk + pivot, ocol = s * dr + c * dk + pivot;
      r_lo = std::min(r_lo, orow);
      r_hi = std::max(r_hi, orow);
      c_lo = std::min(c_lo, ocol);
      c_hi = std::max(c_hi, ocol);
    }
  const double mr = static_cast<double>(std::min<std::int64_t>(margin_rows, whole.height)) + 4.0;
  const double top = std::max<double>(whole.y, std::floor(r_lo) - mr);
  const double bottom = std::min<double>(whole.y + whole.height, std::ceil(r_hi) + mr + 1.0);
  const double left = std::max<double>(whole.x, std::floor(c_lo) - 4.0);
  const double right = std::min<double>(whole.x + whole.width, std::ceil(c_hi) + 5.0);
  if (top >= bottom || left >= right) return cv::Rect();
  return cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                  static_cast<int>(bottom - top));
}

}  // namespace

std::vector<Slot> sweep(const PaddedRegion& region, const SweepSettings& s,
                        const StepImages* steps) {
  const AngleList& thetas = s.thetas();
  const std::int64_t npose = s.npose();
  if (npose < 1) throw std::invalid_argument("npose must be at least 1");
  SlotTable slots(npose);
  std::int64_t pairs = 0;  // neighbouring outline pixels visited: no more slots can be filled

  const cv::Mat k3 = cv::Mat::ones(3, 3, CV_8U);
  cv::Mat mask, bound, eroded, mask_color;
  std::vector<int> rows, searched, xx;
  const cv::Scalar green(0, 255, 0);

  const cv::Rect whole(0, 0, region.square.cols, region.square.rows);
  cv::Rect obj;  // the region's box in the unturned square (object_window only)
  if (s.object_window) {
    cv::Mat nz;
    cv::findNonZero(region.square, nz);
    if (!nz.empty()) obj = cv::boundingRect(nz);
  }

  for (double theta : thetas.values) {
    const bool show = steps && steps->on();
    // The part of the turned square worked on: (win.y, win.x) is its origin.
    cv::Rect win = whole;
    std::int64_t grip_h = 0;
    const bool windowed = s.object_window && !show;
    if (windowed) {
      grip_h = s.grip_h();
      if (grip_h < 1) throw std::invalid_argument("grip_h must be at least 1");
      win = turned_window(obj, theta, region.pivot, grip_h, whole);
      if (win.empty()) continue;  // an empty region has no outline at any angle
    }
    if (win == whole) rotate_mask(region.square, theta, mask);
    else rotate_mask_window(region.square, theta, win, mask);
    if (show) cv::cvtColor(mask, mask_color, cv::COLOR_GRAY2BGR);
    // Outline band: dilation minus erosion with a 3x3 square (never negative).
    cv::morphologyEx(mask, bound, cv::MORPH_GRADIENT, k3);
    if (show) steps->write(angle_name(theta, "_bound.png"), bound);
    // Plate window: grip_h rows by two columns, anchored at (grip_h / 2, 1).
    if (!windowed) grip_h = s.grip_h();
    erode_plate(bound, grip_h, eroded);
    if (show) steps->write(angle_name(theta, "_bound_erode.png"), eroded);

    boundary_rows(eroded, rows);
    for (int& r : rows) r += win.y;
    if (rows.empty()) {
      if (show && s.color_image_without_rows)
        steps->write(angle_name(theta, "_mask_color.png"), mask_color);
      continue;
    }
    if (s.dy) {
      const std::int64_t dy = (*s.dy)();
      if (dy < 1) throw std::invalid_argument("dy must be at least 1");
      thin_rows(rows, dy, searched);
    } else {
      searched.swap(rows);
    }

    for (int y : searched) {
      const uint8_t* brow = eroded.ptr<uint8_t>(y - win.y);
      xx.clear();
      for (int c = 0; c < eroded.cols; ++c)
        if (brow[c] & 1) xx.push_back(c + win.x);
      if (xx.size() < 2) continue;
      const uint8_t* mrow = mask.ptr<uint8_t>(y - win.y);  // column c is mrow[c - win.x]
      pairs += static_cast<std::int64_t>(xx.size()) - 1;
      for (size_t ii = 0; ii + 1 < xx.size(); ++ii) {
        const int a = xx[ii], b = xx[ii + 1];
        const std::int64_t dd = b - a;
        if (static_cast<double>(dd) < s.grip_w_min()) continue;
        if (s.grip_w_max() < static_cast<double>(dd)) continue;
        if (!all_foreground(mrow, a - win.x, b - win.x)) continue;
        if (steps && steps->on()) {
          for (int col : {a, b}) {
            const int size = steps->marker_size();  // size before thickness
            const int thick = steps->marker_thick();
            cv::drawMarker(mask_color, cv::Point(col, y), green, cv::MARKER_TILTED_CROSS, size, thick);
          }
        }
        double cost = static_cast<double>(dd);
        if (s.center_prior()) {
          const double sigma = s.grip_d_sigma();
          if (sigma == 0.0 || std::isnan(sigma))
            throw std::invalid_argument("grip_d_sigma must be a non-zero number");
          const double x = (a + b) / 2.0;
          const double dr = y - region.pivot, dc = x - region.pivot;
          const double d_center = std::sqrt(dr * dr + dc * dc);
          // A negative scale makes the factor grow with the distance; past
          // the double range it is an error, not a free gap.
          const double factor = std::exp(-d_center / sigma);
          if (std::isinf(factor)) throw std::overflow_error("math range error");
          cost = cost / factor;
        }
        // Admission against the largest slot cost; the first slot holding it is replaced.
        const std::int64_t worst = slots.target(cost);
        if (worst < 0) continue;
        if (s.veto && s.veto(Gap{theta, y, a, b, cost})) continue;
        const std::int64_t m = s.grip_w_margin();
        Slot slot;
        slot.cost = cost;
        slot.filled = true;
        slot.theta = theta;
        slot.row = y;
        slot.gap_left = a;
        slot.gap_right = b;
        slot.plate_left = static_cast<int>(a - m + 1);
        slot.plate_right = static_cast<int>(b + m - 1);
        slots.put(worst, slot);
      }
    }
    if (show) steps->write(angle_name(theta, "_mask_color.png"), mask_color);
  }
  return slots.take(std::min(npose, std::max<std::int64_t>(pairs, 1)));
}

// ---- the depth collision test -----------------------------------------------------------

bool sample_depth(const cv::Mat& depth, int row, int col, double* value) {
  if (row < 0 || col < 0 || row >= depth.rows || col >= depth.cols || depth.empty()) return false;
  const int cn = depth.channels();
  switch (depth.depth()) {
    case CV_8U: *value = depth.ptr<uint8_t>(row)[col * cn]; break;
    case CV_8S: *value = depth.ptr<int8_t>(row)[col * cn]; break;
    case CV_16U: *value = depth.ptr<uint16_t>(row)[col * cn]; break;
    case CV_16S: *value = depth.ptr<int16_t>(row)[col * cn]; break;
    case CV_32S: *value = depth.ptr<int32_t>(row)[col * cn]; break;
    case CV_32F: *value = depth.ptr<float>(row)[col * cn]; break;
    case CV_64F: *value = depth.ptr<double>(row)[col * cn]; break;
    default: return false;
  }
  return true;
}

bool DepthCollision::operator()(const Gap& gap) const {
  if (!enabled()) return false;
  const std::int64_t m = grip_w_margin();
  std::int64_t c1 = gap.left, c2 = gap.right;
  if (samples == Samples::PlatePoints) {
    c1 = gap.left - m + 1;
    c2 = gap.right + m - 1;
  }
  const Point s1 = region->to_square(gap.row, static_cast<double>(c1), gap.theta);
  const Point s2 = region->to_square(gap.row, static_cast<double>(c2), gap.theta);
  const std::int64_t p1r = s1.row + m - 1 - region->pad.top, p1c = s1.col + m - 1 - region->pad.left;
  const std::int64_t p2r = s2.row + m - 1 - region->pad.top, p2c = s2.col + m - 1 - region->pad.left;
  const auto half = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<double>(a + b) / 2.0);
  };
  const std::int64_t pr = half(p1r, p2r), pc = half(p1c, p2c);
  const auto in_int = [](std::int64_t v) {
    return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
  };
  double d1, d2, dm;
  for (std::int64_t v : {p1r, p1c, p2r, p2c, pr, pc})
    if (!in_int(v)) return true;
  if (!sample_depth(depth, static_cast<int>(p1r), static_cast<int>(p1c), &d1)) return true;
  if (!sample_depth(depth, static_cast<int>(p2r), static_cast<int>(p2c), &d2)) return true;
  if (!sample_depth(depth, static_cast<int>(pr), static_cast<int>(pc), &dm)) return true;
  const double middle = dm + grip_deep();
  const double nearer_end = d2 < d1 ? d2 : d1;
  return middle > nearer_end;
}

// ---- results ----------------------------------------------------------------------------------

std::vector<MappedGrip> map_grips(const PaddedRegion& region, const std::vector<Slot>& slots,
                                  const Lazy<std::int64_t>& grip_h, const OutputMapping& mapping) {
  std::vector<MappedGrip> out;
  for (const Slot& slot : slots) {
    if (!slot.filled) continue;
    const double theta = slot.theta;
    // Turned back, padding off, then the box origin and the crop offset.
    const auto place = [&](double row, double col) {
      PointD q;
      if (mapping.turn == OutputMapping::Turn::Exact) {
        q = region.to_square_exact(row, col, theta);
      } else {
        const Point w = region.to_square(row, col, theta);
        q = {static_cast<double>(w.row), static_cast<double>(w.col)};
      }
      q.row = q.row - region.pad.top + mapping.box_org.row + mapping.crop.row;
      q.col = q.col - region.pad.left + mapping.box_org.col + mapping.crop.col;
      return q;
    };
    MappedGrip g;
    g.cost = slot.cost;
    g.theta = theta;
    const int y = slot.row, x1 = slot.plate_left, x2 = slot.plate_right;
    const int rr = static_cast<int>(static_cast<double>(grip_h()) / 2.0);
    const int y1 = y - rr, y2 = y + rr;
    const int corners[4][2] = {{y1, x1}, {y2, x1}, {y2, x2}, {y1, x2}};
    for (int k = 0; k < 4; ++k) g.rect[k] = place(corners[k][0], corners[k][1]);
    g.plates[0] = place(y, x1);
    g.plates[1] = place(y, x2);
    g.plates_square[0] = region.to_square(y, x1, theta);
    g.plates_square[1] = region.to_square(y, x2, theta);
    g.center = place(y, (x1 + x2) / 2.0);
    g.width = x2 - x1;
    out.push_back(g);
  }
  return out;
}

std::vector<Found> assemble(const PaddedRegion& region, const std::vector<Slot>& slots,
                            const Lazy<std::int64_t>& grip_h, Point origin) {
  OutputMapping mapping;
  mapping.box_org = {static_cast<double>(origin.row), static_cast<double>(origin.col)};
  const auto whole = [](const PointD& p) {
    return Point{static_cast<int>(p.row), static_cast<int>(p.col)};
  };
  std::vector<Found> out;
  for (const MappedGrip& g : map_grips(region, slots, grip_h, mapping)) {
    Found f;
    f.cost = g.cost;
    f.theta = g.theta;
    f.width = g.width;
    f.center = whole(g.center);
    for (int k = 0; k < 4; ++k) f.rect[k] = whole(g.rect[k]);
    for (int k = 0; k < 2; ++k) f.plates[k] = whole(g.plates[k]);
    f.plates_square = g.plates_square;
    out.push_back(f);
  }
  return out;
}

void write_optimal_mask(const PaddedRegion& region, const std::array<Point, 2>& plates_square,
                        const StepImages& steps) {
  cv::Mat color;
  cv::cvtColor(region.square, color, cv::COLOR_GRAY2BGR);
  const cv::Scalar red(0, 0, 255);
  for (const Point& p : plates_square) {
    const int size = steps.marker_size();
    const int thick = steps.marker_thick();
    cv::drawMarker(color, cv::Point(p.col, p.row), red, cv::MARKER_TILTED_CROSS, size, thick);
  }
  steps.write("optimal_mask_color.png", color);
}

// ---- helpers ------------------------------------------------------------------------------------

cv::Mat cut_window(const cv::Mat& src, int r0, int r1, int c0, int c1) {
  // (extents in 64 bits: the bounds may lie on either side of the int range)
  const std::int64_t rows64 = std::max<std::int64_t>(0, std::int64_t(r1) - r0);
  const std::int64_t cols64 = std::max<std::int64_t>(0, std::int64_t(c1) - c0);
  if (rows64 > std::numeric_limits<int>::max() || cols64 > std::numeric_limits<int>::max())
    throw std::invalid_argument("a window of " + std::to_string(rows64) + " x " + std::to_string(cols64) +
                                " pixels is too large");
  const int rows = static_cast<int>(rows64), cols = static_cast<int>(cols64);
  cv::Mat out = cv::Mat::zeros(rows, cols, src.type());
  if (rows == 0 || cols == 0 || src.empty()) return out;
  const int sr0 = std::max(r0, 0), sr1 = std::min(r1, src.rows);
  const int sc0 = std::max(c0, 0), sc1 = std::min(c1, src.cols);
  if (sr0 >= sr1 || sc0 >= sc1) return out;
  src(cv::Range(sr0, sr1), cv::Range(sc0, sc1))
      .copyTo(out(cv::Range(sr0 - r0, sr1 - r0), cv::Range(sc0 - c0, sc1 - c0)));
  return out;
}

void blend_mask(cv::Mat& im, const cv::Mat& mask, Point origin, const cv::Scalar& color) {
  CV_Assert(im.type() == CV_8UC3 && mask.depth() == CV_8U && mask.channels() == 1);
  for (int r = 0; r < mask.rows; ++r) {
    const int y = r + origin.row;
    if (y < 0 || y >= im.rows) continue;
    const uint8_t* mp = mask.ptr<uint8_t>(r);
    cv::Vec3b* ip = im.ptr<cv::Vec3b>(y);
    for (int c = 0; c < mask.cols; ++c) {
      if (mp[c] != 255) continue;
      const int x = c + origin.col;
      if (x < 0 || x >= im.cols) continue;
      for (int k = 0; k < 3; ++k)
        ip[x][k] = static_cast<uint8_t>(std::clamp(0.7 * ip[x][k] + 0.3 * color[k], 0.0, 255.0));
    }
  }
}

}  // namespace zorvex::search
