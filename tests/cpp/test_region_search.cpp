#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <opencv2/imgproc.hpp>

#include "core/geometry.h"
#include "search/region_search.h"

using namespace zorvex;
using namespace zorvex::search;

namespace {

// Step images kept in memory, in the order they were written.
struct RecordingSteps : StepImages {
  bool show = true;
  mutable std::vector<std::string> names;
  mutable std::map<std::string, cv::Mat> images;
  bool on() const override { return show; }
  void write(const std::string& name, const cv::Mat& image) const override {
    names.push_back(name);
    images[name] = image.clone();
  }
  int marker_size() const override { return 5; }
  int marker_thick() const override { return 1; }
};

template <class T>
Lazy<T> fix(T v) {
  return Lazy<T>::fixed(v);
}

SweepSettings settings(double step, int grip_h, int wmin, int wmax, int margin = 1) {
  SweepSettings s;
  s.thetas = fix(arange_angles(step, true));
  s.grip_h = fix<std::int64_t>(grip_h);
  s.grip_w_min = fix<double>(wmin);
  s.grip_w_max = fix<double>(wmax);
  s.center_prior = fix(false);
  s.grip_d_sigma = fix(1.0);
  s.grip_w_margin = fix<std::int64_t>(margin);
  return s;
}

AngleList angles(std::vector<double> v) {
  AngleList a;
  a.values = std::move(v);
  a.integral = true;
  return a;
}

std::vector<Found> run_search(const cv::Mat& mask, const SweepSettings& s, int close_size = 1,
                          int grip_h = 7, const StepImages* steps = nullptr) {
  const PaddedRegion region = prepare_region(mask, close_size, steps);
  return assemble(region, sweep(region, s, steps), fix<std::int64_t>(grip_h));
}

cv::Mat blank(int rows, int cols) { return cv::Mat::zeros(rows, cols, CV_8U); }

void fill(cv::Mat& m, int r0, int r1, int c0, int c1) {  // inclusive bounds
  m(cv::Range(r0, r1 + 1), cv::Range(c0, c1 + 1)).setTo(255);
}

}  // namespace

TEST(RegionSearch, PaddedSquareCentresAndClosing) {
  const struct { int h, w, diag, top, left; double pivot; } cases[] = {
      {30, 40, 51, 10, 5, 25},
      {31, 40, 51, 10, 5, 25},
      {10, 10, 15, 2, 2, 7},
      {3, 4, 5, 1, 0, 2},
      {1, 1, 1, 0, 0, 0},
  };
  for (const auto& k : cases) {
    const PaddedRegion r = prepare_region(blank(k.h, k.w), 1, nullptr);
    EXPECT_EQ(r.square.rows, k.diag);
    EXPECT_EQ(r.square.cols, k.diag);
    EXPECT_EQ(r.pad.top, k.top);
    EXPECT_EQ(r.pad.left, k.left);
    EXPECT_EQ(r.pivot, k.pivot);
  }
  // close_size 3 bridges a straight cut of one or two columns, not of three.
  for (int cut : {1, 2, 3}) {
    cv::Mat m = blank(20, 40);
    fill(m, 5, 14, 5, 34);
    m(cv::Range(5, 15), cv::Range(18, 18 + cut)).setTo(0);
    RecordingSteps steps;
    const PaddedRegion r = prepare_region(m, 3, &steps);
    const cv::Mat closed = steps.images.at("org_mask.png");
    ASSERT_EQ(closed.size(), m.size());  // the step image has the box size
    EXPECT_EQ(closed.at<uint8_t>(10, 18) == 255, cut < 3) << cut;
    EXPECT_EQ(r.square.at<uint8_t>(10 + r.pad.top, 18 + r.pad.left), closed.at<uint8_t>(10, 18));
  }
}

TEST(RegionSearch, ClosingEqualsOpenCVsSquareKernelClosing) {
  // Random speckled masks, odd and even kernels, up to and past the size at
  // which every window covers the whole mask; values other than 255 too.
  cv::RNG rng(7);
  for (const cv::Size size : {cv::Size(11, 7), cv::Size(20, 30), cv::Size(1, 9), cv::Size(13, 1)}) {
    cv::Mat m(size, CV_8U);
    rng.fill(m, cv::RNG::UNIFORM, 0, 8);
    m.setTo(0, m < 6);
    m.setTo(255, m == 7);
    const int longest = std::max(size.width, size.height);
    for (int k = 1; k <= 2 * longest + 3; ++k) {
      cv::Mat want;
      cv::morphologyEx(m, want, cv::MORPH_CLOSE, cv::Mat::ones(k, k, CV_8U));
      RecordingSteps steps;
      prepare_region(m, k, &steps);
      EXPECT_EQ(cv::norm(steps.images.at("org_mask.png"), want, cv::NORM_INF), 0) << size << " k " << k;
    }
  }
}

