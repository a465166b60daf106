// The one region gap search configured as each region detector configures it:
// the single-grip detector, the instance-mask detector, the multi-pose
// detector with its depth collision test, and the selecting and cropping
// detectors with their box and crop offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "search/region_search.h"

using namespace zorvex;
using namespace zorvex::search;

namespace {

using Int = std::int64_t;

// A detector's parameter set: every key read is logged, so a test can see
// which keys a configuration reads, in which order, and which it never needs.
struct Keys {
  std::map<std::string, double> v;
  mutable std::vector<std::string> log;

  double read(const std::string& k) const {
    if (std::find(log.begin(), log.end(), k) == log.end()) log.push_back(k);
    const auto it = v.find(k);
    if (it == v.end()) throw std::out_of_range("missing key " + k);
    return it->second;
  }
  bool was_read(const std::string& k) const {
    return std::find(log.begin(), log.end(), k) != log.end();
  }
  Lazy<Int> i(const char* k) const {
    return Lazy<Int>::read([this, k] { return static_cast<Int>(read(k)); });
  }
  Lazy<double> r(const char* k) const {
    return Lazy<double>::read([this, k] { return read(k); });
  }
  Lazy<bool> b(const char* k) const {
    return Lazy<bool>::read([this, k] { return read(k) != 0.0; });
  }
};

enum class Search { SingleGrip, InstanceMask, MultiPose, Selecting, Cropping };

const char* name_of(Search s) {
  switch (s) {
    case Search::SingleGrip: return "single grip";
    case Search::InstanceMask: return "instance mask";
    case Search::MultiPose: return "multi-pose";
    case Search::Selecting: return "selecting";
    case Search::Cropping: return "cropping";
  }
  return "?";
}

// The sweep settings as each detector builds them from its keys: one best
// record and every outline row for the single-grip detector; `npose` slots and
// `dy` stripes for the others. Only the single-grip detector writes the colour
// image of an angle that has no outline row.
SweepSettings configure(Search s, const Keys& k) {
  SweepSettings st;
  st.thetas = Lazy<AngleList>::read([&k] { return arange_angles(k.read("angle_step"), true); });
  st.npose = s == Search::SingleGrip ? Lazy<Int>::fixed(1) : k.i("npose");
  st.grip_h = k.i("grip_h");
  if (s != Search::SingleGrip) st.dy = k.i("dy");
  st.grip_w_min = k.r("grip_w_min");
  st.grip_w_max = k.r("grip_w_max");
  st.center_prior = k.b("center_prior");
  st.grip_d_sigma = k.r("grip_d_sigma");
  st.grip_w_margin = k.i("grip_w_margin");
  st.color_image_without_rows = s == Search::SingleGrip;
  return st;
}

AngleList only_zero() {
  AngleList a;
  a.values = {0.0};
  a.integral = true;
  return a;
}

cv::Mat blank(int rows, int cols) { return cv::Mat::zeros(rows, cols, CV_8U); }

void fill(cv::Mat& m, int r0, int r1, int c0, int c1, uint8_t value = 255) {  // inclusive
  m(cv::Range(r0, r1 + 1), cv::Range(c0, c1 + 1)).setTo(value);
}

// Bars 10 rows tall (rows 5..14) of the given widths, 5 background columns
// apart, starting at column 5. With grip_h 12 each upright side keeps exactly
// one outline pixel, on row 10, so at angle 0 the search sees one row whose
// gaps are the bars' widths, left to right (the background gaps between bars
// fail the foreground test).
cv::Mat bars_in_a_row(const std::vector<int>& widths, std::vector<int>* starts) {
  int cols = 5;
  for (int w : widths) cols += w + 5;
  cv::Mat m = blank(20, cols);
  int c = 5;
  for (int w : widths) {
    starts->push_back(c);
    fill(m, 5, 14, c, c + w - 1);
    c += w + 5;
  }
  return m;
}

struct RecordingSteps : StepImages {
  mutable std::vector<std::string> names;
  bool on() const override { return true; }
  void write(const std::string& name, const cv::Mat&) const override { names.push_back(name); }
  int marker_size() const override { return 5; }
  int marker_thick() const override { return 1; }
  bool wrote(const std::string& n) const {
    return std::find(names.begin(), names.end(), n) != names.end();
  }
};

}  // namespace

