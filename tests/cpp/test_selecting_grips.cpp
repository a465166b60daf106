// The region search, the choice of one grip and the candidate collection
// shared by the selecting and cropping multi-pose grip detectors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "core/errors.h"
#include "core/sink.h"
#include "detectors/selecting_grips.h"

using namespace zorvex;
using namespace zorvex::selecting;
using search::PointD;

namespace {

MapParams search_params() {
  return MapParams{{"show_steps", false}, {"min_size", 100},      {"max_size", 100000},
                   {"check_size", true},  {"close_size", 1},      {"angle_step", 100},
                   {"npose", 2},          {"grip_h", 15},         {"dy", 100},
                   {"grip_w_min", 5},     {"grip_w_max", 30},     {"marker_size", 5},
                   {"marker_thick", 1},   {"center_prior", false}, {"grip_d_sigma", 50.0},
                   {"grip_w_margin", 3}};
}

// Rows 10..49, columns 10..25 of a 60 x 40 mask. At angle 0 its upright sides
// keep, after the 15-row plate window, the columns 10 (first region column)
// and 26 (first background column) on rows 16..43: gaps of 16 on 28 rows.
// The other angles of a 100-degree step (100, 200) keep no upright stretch.
cv::Mat upright_box() {
  cv::Mat m = cv::Mat::zeros(60, 40, CV_8U);
  m(cv::Range(10, 50), cv::Range(10, 26)).setTo(255);
  return m;
}

std::vector<double> rows_of(const std::vector<RegionGrip>& grips) {
  std::vector<double> out;
  for (const auto& g : grips) out.push_back(g.plates[0].row);
  return out;
}

}  // namespace

TEST(SelectingGrips, SlotsOffsetsAndForms) {
  // Every row costs 16: the first two rows fill slots 0 and 1, then each later
  // row replaces slot 0 (the first slot holding the largest cost), so slot 0
  // ends on row 43 and slot 1 keeps row 17. Plates lie margin - 1 = 2 columns
  // outside the gap (8 and 28), the rectangle 7 rows above and below.
  MapParams args = search_params();
  const auto grips = find_grip_loc(args, upright_box(), "0", {100, 200}, {50, 60});
  ASSERT_EQ(grips.size(), 2u);
  EXPECT_EQ(rows_of(grips), (std::vector<double>{150 + 43, 150 + 17}));
  const RegionGrip& g = grips[0];
  EXPECT_EQ(g.pose.x_c, 260 + 18);
  EXPECT_EQ(g.pose.y_c, 150 + 43);
  EXPECT_EQ(g.pose.width, 20);
  EXPECT_EQ(g.pose.grip_h, 15);
  EXPECT_EQ(g.pose.angle, 0);
  EXPECT_TRUE(g.pose.angle_is_int);
  const std::array<PointD, 4> rect{{{186, 268}, {200, 268}, {200, 288}, {186, 288}}};
  EXPECT_EQ(g.rect, rect);
  EXPECT_EQ(g.plates[0], (PointD{193, 268}));
  EXPECT_EQ(g.plates[1], (PointD{193, 288}));

  // Stripes of 10 rows (16..25, 26..35, 36..43) give the rows 20, 30 and 39:
  // 39 replaces 20 in slot 0.
  args.set("dy", 10);
  EXPECT_EQ(rows_of(find_grip_loc(args, upright_box(), "0", {}, {})), (std::vector<double>{39, 30}));
  // An even plate height reaches as far (int(14 / 2) = 7) and is handed back as given.
  args.set("dy", 100);
  args.set("grip_h", 14.0);
  const auto even = find_grip_loc(args, upright_box(), "0", {}, {});
  ASSERT_FALSE(even.empty());
  EXPECT_EQ(even[0].pose.grip_h, 14);
  EXPECT_FALSE(even[0].pose.grip_h_is_int);
  EXPECT_EQ(even[0].rect[1].row - even[0].rect[0].row, 14);
  // A real angle step gives real angles.
  args.set("grip_h", 15);
  args.set("angle_step", 90.0);
  const auto real = find_grip_loc(args, upright_box(), "0", {}, {});
  ASSERT_FALSE(real.empty());
  EXPECT_FALSE(real[0].pose.angle_is_int);
}

TEST(SelectingGrips, RemovedRegionsAndEmptyMasks) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Value>> changes;
    cv::Mat mask;
    bool found;
  };
  cv::Mat marked_254 = upright_box();
  marked_254.setTo(254, marked_254 == 255);
  const Case cases[] = {
      {"in range", {}, upright_box(), true},
      {"below min_size", {{"min_size", 641}}, upright_box(), false},
      {"min_size itself", {{"min_size", 640}}, upright_box(), true},
      {"above max_size", {{"max_size", 639}}, upright_box(), false},
      {"gate off", {{"min_size", 641}, {"check_size", false}}, upright_box(), true},
      {"254 is no region", {{"check_size", false}}, marked_254, false},
      {"no gap fits", {{"grip_w_max", 15}}, upright_box(), false},
      {"empty mask", {{"check_size", false}}, cv::Mat(0, 0, CV_8U), false},
  };
  for (const Case& k : cases) {
    MapParams args = search_params();
    for (const auto& [key, v] : k.changes) args.set(key, v);
    EXPECT_EQ(!find_grip_loc(args, k.mask, "0", {}, {}).empty(), k.found) << k.what;
  }
}

