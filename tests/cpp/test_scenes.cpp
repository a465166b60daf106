#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "scenes/scenes.h"

using namespace zorvex;

TEST(Scenes, WritesItsFilesOnlyInsideTheFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zorvex_scene_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  scenes::SceneOptions opt;
  opt.seed = 2;
  opt.num_objects = 3;
  const auto s = scenes::make_scene(opt);
  for (const char* bad : {"../escape", "a/b", ".."})
    EXPECT_THROW(scenes::write_scene(s, dir.string(), bad), std::invalid_argument) << bad;
  ASSERT_TRUE(scenes::write_scene(s, dir.string(), "f"));
  const cv::Mat depth = cv::imread((dir / "f_depth.png").string(), cv::IMREAD_UNCHANGED);
  const cv::Mat labels = cv::imread((dir / "f_labels.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(depth.type(), CV_16U);
  EXPECT_EQ(cv::countNonZero(depth != s.depth), 0);
  EXPECT_EQ(cv::countNonZero(labels != s.labels), 0);
  EXPECT_TRUE(fs::exists(dir / "f_color.png") && fs::exists(dir / "f_truth.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
  // a folder that does not exist: false, no throw
  EXPECT_FALSE(scenes::write_scene(s, (dir / "missing").string(), "f"));
  fs::remove_all(dir);
}

TEST(Scenes, TableDepthFollowsThePlane) {
  scenes::SceneOptions opt;
  opt.num_objects = 0;
  const auto s = scenes::make_scene(opt);
  const auto& c = s.options.camera;
  // the optical axis meets the table at the camera distance; every bare-table
  // pixel holds the plane's depth rounded to the millimetre
  EXPECT_NEAR(s.table_depth(c.cx, c.cy), c.distance, 1e-9);
  for (int v = 0; v < s.depth.rows; v += 37)
    for (int u = 0; u < s.depth.cols; u += 41)
      EXPECT_EQ(s.depth.at<uint16_t>(v, u), static_cast<uint16_t>(std::lround(s.table_depth(u, v)))) << u << "," << v;
}

// Objects as aggregates: kind, x, y, yaw (mm, degrees), tilt, size.
using Obj = scenes::SceneObject;

// Realism settings do nothing while the switch is off: the clean frames stay
// what they were.
TEST(Scenes, RealismOffLeavesTheCleanFrame) {
  scenes::SceneOptions clean;
  clean.seed = 4;
  clean.depth_noise = 1.0;
  clean.holes = 5;
  scenes::SceneOptions idle = clean;
  idle.realism = scenes::Realism::realistic();
  idle.realism.enabled = false;
  const auto a = scenes::make_scene(clean), b = scenes::make_scene(idle);
  EXPECT_EQ(cv::countNonZero(a.depth != b.depth), 0);
  EXPECT_EQ(cv::countNonZero(a.labels != b.labels), 0);
  cv::Mat diff;
  cv::absdiff(a.color, b.color, diff);
  EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
}

// A tapered part seen straight from above shows its wider end: a cup (wide
// top) its top rim, the same cup upside down its base on the table.
TEST(Scenes, TaperedPartsShowTheirWiderEnd) {
  for (bool upside_down : {false, true}) {
    scenes::SceneOptions opt;
    opt.camera.tilt_deg = 0.0;
    const cv::Vec3d size = upside_down ? cv::Vec3d(40, 80, 60) : cv::Vec3d(80, 40, 60);
    opt.objects = {Obj{scenes::Kind::Cup, 0, 0, 0, 0, size}};
    const auto s = scenes::make_scene(opt);
    const auto& o = s.objects[0];
    EXPECT_NEAR(o.height, 60.0, 1e-9);
    // the wide end lies at the top (660 mm away) or on the table (720 mm)
    const double depth = upside_down ? 720.0 : 660.0;
    EXPECT_NEAR(o.max_width.width, 615.0 * 80.0 / depth, 2.0) << upside_down;
    EXPECT_NEAR(o.min_width.width, o.max_width.width, 2.0);  // a disc
    // the rim's depth: the top face, or the slanted side down to the table
    double lo = 0, hi = 0;
    cv::minMaxLoc(s.depth, &lo, &hi, nullptr, nullptr, s.labels == 1);
    EXPECT_NEAR(lo, 660.0, 1.0);
    if (upside_down) EXPECT_GT(hi, 700.0);
    else EXPECT_LT(hi, 661.0);
  }
}

// Compound objects are one label each, stand on the table and fill their
// parts: a bottle is taller at its neck than at its shoulder, a tool lies.
TEST(Scenes, CompoundObjectsAreOneObjectEach) {
  scenes::SceneOptions opt;
  opt.objects = {Obj{scenes::Kind::Bottle, -120, 0, 0, 0, {60, 60, 160}},
                 Obj{scenes::Kind::Tool, 60, -80, 30, 0, {180, 28, 28}},
                 Obj{scenes::Kind::Clamp, 80, 120, 75, 0, {110, 70, 20}},
                 Obj{scenes::Kind::Rounded, -130, -130, 20, 0, {90, 60, 50}}};
  const auto s = scenes::make_scene(opt);
  ASSERT_EQ(s.objects.size(), 4u);
  const double heights[] = {160, 28, 20, 50};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(s.objects[k].height, heights[k], 1e-6) << k;
    EXPECT_TRUE(s.objects[k].standing) << k;
    EXPECT_TRUE(s.objects[k].free_standing) << k;
    // one connected region per object
    cv::Mat cc;
    EXPECT_EQ(cv::connectedComponents(s.object_mask(s.objects[k].id), cc, 8), 2) << k;
  }
  // the clamp's U leaves table between its jaws: its mask fills well under
  // its hull; a rounded box fills nearly all of it
  auto fill = [&](int id) {
    std::vector<cv::Point> pts, hull;
    cv::findNonZero(s.object_mask(id), pts);
    cv::convexHull(pts, hull);
    return double(cv::countNonZero(s.object_mask(id))) / cv::contourArea(hull);
  };
  EXPECT_LT(fill(3), 0.8);
  EXPECT_GT(fill(4), 0.95);
}

// The projector beside the camera (along +x) cannot light the table just
// left of a tall object: that strip loses its depth, nothing else does.
TEST(Scenes, ProjectorShadowsBesideTallObjects) {
  scenes::SceneOptions opt;
  opt.objects = {Obj{scenes::Kind::Box, 0, 0, 0, 0, {60, 60, 150}}};
  opt.realism.enabled = true;
  const auto lit = scenes::make_scene(opt);
  EXPECT_EQ(cv::countNonZero(lit.depth == 0), 0);
  opt.realism.projector_baseline = 75.0;
  const auto s = scenes::make_scene(opt);
  const cv::Mat lost = s.depth == 0;
  ASSERT_GT(cv::countNonZero(lost), 100);
  EXPECT_EQ(cv::countNonZero(lost & (s.labels == 1)), 0);  // the lit faces keep theirs
  const cv::Rect shadow = cv::boundingRect(lost), box = s.objects[0].box;
  EXPECT_LE(shadow.x, box.x);
  EXPECT_LE(shadow.br().x, box.x + box.width / 2);
  EXPECT_EQ(cv::countNonZero(s.labels != lit.labels), 0);  // the ground truth is the geometry
}

// Depth is quantised evenly in inverse depth: the steps between the values
// the table shows grow with the square of the depth.
TEST(Scenes, DepthStepsGrowWithDistance) {
  scenes::SceneOptions opt;
  opt.num_objects = 0;
  opt.camera.tilt_deg = 40.0;
  opt.realism.enabled = true;
  opt.realism.depth_step_1m = 20.0;
  const auto s = scenes::make_scene(opt);
  std::vector<int> values;
  for (int v = 0; v < s.depth.rows; ++v) values.push_back(s.depth.at<uint16_t>(v, 320));
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  ASSERT_GT(values.size(), 4u);
  for (size_t i = 1; i < values.size(); ++i) {
    const double mid = 0.5 * (values[i] + values[i - 1]);
    EXPECT_NEAR(values[i] - values[i - 1], 20.0 * mid * mid / 1e6, 1.5) << values[i];
  }
}

// A realistic frame: ragged outlines and lost depth, while the ground truth
// stays the exact geometry of the sensor-free frame of the same scene.
TEST(Scenes, RealisticFrameKeepsExactGroundTruth) {
  const auto s = scenes::make_scene(scenes::realistic_options(21));
  const auto clean = scenes::make_scene(scenes::sensor_free(s));
  EXPECT_EQ(cv::countNonZero(s.labels != clean.labels), 0);
  ASSERT_EQ(s.objects.size(), clean.objects.size());
  for (size_t k = 0; k < s.objects.size(); ++k) {
    EXPECT_EQ(s.objects[k].area, clean.objects[k].area);
    EXPECT_EQ(s.objects[k].box, clean.objects[k].box);
  }
  EXPECT_EQ(cv::countNonZero(clean.depth == 0), 0);
  EXPECT_GT(s.depth_missing, 0.01);
  EXPECT_LT(s.depth_missing, 0.35);
  // the depth outline of the objects wanders off the label outline
  const cv::Mat in_front = (clean.depth > 0) & (s.depth > 0);
  cv::Mat near_edge;
  cv::morphologyEx(s.labels > 0, near_edge, cv::MORPH_GRADIENT, cv::getStructuringElement(cv::MORPH_RECT, {5, 5}));
  cv::Mat d0, d1;
  clean.depth.convertTo(d0, CV_32F);
  s.depth.convertTo(d1, CV_32F);
  const cv::Mat moved = cv::abs(d0 - d1) > 10.0f;
  EXPECT_GT(cv::countNonZero(moved & near_edge & in_front), 200);
  // away from the outlines the depth is the geometry plus small noise
  EXPECT_LT(cv::countNonZero(moved & ~near_edge & in_front), 0.002 * s.depth.total());
}