TEST(RegionSearchVariants, SizeGatePixelTests) {
  // The instance-mask detector counts every pixel above 0; the box-mask
  // detectors count only pixels equal to 255. `max_size` is read only when
  // the count is not below `min_size`.
  struct Case {
    PixelTest test;
    int n255, n1, n254;
    Int expected;
    bool outside, max_read;
  };
  const Case cases[] = {
      {PixelTest::Equal255, 100, 20, 0, 100, false, true},  // min_size itself passes
      {PixelTest::Equal255, 99, 20, 30, 99, true, false},   // 1 and 254 do not count
      {PixelTest::NonZero, 99, 1, 0, 100, false, true},
      {PixelTest::NonZero, 140, 0, 0, 140, true, true},     // above max_size
      {PixelTest::Equal255, 0, 0, 150, 0, true, false},
  };
  for (const Case& k : cases) {
    cv::Mat m = blank(20, 40);
    int placed = 0;
    const std::vector<std::pair<int, int>> runs = {{k.n255, 255}, {k.n1, 1}, {k.n254, 254}};
    for (const auto& [count, value] : runs)
      for (int j = 0; j < count; ++j, ++placed) m.at<uint8_t>(placed / 40, placed % 40) = static_cast<uint8_t>(value);
    Keys keys{{{"min_size", 100}, {"max_size", 139}}};
    const Int n = count_region_pixels(m, k.test);
    EXPECT_EQ(n, k.expected);
    EXPECT_EQ(outside_size_range(n, keys.i("min_size"), keys.i("max_size")), k.outside) << n;
    EXPECT_EQ(keys.was_read("max_size"), k.max_read) << n;
  }
}

TEST(RegionSearchVariants, EachSearchsSlotTieRule) {
  // One row of bars at angle 0: the gaps reach the slots in the order of the
  // widths below. `kept` names, slot by slot, the bar each slot holds at the
  // end (-1: empty). Every search admits a gap whose cost is not above the
  // largest slot cost and puts it into the first slot holding that cost.
  struct Case {
    Search search;
    Int npose;
    std::vector<int> widths;
    std::vector<int> kept;
  };
  const Case cases[] = {
      // One record: of equal widths in a row the right one wins.
      {Search::SingleGrip, 1, {20, 20, 25}, {1}},
      // Slots fill in index order; the empty ones stay empty.
      {Search::InstanceMask, 3, {40, 30}, {0, 1, -1}},
      // Two later gaps of the held cost both go to the first slot holding it.
      {Search::InstanceMask, 2, {30, 30, 30, 30}, {3, 1}},
      // Costs (5, 7, 7) and a new 7: slot 1 is replaced, slot 2 keeps its gap.
      {Search::MultiPose, 3, {5, 7, 7, 7}, {0, 3, 2}},
      // 40, 30, 50, then 35 replaces the 50; the last 50 is turned away.
      {Search::Selecting, 3, {40, 30, 50, 35, 50}, {0, 1, 3}},
      // Slots 40, 30, 40: a 40 replaces slot 0, a 41 is turned away.
      {Search::Selecting, 3, {40, 30, 40, 40, 41}, {3, 1, 2}},
      // 30, 35, 32 and then 31 replaces the 35.
      {Search::Cropping, 3, {30, 35, 32, 31}, {0, 3, 2}},
      // Slots 30, 35, 35: a 35 replaces slot 1, a 36 is skipped.
      {Search::Cropping, 3, {30, 35, 35, 35, 36}, {0, 3, 2}},
  };
  for (const Case& k : cases) {
    std::vector<int> starts;
    const cv::Mat m = bars_in_a_row(k.widths, &starts);
    const Keys keys{{{"npose", double(k.npose)}, {"grip_h", 12}, {"dy", 4}, {"grip_w_min", 5},
                     {"grip_w_max", 60}, {"center_prior", 0}, {"grip_w_margin", 1}}};
    SweepSettings s = configure(k.search, keys);
    s.thetas = Lazy<AngleList>::fixed(only_zero());
    const PaddedRegion region = prepare_region(m, 1, nullptr);
    const std::vector<Slot> slots = sweep(region, s, nullptr);
    ASSERT_EQ(slots.size(), k.kept.size()) << name_of(k.search);
    for (size_t j = 0; j < slots.size(); ++j) {
      const std::string where = std::string(name_of(k.search)) + " slot " + std::to_string(j);
      EXPECT_EQ(slots[j].filled, k.kept[j] >= 0) << where;
      if (k.kept[j] < 0) {
        EXPECT_EQ(slots[j].cost, 10000.0) << where;
        continue;
      }
      const int bar = k.kept[j];
      EXPECT_EQ(slots[j].row - region.pad.top, 10) << where;
      EXPECT_EQ(slots[j].gap_left - region.pad.left, starts[bar]) << where;
      EXPECT_EQ(slots[j].cost, k.widths[bar]) << where;
    }
    EXPECT_FALSE(keys.was_read("grip_d_sigma"));  // only with the centre prior
  }
}