TEST(RegionSearch, TurningBackUndoesTheMaskRotation) {
  // Every single pixel turned by the mask rotation comes back to where it was.
  cv::Mat m = blank(21, 31);
  const PaddedRegion r = prepare_region(m, 1, nullptr);
  for (double theta : {0.0, 30.0, 90.0, 135.0, 180.0}) {
    for (int row = 0; row < r.square.rows; row += 5) {
      for (int col = 0; col < r.square.cols; col += 7) {
        cv::Mat one = cv::Mat::zeros(r.square.size(), CV_8U);
        one.at<uint8_t>(row, col) = 255;
        cv::Point found(-1, -1);
        cv::Mat turned = rotate_mask(one, theta);
        if (cv::countNonZero(turned) != 1) continue;  // a pixel can vanish or double at odd angles
        cv::minMaxLoc(turned, nullptr, nullptr, nullptr, &found);
        const Point back = r.to_square(found.y, found.x, theta);
        EXPECT_LE(std::abs(back.row - row) + std::abs(back.col - col), 1)
            << theta << " " << row << "," << col;
        if (theta == 90 || theta == 180 || theta == 0) {
          EXPECT_EQ(back, (Point{row, col})) << theta;
        }
      }
    }
  }
}

TEST(RegionSearch, PlateWindowKeepsUprightOutline) {
  // Rectangle rows 10..40, columns 20..35 inside a 60x60 box (diag 85, pads 12/13).
  const struct { int grip_h, first, last; } cases[] = {{5, 11, 39}, {4, 11, 40}, {3, 10, 40}};
  for (const auto& k : cases) {
    cv::Mat m = blank(60, 60);
    fill(m, 10, 40, 20, 35);
    RecordingSteps steps;
    SweepSettings s = settings(90, k.grip_h, 1, 100);
    s.thetas = fix(angles({0}));
    const PaddedRegion r = prepare_region(m, 1, &steps);
    sweep(r, s, &steps);
    const cv::Mat bound = steps.images.at("0.00_bound_erode.png");
    const cv::Mat band = steps.images.at("0.00_bound.png");
    EXPECT_EQ(cv::countNonZero(band), (31 + 2) * (16 + 2) - (31 - 2) * (16 - 2)) << k.grip_h;
    std::vector<cv::Point> pts;
    cv::findNonZero(bound, pts);
    ASSERT_EQ(pts.size(), size_t(2 * (k.last - k.first + 1))) << k.grip_h;
    for (const auto& p : pts) {
      const int row = p.y - r.pad.top, col = p.x - r.pad.left;
      EXPECT_TRUE(col == 20 || col == 36) << k.grip_h << " col " << col;
      EXPECT_GE(row, k.first);
      EXPECT_LE(row, k.last);
    }
  }
}

