#pragma once
// Region gap search.
//
// Finds where a two-plate gripper can close across one instance region. The
// region's box-sized mask is closed, padded with zeros to an odd square that
// any turn keeps whole, and turned through a sweep of angles. In every turned
// copy the gripper closes along an image row: the outline is reduced to the
// upright stretches at least one plate tall, and neighbouring outline columns
// of a row form gaps. A gap whose width fits the opening and whose inside is
// all region competes, by its cost (its width, optionally grown with its
// distance from the square's centre), for a small table of slots; an optional
// veto (the depth collision test) can refuse it first. After the sweep the
// kept gaps are turned back about the square's middle pixel and mapped into
// the region mask's grid plus a caller-given origin (box origin, crop offset).
//
// Every region detector runs this one search; they differ only in settings:
// the size gate's pixel test, the number of slots, the row sampling, the veto
// and where it samples depth, whether an angle without an outline row still
// writes its colour step image, the output mapping (box origin, crop offset,
// whole or exact points), where each setting is read from, and what they do
// with the results. Settings are read lazily, the first
// time the search needs them, so a detector's keys are read at their point of
// use and a key the road does not need is never read. The search is pure C++
// and may run with the host's interpreter lock released (settings that read
// host objects take the lock themselves).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/geometry.h"

namespace zorvex::search {

// A setting the search reads the first time it is needed and keeps for the
// rest of the call.
template <class T>
class Lazy {
 public:
  Lazy() = default;
  static Lazy fixed(T value) {
    Lazy l;
    l.value_ = std::move(value);
    l.has_ = true;
    return l;
  }
  static Lazy read(std::function<T()> fn) {
    Lazy l;
    l.read_ = std::move(fn);
    return l;
  }
  const T& operator()() const {
    if (!has_) {
      if (!read_) throw std::logic_error("region search: a setting was never given");
      value_ = read_();
      has_ = true;
    }
    return value_;
  }
  bool is_set() const { return has_ || static_cast<bool>(read_); }

 private:
  std::function<T()> read_;
  mutable T value_{};
  mutable bool has_ = false;
};

// ---- size gate ----------------------------------------------------------------

// Which pixels of a region mask count as the region.
enum class PixelTest { Equal255, NonZero };

// Number of region pixels of an 8-bit mask.
std::int64_t count_region_pixels(const cv::Mat& mask, PixelTest test);

// True when n lies outside [min_size, max_size] (both inclusive). `min_size`
// is read first, `max_size` only when n is not below it.
bool outside_size_range(std::int64_t n, const Lazy<std::int64_t>& min_size,
                        const Lazy<std::int64_t>& max_size);

// ---- step images -----------------------------------------------------------------

// Where the search sends its step images. `on()` tells whether they are wanted;
// everything else is called only when they are.
class StepImages {
 public:
  virtual ~StepImages() = default;
  virtual bool on() const = 0;
  // Writes `image` under the region's file prefix followed by `name`.
  virtual void write(const std::string& name, const cv::Mat& image) const = 0;
  virtual int marker_size() const = 0;
  virtual int marker_thick() const = 0;
};

// Step images written as PNG files into a folder, named prefix + name.
// A failed write is ignored.
class FolderSteps : public StepImages {
 public:
  FolderSteps(Lazy<bool> show, Lazy<std::string> folder, std::string prefix,
              Lazy<std::int64_t> marker_size, Lazy<std::int64_t> marker_thick);
  bool on() const override { return show_(); }
  void write(const std::string& name, const cv::Mat& image) const override;
  int marker_size() const override;
  int marker_thick() const override;
  const std::string& prefix() const { return prefix_; }
  std::string folder() const { return folder_(); }

 private:
  Lazy<bool> show_;
  Lazy<std::string> folder_;
  std::string prefix_;
  Lazy<std::int64_t> marker_size_, marker_thick_;
};

// The per-angle part of a step-image name: the angle with two decimals, then
// the suffix ("45.00_bound.png").
std::string angle_name(double theta, const char* suffix);

// ---- the padded square -------------------------------------------------------------

struct Point {
  int row = 0;
  int col = 0;
  bool operator==(const Point& o) const { return row == o.row && col == o.col; }
};

// A point as real numbers, (row, column).
struct PointD {
  double row = 0;
  double col = 0;
  bool operator==(const PointD& o) const { return row == o.row && col == o.col; }
};

// The closed region mask padded to an odd square, with what maps points of a
// turned copy back into the region mask's grid.
struct PaddedRegion {
  cv::Mat square;          // diag x diag, 8-bit, unturned
  DiagPad pad;             // pad.left columns and pad.top rows were added before the mask
  double pivot = 0;  // (diag - 1) / 2: the middle pixel, about which the square is turned and
                     // from which the centre prior measures distance