TEST(RegionSearchVariants, InstanceMaskSearchKeepsStripeRowsInItsSlots) {
  // Rectangle rows 5..30, columns 10..25, grip_h 3: rows 5..30 qualify; dy 8
  // thins them to 8, 16, 24, 29. Three slots take rows 8, 16, 24; row 29 (same
  // cost) replaces slot 0. Results come in slot order, in the mask's grid,
  // with margin 2 the plates one column outside the outline columns 10 and 26.
  cv::Mat m = blank(40, 40);
  fill(m, 5, 30, 10, 25);
  Keys keys{{{"npose", 3}, {"grip_h", 3}, {"dy", 8}, {"grip_w_min", 5}, {"grip_w_max", 40},
             {"center_prior", 0}, {"grip_w_margin", 2}}};
  SweepSettings s = configure(Search::InstanceMask, keys);
  s.thetas = Lazy<AngleList>::fixed(only_zero());
  const PaddedRegion region = prepare_region(m, 1, nullptr);
  const auto grips = map_grips(region, sweep(region, s, nullptr), keys.i("grip_h"), {});
  ASSERT_EQ(grips.size(), 3u);
  const int rows[] = {29, 16, 24};
  for (size_t j = 0; j < 3; ++j) {
    const double y = rows[j];
    EXPECT_EQ(grips[j].plates[0], (PointD{y, 9})) << j;
    EXPECT_EQ(grips[j].plates[1], (PointD{y, 27})) << j;
    EXPECT_EQ(grips[j].rect[0], (PointD{y - 1, 9})) << j;
    EXPECT_EQ(grips[j].rect[2], (PointD{y + 1, 27})) << j;
    EXPECT_EQ(grips[j].center, (PointD{y, 18})) << j;
    EXPECT_EQ(grips[j].width, 18) << j;
  }
  // Too narrow an opening: no slot is filled, and the detector reports none.
  keys.v["grip_w_min"] = 17;
  keys.log.clear();
  SweepSettings narrow = configure(Search::InstanceMask, keys);
  narrow.thetas = Lazy<AngleList>::fixed(only_zero());
  EXPECT_TRUE(map_grips(region, sweep(region, narrow, nullptr), keys.i("grip_h"), {}).empty());
  EXPECT_FALSE(keys.was_read("center_prior"));  // no gap got past the width gate
}