TEST(SelectingGrips, SettingsThatWouldBreakTheSearchNameTheirKey) {
  const std::vector<std::pair<std::string, Value>> cases = {
      {"npose", 0},        {"dy", 0},           {"grip_h", 0},   {"close_size", 0},
      {"angle_step", 0},   {"angle_step", 1e-6}, {"grip_w_margin", 1e12},
  };
  for (const auto& [key, value] : cases) {
    MapParams args = search_params();
    args.set(key, value);
    try {
      find_grip_loc(args, upright_box(), "0", {}, {});
      ADD_FAILURE() << key << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  MapParams args = search_params();
  args.set("center_prior", true);
  args.set("grip_d_sigma", 0.0);
  EXPECT_THROW(find_grip_loc(args, upright_box(), "0", {}, {}), std::invalid_argument);
}

TEST(SelectingGrips, AbsurdSizesNeitherHangNorAllocate) {
  // More slots than gaps: every gap keeps its own slot, in visiting order,
  // whether the slots are held in a table (256) or the gaps listed first.
  MapParams args = search_params();
  args.set("npose", 256);
  const auto table = find_grip_loc(args, upright_box(), "0", {}, {});
  ASSERT_EQ(table.size(), 28u);
  for (Value npose : {Value(257), Value(1000000000), Value(1e18)}) {
    args.set("npose", npose);
    const auto t0 = std::chrono::steady_clock::now();
    const auto listed = find_grip_loc(args, upright_box(), "0", {}, {});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(rows_of(listed), rows_of(table));
  }
  // Plate heights and closings far beyond the region behave as the largest that matter.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Value>>{
           {"grip_h", 1000000}, {"grip_h", Value(1e15)}, {"close_size", 1000000000}, {"dy", Value(1e18)}}) {
    MapParams big = search_params();
    big.set(key, value);
    const auto t0 = std::chrono::steady_clock::now();
    find_grip_loc(big, upright_box(), "0", {}, {});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << key;
  }
}

// ---- choosing one grip ---------------------------------------------------------------------

namespace {

struct Pose {
  double x, y;
  std::vector<PointD> plates;
};

Selection choose(const std::vector<Pose>& poses, const cv::Mat& fg, Value radius = 1, Value top_n = 10) {
  MapParams args{{"wcenter", std::vector<double>{50, 50}}, {"nb_radius", radius}, {"top_n", top_n}};
  std::vector<std::array<double, 2>> centers;
  std::vector<std::vector<PointD>> plates;
  for (const Pose& p : poses) {
    centers.push_back({p.x, p.y});
    plates.push_back(p.plates);
  }
  return select_pose(args, centers, fg, plates);
}

}  // namespace

TEST(SelectingGrips, SelectionRanksByCentreAndContact) {
  cv::Mat fg = cv::Mat::zeros(100, 100, CV_8U);
  fg.at<uint8_t>(20, 20) = 255;  // an object pixel
  fg.at<uint8_t>(99, 9) = 255;   // the last row of column 9
  const std::vector<PointD> free{{80, 80}, {80, 90}};
  const std::vector<PointD> touching{{21, 21}, {80, 90}};  // one row and column from (20, 20)
  struct Case {
    const char* what;
    std::vector<Pose> poses;
    Value radius;
    std::int64_t best;
    std::vector<std::int64_t> top_n, removes;
  };
  const Case cases[] = {
      {"one pose", {{50, 50, free}}, 1, 0, {0}, {}},
      {"nearer first", {{70, 50, free}, {55, 50, free}, {50, 60, free}}, 1, 1, {1, 2, 0}, {}},
      // equal distances: the later pose ranks first
      {"ties", {{60, 50, free}, {50, 40, free}, {40, 50, free}}, 1, 2, {2, 1, 0}, {}},
      // contact cuts the score to a thousandth but keeps the pose in the ranking
      {"contact demotes", {{50, 50, touching}, {60, 50, free}}, 1, 1, {1, 0}, {0}},
      {"every pose in contact", {{60, 50, touching}, {51, 50, touching}}, 1, 1, {1, 0}, {0, 1}},
      // 0.001 at the centre beats 1 / 2001 at 2000 pixels
      {"far free pose", {{50, 50, touching}, {2050, 50, free}}, 1, 0, {0, 1}, {0}},
      {"radius 0 misses the corner", {{50, 50, touching}}, 0, 0, {0}, {}},
      {"radius 0 on the pixel", {{50, 50, {{20, 20}, {80, 80}}}}, 0, 0, {0}, {0}},
      // a probe above row 0 of column 10 would read the last row of column 9
      // through the column-major index; outside the image nothing counts
      {"no wrap at the border", {{50, 50, {{-1, 10}, {80, 80}}}}, 0, 0, {0}, {}},
      {"inside the border", {{50, 50, {{99, 9}, {80, 80}}}}, 0, 0, {0}, {0}},
      {"between pixels", {{50, 50, {{20.5, 20}, {80, 80}}}}, 0, 0, {0}, {}},
      {"huge radius", {{50, 50, free}}, Value(1e15), 0, {0}, {0}},
  };
  for (const Case& k : cases) {
    const Selection s = choose(k.poses, fg, k.radius);
    EXPECT_EQ(s.best, k.best) << k.what;
    EXPECT_EQ(s.top_n, k.top_n) << k.what;
    EXPECT_EQ(s.removes, k.removes) << k.what;
  }
  const std::vector<Pose> three{{70, 50, free}, {55, 50, free}, {50, 60, free}};
  EXPECT_TRUE(choose(three, fg, 1, 0).top_n.empty());
  EXPECT_EQ(choose(three, fg, 1, 2).top_n, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(choose(three, fg, 1, Value(1e18)).top_n.size(), 3u);
  for (const auto& [radius, top_n, key] : std::vector<std::tuple<Value, Value, std::string>>{
           {-1, 3, "nb_radius"}, {1, -1, "top_n"}}) {
    try {
      choose(three, fg, radius, top_n);
      ADD_FAILURE() << key;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(choose({}, fg), std::out_of_range);
}