  // A point of the square turned by `theta` degrees, turned back into the
  // unturned square (whole pixels).
  Point to_square(double row, double col, double theta) const;
  // The same point in the grid of the region mask (padding taken off).
  Point to_region(double row, double col, double theta) const;
  // The point turned back as to_square does, without bringing it to whole pixels.
  PointD to_square_exact(double row, double col, double theta) const;
};

// The largest side of a padded square (core/geometry.h).
using zorvex::kMaxSquareSide;

// Closes `mask` with a close_size x close_size square of ones (OpenCV's
// closing with its default anchor and border), hands the closed box-sized mask
// to `steps` as "org_mask.png", and pads it to the odd square.
// close_size must be at least 1. `mask` must not be empty; a mask whose
// square would be wider than kMaxSquareSide is refused (std::invalid_argument)
// before anything is allocated.
PaddedRegion prepare_region(const cv::Mat& mask, int close_size, const StepImages* steps);

// The closing of prepare_region. A kernel longer than the mask along an axis
// is cut to what the mask can see, which gives the same result, and it runs
// as a row of ones and a column of ones, so any size costs at most two rows
// of twice the mask; one that covers the whole mask gives its largest value
// at once. close_size must be at least 1.
cv::Mat close_region(const cv::Mat& mask, std::int64_t close_size);

// The plate window of the sweep: `bound` eroded by grip_h rows by two columns
// of ones anchored at (grip_h / 2, 1) (OpenCV's erosion with its default
// border), the window cut to the picture's height as close_region does.
// grip_h must be at least 1.
void erode_plate(const cv::Mat& bound, std::int64_t grip_h, cv::Mat& out);

// ---- the sweep -------------------------------------------------------------------

// One admissible gap on a row of the square turned by `theta`: its boundary
// columns `left` < `right` and its cost.
struct Gap {
  double theta = 0;
  int row = 0;
  int left = 0;
  int right = 0;
  double cost = 0;
};

// A per-gap refusal (true drops the gap). It sees only gaps that the cost
// comparison has admitted, so it runs for few gaps.
using GapVeto = std::function<bool(const Gap&)>;

struct SweepSettings {
  Lazy<AngleList> thetas;               // read once, before the first angle
  Lazy<std::int64_t> npose = Lazy<std::int64_t>::fixed(1);  // number of slots, at least 1
  Lazy<std::int64_t> grip_h;            // plate height in rows, at least 1
  // Row sampling: without `dy` every row holding two or more eroded outline
  // pixels is searched; with it, when those rows span more than dy rows they
  // are thinned to the (truncated) median row of every dy-row stripe.
  std::optional<Lazy<std::int64_t>> dy;
  Lazy<double> grip_w_min, grip_w_max;  // admissible gap width, inclusive
  Lazy<bool> center_prior;
  Lazy<double> grip_d_sigma;            // read only with the centre prior on; non-zero (a negative
                                        // one whose factor leaves the double range raises
                                        // std::overflow_error)
  Lazy<std::int64_t> grip_w_margin;     // plate points lie margin - 1 outside the gap ends
  GapVeto veto;                         // optional
  // Whether an angle without a searched row still writes its colour step image.
  bool color_image_without_rows = false;
  // Whether each angle works only on the part of the turned square that the
  // region reaches (with room for the plate window around it) instead of the
  // whole square; both find the same gaps. Angles with step images on always
  // use the whole square.
  bool object_window = false;
};

// A filled slot: the gap's cost, its angle and the two plate points on `row`
// of the square turned by `theta` (columns plate_left < plate_right), plus the
// gap's own boundary columns.
struct Slot {
  double cost = 10000.0;
  bool filled = false;
  double theta = 0;
  int row = 0;
  int plate_left = 0;
  int plate_right = 0;
  int gap_left = 0;
  int gap_right = 0;
};

// The slots after the sweep, in slot order, empty ones included. Every slot
// starts at cost 10000 (also the ceiling: a costlier gap is never kept). A gap
// is admitted when its cost is not above the largest slot cost and then, if no
// veto refuses it, replaces the first slot holding that largest cost; so with
// one slot the last gap of least cost wins, and gaps are visited angle by
// angle, row by row from the top, left to right.
// The table handed back has npose slots, or, when the sweep visited fewer
// pairs of neighbouring outline pixels than that (no more slots can ever be
// filled), only that many (at least one): the empty slots it leaves out
// would come after every filled one. So a huge npose costs only what the
// sweep finds.
std::vector<Slot> sweep(const PaddedRegion& region, const SweepSettings& settings,
                        const StepImages* steps);

// ---- the depth collision test -------------------------------------------------------

// Refuses a gap whose plates would meet the object: with the two samples at
// the gap's ends (or at its plate points) and the one between them, the gap is
// dropped when depth(middle) + grip_deep > min(depth(end 1), depth(end 2));
// equality passes, and a missing (0) end depth drops the gap whenever the
// middle's value is above 0. A point of the unturned square (r, c) is sampled
// from `depth` at (r - pad.top + margin - 1, c - pad.left + margin - 1); a
// sample outside `depth` drops the gap.
struct DepthCollision {
  enum class Samples { GapEnds, PlatePoints };
  Lazy<bool> enabled;                // read for every admitted gap
  Lazy<double> grip_deep;            // read only when the test runs
  Lazy<std::int64_t> grip_w_margin;
  Samples samples = Samples::PlatePoints;
  cv::Mat depth;                     // one channel, any depth type
  const PaddedRegion* region = nullptr;