TEST(RegionSearchVariants, MultiPoseCollisionTestOnABoxStandingOnATable) {
  // Region rows 5..34, columns 10..25 of a 40 x 36 box; margin 5, so the depth
  // patch is 50 x 46: table 1000, the box's top 900. At angle 0 the gap runs
  // from the first region column to the first background column. Sampled at
  // the gap ends (shifted by margin - 1), the right end reads the box itself
  // (900) and the middle reads 900 too, so any positive insertion depth refuses
  // every gap of an object standing above its surroundings; sampled at the
  // plate points both ends read the table (1000).
  cv::Mat m = blank(40, 36);
  fill(m, 5, 34, 10, 25);
  cv::Mat depth(50, 46, CV_16U, cv::Scalar(1000));
  depth(cv::Range(10, 40), cv::Range(15, 31)).setTo(900);

  const auto ends = DepthCollision::Samples::GapEnds, plates = DepthCollision::Samples::PlatePoints;
  struct Case {
    double check_collision, have_depth;
    DepthCollision::Samples samples;
    double grip_deep;
    bool found, have_depth_read, grip_deep_read;
  };
  const Case cases[] = {
      {0, 1, ends, 50, true, false, false},    // test off: neither flag nor depth read
      {1, 0, ends, 50, true, true, false},     // no depth: the test does not run
      {1, 1, ends, 0, true, true, true},       // 900 + 0 <= 900
      {1, 1, ends, 50, false, true, true},     // every gap refused
      {1, 1, plates, 100, true, true, true},   // 900 + 100 <= 1000
      {1, 1, plates, 101, false, true, true},  // one unit nearer: refused
  };
  for (const Case& k : cases) {
    const Keys keys{{{"npose", 2}, {"grip_h", 5}, {"dy", 100}, {"grip_w_min", 5},
                     {"grip_w_max", 30}, {"center_prior", 0}, {"grip_w_margin", 5},
                     {"check_collision", k.check_collision}, {"have_depth", k.have_depth},
                     {"grip_deep", k.grip_deep}}};
    SweepSettings s = configure(Search::MultiPose, keys);
    s.thetas = Lazy<AngleList>::fixed(only_zero());
    const PaddedRegion region = prepare_region(m, 1, nullptr);
    ASSERT_EQ(region.pad.top, 6);
    ASSERT_EQ(region.pad.left, 8);
    DepthCollision collision;
    // The test runs only with check_collision on and then only with depth.
    collision.enabled = Lazy<bool>::read(
        [&keys] { return keys.read("check_collision") != 0.0 && keys.read("have_depth") != 0.0; });
    collision.grip_deep = keys.r("grip_deep");
    collision.grip_w_margin = keys.i("grip_w_margin");
    collision.samples = k.samples;
    collision.depth = depth;
    collision.region = &region;
    s.veto = [&collision](const Gap& g) { return collision(g); };
    const auto grips = map_grips(region, sweep(region, s, nullptr), keys.i("grip_h"), {});
    const std::string what = std::to_string(k.check_collision) + std::to_string(k.have_depth) +
                             (k.samples == ends ? " ends " : " plates ") + std::to_string(k.grip_deep);
    ASSERT_EQ(!grips.empty(), k.found) << what;
    EXPECT_EQ(keys.was_read("have_depth"), k.have_depth_read) << what;
    EXPECT_EQ(keys.was_read("grip_deep"), k.grip_deep_read) << what;
    if (k.found) {
      ASSERT_EQ(grips.size(), 2u) << what;
      for (const MappedGrip& g : grips) {
        EXPECT_EQ(g.width, 16 + 2 * 4) << what;
        EXPECT_EQ(g.plates[0].col, 10 - 4) << what;
        EXPECT_EQ(g.plates[1].col, 26 + 4) << what;
      }
    }
  }
}