TEST(RegionSearch, GripsOfHandMadeShapes) {
  // Expected grip of each mask: plate distance, angle, centre (row, col) in
  // the mask's grid. margin 1: the plates sit on the outline columns, so the
  // width is the run of region pixels across. grip_h 7 keeps the outline rows
  // two inside each end of an upright side. At 180 degrees the square is
  // point-reflected, so its lowest, rightmost gap is the top, leftmost one
  // of the mask, and its left outline column is the mask's last region column.
  struct Case {
    const char* name;
    std::function<cv::Mat()> make;
    double step;
    int wmin, wmax;
    bool found;
    int width, angle, row, col;
  };
  const Case cases[] = {
      // Upright bar, columns 12..27, rows 10..59: gaps of 16 at 0 and 180;
      // 180 is visited last and wins: top searched row 12, gap 27..11 -> column 19.
      {"upright bar", [] { cv::Mat m = blank(70, 40); fill(m, 10, 59, 12, 27); return m; },
       90, 5, 30, true, 16, 180, 12, 19},
      // Lying bar, rows 13..26, columns 10..69: only the 90-degree turn has a
      // gap that fits (14). Turned, mask column c is row 88 - c of the square:
      // the lowest searched row comes from column 12; the gap spans rows 13..27 -> 20.
      {"lying bar", [] { cv::Mat m = blank(40, 80); fill(m, 13, 26, 10, 69); return m; },
       30, 5, 30, true, 14, 90, 20, 12},
      // T: a top bar 12 tall (rows 5..16) over a stem 18 wide: the thinner top
      // bar wins at 90, at its left end (column 5 + 2), mid-way across (row 11).
      {"T", [] { cv::Mat m = blank(80, 80); fill(m, 5, 16, 5, 74); fill(m, 17, 74, 31, 48); return m; },
       90, 5, 40, true, 12, 90, 11, 7},
      // Two bars 10 wide (columns 15..24 and 33..42) with 8 columns of
      // background between them: the background gap (8) is never used; at 180
      // the left bar is the rightmost: row 7, gap 24..14 -> column 19.
      {"two bars", [] { cv::Mat m = blank(60, 60); fill(m, 5, 54, 15, 24); fill(m, 5, 54, 33, 42); return m; },
       90, 5, 30, true, 10, 180, 7, 19},
      // The same bars with openings that only the background gap would fit:
      // no grip at all (the span over both bars is never paired).
      {"two bars, no fit", [] { cv::Mat m = blank(60, 60); fill(m, 5, 54, 15, 24); fill(m, 5, 54, 33, 42); return m; },
       90, 6, 9, false, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    const cv::Mat m = k.make();
    const auto found = run_search(m, settings(k.step, 7, k.wmin, k.wmax));
    ASSERT_EQ(found.size(), k.found ? 1u : 0u) << k.name;
    if (!k.found) continue;
    const Found& f = found[0];
    EXPECT_EQ(f.width, k.width) << k.name;
    EXPECT_EQ(f.theta, k.angle) << k.name;
    EXPECT_EQ(f.center.row, k.row) << k.name;
    EXPECT_EQ(f.center.col, k.col) << k.name;
    // The plates stand on the object's outline, the centre on the object.
    EXPECT_EQ(m.at<uint8_t>(f.center.row, f.center.col), 255) << k.name;
  }
}

TEST(RegionSearch, TurnedBarsAreGrippedAcrossTheirWidth) {
  // A bar 14 wide and 60 long drawn at several tilts: the sweep finds it
  // upright again at 180 - tilt and grips it across (raster edges allow one pixel).
  for (int tilt : {0, 30, 60, 90, 120, 150}) {
    cv::Mat m = blank(101, 101);
    const cv::RotatedRect bar(cv::Point2f(50, 50), cv::Size2f(14, 60), -static_cast<float>(tilt));
    cv::Point2f v[4];
    bar.points(v);
    std::vector<cv::Point> poly;
    for (auto& p : v) poly.emplace_back(cvRound(p.x), cvRound(p.y));
    cv::fillConvexPoly(m, poly, 255);
    const auto found = run_search(m, settings(30, 7, 8, 30));
    ASSERT_EQ(found.size(), 1u) << tilt;
    EXPECT_EQ(static_cast<int>(found[0].theta) % 180, (180 - tilt) % 180) << tilt;
    EXPECT_GE(found[0].width, 14) << tilt;
    EXPECT_LE(found[0].width, 16) << tilt;
    // the centre lies on the bar's mid line
    const double dx = found[0].center.col - 50, dy = found[0].center.row - 50;
    const double across = std::abs(dx * std::cos(tilt * CV_PI / 180) - dy * std::sin(tilt * CV_PI / 180));
    EXPECT_LE(across, 1.5) << tilt;
  }
}

TEST(RegionSearch, SlotTableKeepsLowestCostsWithItsTieRule) {
  // Four upright bars of widths 30, 35, 32, 31 from left to right, searched
  // at angle 0 only. Rows are visited from the top, gaps left to right.
  cv::Mat m = blank(40, 160);
  int c = 2;
  for (int w : {30, 35, 32, 31}) {
    fill(m, 10, 29, c, c + w - 1);
    c += w + 5;
  }
  SweepSettings s = settings(90, 5, 5, 40);
  s.thetas = fix(angles({0}));
  const PaddedRegion r = prepare_region(m, 1, nullptr);
  const int first_row = 11 + r.pad.top;  // plate window drops one band row at each end

  s.npose = fix<std::int64_t>(3);
  auto slots = sweep(r, s, nullptr);
  // Row 1 leaves [30, 31, 32]; row 2: 30 takes slot 2 and 31 slot 1; row 3:
  // 30 takes slot 1; from then on every 30 takes slot 0.
  ASSERT_EQ(slots.size(), 3u);
  for (const Slot& k : slots) {
    EXPECT_TRUE(k.filled);
    EXPECT_EQ(k.cost, 30);
    EXPECT_EQ(k.gap_left, 2 + r.pad.left);
  }
  EXPECT_EQ(slots[2].row, first_row + 1);
  EXPECT_EQ(slots[1].row, first_row + 2);
  EXPECT_EQ(slots[0].row, 28 + r.pad.top);

  // More slots than gaps: slot order is visiting order, not cost order.
  s.npose = fix<std::int64_t>(200);
  slots = sweep(r, s, nullptr);
  EXPECT_EQ(slots[0].cost, 30);
  EXPECT_EQ(slots[1].cost, 35);
  EXPECT_EQ(slots[2].cost, 32);
  EXPECT_EQ(slots[3].cost, 31);

  // A veto drops gaps without lowering the bar for the next ones.
  s.npose = fix<std::int64_t>(1);
  s.veto = [&](const Gap& g) { return g.right - g.left == 30; };
  slots = sweep(r, s, nullptr);
  EXPECT_EQ(slots[0].cost, 31);
  EXPECT_EQ(slots[0].row, 28 + r.pad.top);
  s.veto = [](const Gap&) { return true; };
  EXPECT_FALSE(sweep(r, s, nullptr)[0].filled);
}

TEST(RegionSearch, CentrePriorAndCostCeiling) {
  // Two equal bars: without the prior the right one wins the tie, with it
  // the one nearer the square's centre.
  cv::Mat m = blank(60, 100);
  fill(m, 5, 54, 40, 55);  // near the centre
  fill(m, 5, 54, 80, 95);  // far right
  SweepSettings s = settings(180, 5, 5, 20);
  s.thetas = fix(angles({0}));
  auto found = run_search(m, s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_GT(found[0].center.col, 80);
  s.center_prior = fix(true);
  s.grip_d_sigma = fix(30.0);
  found = run_search(m, s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_LT(found[0].center.col, 56);
  EXPECT_GT(found[0].cost, 16.0);  // the weighted cost, while the width stays the plate distance
  EXPECT_EQ(found[0].width, 16);
  // The distance is measured from the middle pixel the square turns about: a
  // bar 10 wide in a 41x41 box (square 57, pads 8, middle 28) has on row 28 the
  // gap from column 23 to the background column 33, centred on (28, 28), whose
  // cost is its bare width; rows above and below grow by exp(distance / sigma).
  {
    cv::Mat bar = blank(41, 41);
    fill(bar, 5, 35, 15, 24);
    SweepSettings p = settings(180, 3, 5, 20);
    p.thetas = fix(angles({0}));
    p.npose = fix<std::int64_t>(100);
    p.center_prior = fix(true);
    p.grip_d_sigma = fix(8.0);
    const PaddedRegion r = prepare_region(bar, 1, nullptr);
    ASSERT_EQ(r.pivot, 28);
    std::map<int, double> cost_of_row;
    for (const Slot& slot : sweep(r, p, nullptr))
      if (slot.filled) cost_of_row[slot.row] = slot.cost;
    for (const auto& [row, factor] : std::vector<std::pair<int, double>>{
             {28, 1.0}, {20, std::exp(8.0 / 8.0)}, {36, std::exp(8.0 / 8.0)}, {40, std::exp(12.0 / 8.0)}}) {
      ASSERT_TRUE(cost_of_row.count(row)) << row;
      EXPECT_DOUBLE_EQ(cost_of_row[row], 10.0 * factor) << row;
    }
  }
  // A scale so small that every cost exceeds 10000: nothing is kept.
  s.grip_d_sigma = fix(0.3);
  EXPECT_TRUE(run_search(m, s).empty());
  s.grip_d_sigma = fix(0.0);
  EXPECT_THROW(run_search(m, s), std::invalid_argument);
}

TEST(RegionSearch, RowStripesPickMedianRows) {
  // Rectangle rows 5..30, columns 10..25 with grip_h 3: rows 5..30 qualify;
  // dy 8 gives the stripes 5, 13, 21, 29, 31 and the rows 8, 16, 24, 29.
  const struct { int dy; std::vector<int> rows; } cases[] = {
      {8, {8, 16, 24, 29}},
      {25, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
      {1000, {}},  // no stripes: every row (checked by count)
  };
  for (const auto& k : cases) {
    cv::Mat m = blank(40, 40);
    fill(m, 5, 30, 10, 25);
    SweepSettings s = settings(90, 3, 5, 40);
    s.thetas = fix(angles({0}));
    s.dy = fix<std::int64_t>(k.dy);
    s.npose = fix<std::int64_t>(100);
    const PaddedRegion r = prepare_region(m, 1, nullptr);
    std::vector<int> rows;
    for (const Slot& slot : sweep(r, s, nullptr)) {
      if (!slot.filled) continue;
      rows.push_back(slot.row - r.pad.top);
      EXPECT_EQ(slot.gap_left - r.pad.left, 10);
      EXPECT_EQ(slot.gap_right - r.pad.left, 26);
    }
    if (k.rows.empty())
      EXPECT_EQ(rows.size(), 26u);
    else
      EXPECT_EQ(rows, k.rows) << k.dy;
  }
}

TEST(RegionSearch, StepImagesPerAngle) {
  cv::Mat m = blank(30, 30);
  fill(m, 5, 24, 10, 19);
  for (bool without_rows : {false, true}) {
    RecordingSteps steps;
    SweepSettings s = settings(45, 7, 5, 15);
    s.color_image_without_rows = without_rows;
    run_search(m, s, 1, 7, &steps);
    // 0, 45, 90, 135, 180: a square turned by 45 has no upright outline.
    const std::vector<std::string> expected_45 = {"45.00_bound.png", "45.00_bound_erode.png"};
    auto has = [&](const std::string& n) {
      return std::find(steps.names.begin(), steps.names.end(), n) != steps.names.end();
    };
    EXPECT_TRUE(has("org_mask.png"));
    for (const char* a : {"0.00", "90.00", "180.00"})
      EXPECT_TRUE(has(std::string(a) + "_mask_color.png")) << a;
    EXPECT_TRUE(has("45.00_bound_erode.png"));
    EXPECT_EQ(has("45.00_mask_color.png"), without_rows);
    // Admissible gaps are marked green on the colour image.
    const cv::Mat color = steps.images.at("0.00_mask_color.png");
    ASSERT_EQ(color.type(), CV_8UC3);
    std::vector<cv::Mat> ch;
    cv::split(color, ch);
    EXPECT_GT(cv::countNonZero(ch[1] != ch[0]), 0);
  }
  RecordingSteps off;
  off.show = false;
  run_search(m, settings(45, 7, 5, 15), 1, 7, &off);
  EXPECT_TRUE(off.names.empty());
}

TEST(RegionSearch, AssemblyMapsPointsBack) {
  // Plates (40, 20) and (40, 32) at angle 0, pads top 5 and left 3, grip_h 15.
  PaddedRegion r;
  r.pad.top = 5;
  r.pad.left = 3;
  r.pad.diag = 101;
  r.pivot = 50;
  Slot slot;
  slot.filled = true;
  slot.theta = 0;
  slot.row = 40;
  slot.plate_left = 20;
  slot.plate_right = 32;
  Slot empty;
  auto found = assemble(r, {empty, slot}, fix<std::int64_t>(15));
  ASSERT_EQ(found.size(), 1u);
  const std::array<Point, 4> rect = {Point{28, 17}, Point{42, 17}, Point{42, 29}, Point{28, 29}};
  EXPECT_EQ(found[0].rect, rect);
  EXPECT_EQ(found[0].center, (Point{35, 23}));
  EXPECT_EQ(found[0].width, 12);
  // With a box origin and crop offset added, and grip_h 10.
  r.pad.top = 5;
  r.pad.left = 7;
  slot.plate_left = 10;
  slot.plate_right = 30;
  found = assemble(r, {slot}, fix<std::int64_t>(10), {150, 260});
  const std::array<Point, 4> rect2 = {Point{180, 263}, Point{190, 263}, Point{190, 283}, Point{180, 283}};
  EXPECT_EQ(found[0].rect, rect2);
  EXPECT_EQ(found[0].plates[0], (Point{185, 263}));
  EXPECT_EQ(found[0].plates[1], (Point{185, 283}));
  EXPECT_EQ(found[0].center, (Point{185, 273}));
  // At 90 degrees the rectangle turns back about the middle pixel.
  slot.theta = 90;
  slot.row = 50;
  slot.plate_left = 40;
  slot.plate_right = 60;
  found = assemble(r, {slot}, fix<std::int64_t>(1));
  EXPECT_EQ(found[0].plates_square[0], (Point{40, 50}));
  EXPECT_EQ(found[0].plates_square[1], (Point{60, 50}));
}

TEST(RegionSearch, DepthCollisionSamples) {
  // Gap on row 50 between columns 30 and 46 at angle 0, pads 20 (rows) and
  // 10 (columns), margin 5: gap ends sample (34, 24) and (34, 40), plate
  // points (34, 20) and (34, 44), the middle (34, 32) either way.
  PaddedRegion r;
  r.pad.top = 20;
  r.pad.left = 10;
  r.pad.diag = 101;
  r.pivot = 50;
  const Gap gap{0, 50, 30, 46, 16};
  struct Case {
    DepthCollision::Samples samples;
    double end1, end2, middle, deep;
    bool dropped;
  };
  const auto ends = DepthCollision::Samples::GapEnds, plates = DepthCollision::Samples::PlatePoints;
  const Case cases[] = {
      {plates, 600, 600, 500, 100, false},  // equality passes
      {plates, 600, 600, 501, 100, true},   // one unit more is a collision
      {plates, 600, 580, 500, 80, false},   // the nearer end counts
      {plates, 600, 580, 500, 81, true},
      {plates, 0, 600, 500, 0, true},       // a missing end depth drops the gap
      {ends, 600, 600, 500, 100, false},
      {ends, 600, 600, 500, 101, true},
  };
  for (const Case& k : cases) {
    cv::Mat depth(60, 60, CV_16U, cv::Scalar(7));
    const bool at_plates = k.samples == plates;
    depth.at<uint16_t>(34, at_plates ? 20 : 24) = static_cast<uint16_t>(k.end1);
    depth.at<uint16_t>(34, at_plates ? 44 : 40) = static_cast<uint16_t>(k.end2);
    depth.at<uint16_t>(34, 32) = static_cast<uint16_t>(k.middle);
    DepthCollision test;
    test.enabled = fix(true);
    test.grip_deep = fix(k.deep);
    test.grip_w_margin = fix<std::int64_t>(5);
    test.samples = k.samples;
    test.depth = depth;
    test.region = &r;
    EXPECT_EQ(test(gap), k.dropped) << k.end1 << " " << k.end2 << " " << k.middle << " " << k.deep;
    test.enabled = fix(false);
    EXPECT_FALSE(test(gap));
  }
  // A sample outside the depth patch drops the gap; nothing is read out of bounds.
  DepthCollision test;
  test.enabled = fix(true);
  test.grip_deep = fix(0.0);
  test.grip_w_margin = fix<std::int64_t>(5);
  test.depth = cv::Mat(35, 44, CV_16U, cv::Scalar(0));
  test.region = &r;
  EXPECT_TRUE(test(gap));
}

TEST(RegionSearch, WindowsAndBlends) {
  cv::Mat src(4, 5, CV_16U);
  for (int i = 0; i < 20; ++i) src.at<uint16_t>(i / 5, i % 5) = static_cast<uint16_t>(i + 1);
  // A window reaching before the start and past the end keeps its size and
  // alignment; the parts outside are 0.
  cv::Mat w = cut_window(src, -2, 3, 3, 8);
  ASSERT_EQ(w.size(), cv::Size(5, 5));
  EXPECT_EQ(w.at<uint16_t>(0, 0), 0);
  EXPECT_EQ(w.at<uint16_t>(2, 0), src.at<uint16_t>(0, 3));
  EXPECT_EQ(w.at<uint16_t>(4, 1), src.at<uint16_t>(2, 4));
  EXPECT_EQ(w.at<uint16_t>(4, 2), 0);
  EXPECT_TRUE(cut_window(src, 3, 3, 0, 5).empty());

  cv::Mat im(3, 3, CV_8UC3, cv::Scalar(100, 100, 100));
  im.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
  im.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 0, 0);
  cv::Mat mask(2, 3, CV_8U, cv::Scalar(255));
  mask.at<uint8_t>(1, 2) = 1;  // only 255 counts
  blend_mask(im, mask, {0, 0}, cv::Scalar(0, 255, 0));
  EXPECT_EQ(im.at<cv::Vec3b>(0, 0), cv::Vec3b(178, 255, 178));
  EXPECT_EQ(im.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 76, 0));
  EXPECT_EQ(im.at<cv::Vec3b>(0, 2), cv::Vec3b(70, 146, 70));
  EXPECT_EQ(im.at<cv::Vec3b>(1, 2), cv::Vec3b(100, 100, 100));
  blend_mask(im, mask, {2, 2}, cv::Scalar(255, 0, 0));  // mostly outside: clipped
  EXPECT_EQ(im.at<cv::Vec3b>(2, 2), cv::Vec3b(146, 70, 70));
}
