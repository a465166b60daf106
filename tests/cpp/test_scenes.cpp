#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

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