TEST(RegionSearchVariants, OutputMappingOfEachSearch) {
  // Slots mapped out of the square: box-local, plus the box origin, plus the
  // crop offset; whole pixels or exact; never clipped.
  using Turn = OutputMapping::Turn;
  struct Case {
    const char* name;
    int top, left;
    double theta;
    int row, x1, x2, grip_h;
    OutputMapping mapping;
    std::array<PointD, 4> rect;
    std::array<PointD, 2> plates;
    PointD center;
  };
  const Case cases[] = {
      {"instance mask, mask grid", 5, 3, 0, 40, 19, 31, 10, {},
       {{{30, 16}, {40, 16}, {40, 28}, {30, 28}}}, {{{35, 16}, {35, 28}}}, {35, 22}},
      {"selecting, box origin", 12, 3, 0, 40, 25, 45, 15, {Turn::Whole, {100, 200}, {}},
       {{{121, 222}, {135, 222}, {135, 242}, {121, 242}}}, {{{128, 222}, {128, 242}}}, {128, 232}},
      {"cropping, box origin and crop", 5, 7, 0, 40, 10, 30, 10, {Turn::Whole, {100, 200}, {50, 60}},
       {{{180, 263}, {190, 263}, {190, 283}, {180, 283}}}, {{{185, 263}, {185, 283}}}, {185, 273}},
      // A centre half-way between columns: brought to a whole pixel, or kept.
      {"whole centre", 12, 3, 0, 40, 25, 46, 1, {Turn::Whole, {100, 200}, {}},
       {{{128, 222}, {128, 222}, {128, 243}, {128, 243}}}, {{{128, 222}, {128, 243}}}, {128, 233}},
      {"exact centre", 12, 3, 0, 40, 25, 46, 1, {Turn::Exact, {100, 200}, {}},
       {{{128, 222}, {128, 222}, {128, 243}, {128, 243}}}, {{{128, 222}, {128, 243}}}, {128, 232.5}},
      // At 90 degrees (row, col) comes back as (col, 100 - row) about the middle pixel 50.
      {"whole at 90", 0, 0, 90, 50, 40, 61, 4, {},
       {{{40, 52}, {40, 48}, {61, 48}, {61, 52}}}, {{{40, 50}, {61, 50}}}, {51, 50}},
      {"exact at 90", 0, 0, 90, 50, 40, 61, 4, {Turn::Exact, {}, {}},
       {{{40, 52}, {40, 48}, {61, 48}, {61, 52}}}, {{{40, 50}, {61, 50}}}, {50.5, 50}},
      // Near the mask's corner the rectangle leaves the mask: nothing is clipped.
      {"not clipped", 5, 3, 0, 3, 1, 9, 10, {},
       {{{-7, -2}, {3, -2}, {3, 6}, {-7, 6}}}, {{{-2, -2}, {-2, 6}}}, {-2, 2}},
  };
  for (const Case& k : cases) {
    PaddedRegion region;
    region.pad.top = k.top;
    region.pad.left = k.left;
    region.pad.diag = 101;
    region.pivot = 50;
    Slot slot;
    slot.filled = true;
    slot.theta = k.theta;
    slot.row = k.row;
    slot.plate_left = k.x1;
    slot.plate_right = k.x2;
    const auto grips = map_grips(region, {Slot{}, slot}, Lazy<Int>::fixed(k.grip_h), k.mapping);
    ASSERT_EQ(grips.size(), 1u) << k.name;
    EXPECT_EQ(grips[0].rect, k.rect) << k.name;
    EXPECT_EQ(grips[0].plates, k.plates) << k.name;
    EXPECT_EQ(grips[0].center, k.center) << k.name;
    EXPECT_EQ(grips[0].width, k.x2 - k.x1) << k.name;
    // The plate points in the padded square stay whole pixels for drawing.
    EXPECT_EQ(grips[0].plates_square[0],
              (Point{int(k.plates[0].row - k.mapping.box_org.row - k.mapping.crop.row) + k.top,
                     int(k.plates[0].col - k.mapping.box_org.col - k.mapping.crop.col) + k.left}))
        << k.name;
  }
}