  bool operator()(const Gap& gap) const;  // true drops the gap
};

// One depth sample as a real number; false when (row, col) lies outside.
bool sample_depth(const cv::Mat& depth, int row, int col, double* value);

// ---- results ------------------------------------------------------------------------

// Where the kept gaps go after the sweep. A point of a turned square is turned
// back about the square's middle pixel, the padding is taken off (the region
// mask's grid), then `box_org` and after it `crop` are added. Nothing is
// clipped: points may lie outside the mask, the box or the picture.
struct OutputMapping {
  // Whole: a turned-back point is brought to the nearest whole pixel (halves
  // away from zero), so with whole offsets every result is a whole pixel.
  // Exact: no rounding anywhere; a centre that lies half-way between two
  // columns, or a point turned by an odd angle, keeps its fraction.
  enum class Turn { Whole, Exact };
  Turn turn = Turn::Whole;
  PointD box_org;  // (row, column) of the region mask's pixel (0, 0) in the caller's picture
  PointD crop;     // (top, left) of the crop the caller's picture was cut from
};

// A kept slot carried out of the square, with points of type P (real or
// whole pixels). Points are (row, column).
template <class P>
struct GripOut {
  double cost = 0;
  double theta = 0;
  int width = 0;                        // plate distance: gap + 2 * (margin - 1)
  P center;                             // grip centre
  std::array<P, 4> rect;                // top-left, bottom-left, bottom-right, top-right of the turned square
  std::array<P, 2> plates;              // left plate point, right plate point
  std::array<Point, 2> plates_square;   // the plate points in the unturned padded square, whole
                                        // pixels (for drawing and depth samples) whatever `turn` says
};
using MappedGrip = GripOut<PointD>;

// Turns the filled slots, in slot order (not cost order), into results. The
// rectangle reaches int(grip_h / 2) rows to either side of the gap's row;
// `grip_h` is read per slot.
std::vector<MappedGrip> map_grips(const PaddedRegion& region, const std::vector<Slot>& slots,
                                  const Lazy<std::int64_t>& grip_h, const OutputMapping& mapping);

// The same in whole pixels. Points are (row, column); `origin` (row, column)
// is added to every point in the region mask's grid.
using Found = GripOut<Point>;

std::vector<Found> assemble(const PaddedRegion& region, const std::vector<Slot>& slots,
                            const Lazy<std::int64_t>& grip_h, Point origin = {});

// The padded square in colour with a red tilted cross at each of the two plate
// points (of the unturned square), handed to `steps` as "optimal_mask_color.png".
void write_optimal_mask(const PaddedRegion& region, const std::array<Point, 2>& plates_square,
                        const StepImages& steps);
inline void write_optimal_mask(const PaddedRegion& region, const Found& found,
                               const StepImages& steps) {
  write_optimal_mask(region, found.plates_square, steps);
}

// ---- helpers for the detectors ---------------------------------------------------------

// A window of `src` covering rows [r0, r1) and columns [c0, c1), the same size
// whatever part of it lies outside `src`: pixels outside are 0 (nothing wraps).
cv::Mat cut_window(const cv::Mat& src, int r0, int r1, int c0, int c1);

// Blends `color` into `im` (8-bit, 3 channels) at the pixels where `mask`
// (placed with its (0, 0) at `origin` (row, column)) equals 255: each channel
// becomes 0.7 * pixel + 0.3 * colour, truncated. Pixels outside `im` are skipped.
void blend_mask(cv::Mat& im, const cv::Mat& mask, Point origin, const cv::Scalar& color);

}  // namespace zorvex::search