TEST(RegionSearchVariants, SweptBarWithOffsets) {
  // A bar lying along the rows (rows 13..26, columns 10..69 of a 40 x 80 box)
  // fits a 5..30 opening only turned by 90 degrees, where its outline keeps
  // the columns 12..67 (grip_h 7 drops three at each end). Two slots: the
  // first row visited (column 67) takes slot 0, the second (column 66) slot 1,
  // then every later row of equal cost replaces slot 0, so slot 0 ends at
  // column 12. The plates stand on the first region row and the first
  // background row across the bar: 13 and 27, centre row 20.
  cv::Mat m = blank(40, 80);
  fill(m, 13, 26, 10, 69);
  struct Case {
    Search search;
    OutputMapping mapping;
    PointD shift;
  };
  const Case cases[] = {
      {Search::MultiPose, {}, {0, 0}},
      {Search::Selecting, {OutputMapping::Turn::Whole, {100, 200}, {}}, {100, 200}},
      {Search::Cropping, {OutputMapping::Turn::Whole, {100, 200}, {50, 60}}, {150, 260}},
      {Search::Cropping, {OutputMapping::Turn::Exact, {100, 200}, {50, 60}}, {150, 260}},
  };
  for (const Case& k : cases) {
    const Keys keys{{{"angle_step", 30}, {"npose", 2}, {"grip_h", 7}, {"dy", 1000},
                     {"grip_w_min", 5}, {"grip_w_max", 30}, {"center_prior", 0},
                     {"grip_w_margin", 1}}};
    const SweepSettings s = configure(k.search, keys);
    RecordingSteps steps;
    const PaddedRegion region = prepare_region(m, 1, &steps);
    const auto grips = map_grips(region, sweep(region, s, &steps), keys.i("grip_h"), k.mapping);
    ASSERT_EQ(grips.size(), 2u) << name_of(k.search);
    const double cols[] = {12, 66};
    for (size_t j = 0; j < 2; ++j) {
      const PointD& sh = k.shift;
      EXPECT_EQ(grips[j].theta, 90) << j;
      EXPECT_EQ(grips[j].width, 14) << j;
      EXPECT_EQ(grips[j].plates[0], (PointD{13 + sh.row, cols[j] + sh.col})) << j;
      EXPECT_EQ(grips[j].plates[1], (PointD{27 + sh.row, cols[j] + sh.col})) << j;
      EXPECT_EQ(grips[j].center, (PointD{20 + sh.row, cols[j] + sh.col})) << j;
    }
    // Keys are read where the search first needs them, in the detectors' order.
    const std::vector<std::string> order = {"angle_step", "npose", "grip_h", "dy",
                                            "grip_w_min", "grip_w_max", "center_prior",
                                            "grip_w_margin"};
    EXPECT_EQ(keys.log, order) << name_of(k.search);
    // The box-mask detectors write no colour image for an angle without an
    // outline row (a 30-degree tilt keeps no upright stretch of 7 rows).
    EXPECT_TRUE(steps.wrote("30.00_bound_erode.png"));
    EXPECT_FALSE(steps.wrote("30.00_mask_color.png"));
    EXPECT_TRUE(steps.wrote("90.00_mask_color.png"));
  }
}

TEST(RegionSearchVariants, SettingsThatWouldBreakTheSearchNameTheirKey) {
  cv::Mat m = blank(30, 30);
  fill(m, 5, 24, 10, 19);
  struct Case {
    const char* key;
    double value;
    Search search;
  };
  const Case cases[] = {
      {"npose", 0, Search::MultiPose},     {"dy", 0, Search::InstanceMask},
      {"grip_h", 0, Search::Selecting},    {"angle_step", 0, Search::Cropping},
      {"grip_d_sigma", 0, Search::SingleGrip},
  };
  for (const Case& k : cases) {
    Keys keys{{{"angle_step", 90}, {"npose", 2}, {"grip_h", 5}, {"dy", 4}, {"grip_w_min", 5},
               {"grip_w_max", 30}, {"center_prior", 1}, {"grip_d_sigma", 20},
               {"grip_w_margin", 1}}};
    keys.v[k.key] = k.value;
    const SweepSettings s = configure(k.search, keys);
    const PaddedRegion region = prepare_region(m, 1, nullptr);
    try {
      sweep(region, s, nullptr);
      ADD_FAILURE() << k.key << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(k.key), std::string::npos) << e.what();
    }
  }
  try {
    prepare_region(m, 0, nullptr);
    ADD_FAILURE() << "close_size 0 was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("close_size"), std::string::npos) << e.what();
  }
}
