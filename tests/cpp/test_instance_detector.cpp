#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "platform/daskel/instance_detector.h"
#include "scenes/scenes.h"

using namespace zorvex;
using daskel::Detections;
using daskel::SegmenterSettings;

namespace {

double iou(const cv::Mat& a, const cv::Mat& b) {
  const int inter = cv::countNonZero(a & b), uni = cv::countNonZero(a | b);
  return uni ? double(inter) / uni : 0.0;
}

// Best IoU of each ground-truth object against the detections.
std::vector<double> best_ious(const scenes::Scene& s, const Detections& d) {
  std::vector<double> out;
  for (const auto& o : s.objects) {
    const cv::Mat gt = s.object_mask(o.id);
    double best = 0;
    for (size_t i = 0; i < d.instances.size(); ++i) best = std::max(best, iou(gt, d.full_mask(i, 255)));
    out.push_back(best);
  }
  return out;
}

scenes::SceneObject obj(scenes::Kind k, double x, double y, cv::Vec3d size, cv::Vec3b color = {40, 40, 200}) {
  scenes::SceneObject o;
  o.kind = k;
  o.x = x;
  o.y = y;
  o.size = size;
  o.color = color;
  return o;
}

}  // namespace

TEST(InstanceDetector, FindsEveryStandingObjectOnce) {
  struct Case {
    std::uint64_t seed;
    int objects;
    double depth_noise, color_noise;
    int holes;
    double dropout;
  } cases[] = {{21, 6, 0, 0, 0, 0},     {22, 8, 1.5, 0, 10, 0},   {23, 7, 2.5, 2, 30, 0.3},
               {24, 9, 1.0, 0, 0, 0.5}, {25, 5, 3.0, 3, 40, 0.2}, {26, 10, 1.5, 1, 15, 0.1}};
  for (const auto& c : cases) {
    scenes::SceneOptions opt;
    opt.seed = c.seed;
    opt.num_objects = c.objects;
    opt.depth_noise = c.depth_noise;
    opt.color_noise = c.color_noise;
    opt.holes = c.holes;
    opt.edge_dropout = c.dropout;
    const auto s = scenes::make_scene(opt);
    for (bool with_color : {true, false}) {
      const Detections d = daskel::segment(with_color ? s.color : cv::Mat(), s.depth);
      ASSERT_TRUE(d.used_depth) << c.seed;
      const auto ious = best_ious(s, d);
      for (size_t k = 0; k < s.objects.size(); ++k)
        if (s.objects[k].standing)
          EXPECT_GE(ious[k], 0.8) << "seed " << c.seed << " object " << s.objects[k].id << " colour " << with_color;
      // nothing found that is not an object, and no object found twice
      for (size_t i = 0; i < d.instances.size(); ++i) {
        const cv::Mat m = d.full_mask(i, 255);
        int hits = 0;
        for (const auto& o : s.objects) hits += iou(m, s.object_mask(o.id)) > 0.5;
        EXPECT_EQ(hits, 1) << "seed " << c.seed << " instance " << i;
        EXPECT_GT(d.instances[i].score, 0.5);
        EXPECT_LE(d.instances[i].score, 1.0);
        if (i) EXPECT_LE(d.instances[i].score, d.instances[i - 1].score);
      }
    }
  }
}

// Touching objects of one colour: each seam is cut by its own rule; with that
// rule switched off the pair merges, so the rule is what splits it.
TEST(InstanceDetector, TouchingObjectsSplitAtDepthSteps) {
  using K = scenes::Kind;
  using Set = std::vector<std::pair<const char*, double>>;
  struct Case {
    const char* name;
    std::vector<scenes::SceneObject> objects;
    Set base;  // settings of the run that must split
    Set off;   // the responsible rule switched off: the pair merges
  } cases[] = {
      // a tall cylinder beside a low box: the depth steps down at the seam
      {"step",
       {obj(K::Cylinder, 60, -60, {60, 60, 70}), obj(K::Box, 135, -60, {90, 70, 40})},
       {{"crease_depth", 0}},
       {{"jump", 1e6}, {"jump_ratio", 0}}},
      // a low box beside a taller one whose side rises from its top: a valley
      {"valley", {obj(K::Box, -120, 40, {70, 60, 90}), obj(K::Box, -50, 55, {70, 60, 45})}, {},
       {{"crease_depth", 0}}},
      // a low box in front of a taller one: the taller one's face rises behind it
      {"valley behind", {obj(K::Box, 50, -40, {80, 60, 40}), obj(K::Box, 50, 20, {80, 60, 90})}, {},
       {{"crease_depth", 0}}},
      // flush front faces, different colours: only colour tells them apart
      {"colour", {obj(K::Box, -120, 40, {70, 60, 90}), obj(K::Box, -50, 40, {70, 60, 45}, {60, 170, 50})}, {},
       {{"chroma_jump", 0}}},
  };
  for (const auto& c : cases) {
    for (double noise : {0.0, 2.0}) {
      scenes::SceneOptions opt;
      opt.objects = c.objects;
      opt.depth_noise = noise;
      const auto s = scenes::make_scene(opt);
      SegmenterSettings base;
      for (const auto& [k, v] : c.base) base.set(k, v);
      const Detections d = daskel::segment(s.color, s.depth, base);
      ASSERT_EQ(d.instances.size(), 2u) << c.name << " noise " << noise;
      for (double v : best_ious(s, d)) EXPECT_GE(v, 0.8) << c.name << " noise " << noise;
      SegmenterSettings off = base;
      for (const auto& [k, v] : c.off) off.set(k, v);
      EXPECT_EQ(daskel::segment(s.color, s.depth, off).instances.size(), 1u) << c.name << " rule off";
    }
  }
}

TEST(InstanceDetector, EmptyTableGivesNothing) {
  struct Case {
    double depth_noise, color_noise;
    int holes;
    bool with_depth, with_color;
  } cases[] = {{0, 0, 0, true, true}, {2.5, 2, 40, true, true}, {2.5, 2, 40, true, false},
               {0, 2, 0, false, true}};
  for (const auto& c : cases) {
    scenes::SceneOptions opt;
    opt.num_objects = 0;
    opt.depth_noise = c.depth_noise;
    opt.color_noise = c.color_noise;
    opt.holes = c.holes;
    const auto s = scenes::make_scene(opt);
    const Detections d =
        daskel::segment(c.with_color ? s.color : cv::Mat(), c.with_depth ? s.depth : cv::Mat());
    EXPECT_TRUE(d.instances.empty()) << c.depth_noise << " " << c.with_depth << c.with_color;
    EXPECT_EQ(d.used_depth, c.with_depth);
  }
}

TEST(InstanceDetector, ColourRoadWithoutUsableDepth) {
  scenes::SceneOptions opt;
  opt.seed = 31;
  opt.num_objects = 7;
  opt.color_noise = 2.0;
  const auto s = scenes::make_scene(opt);
  const cv::Mat no_depth = cv::Mat::zeros(s.depth.size(), CV_16U);
  for (const cv::Mat& depth : {cv::Mat(), no_depth}) {
    const Detections d = daskel::segment(s.color, depth);
    EXPECT_FALSE(d.used_depth);
    const auto ious = best_ious(s, d);
    for (size_t k = 0; k < s.objects.size(); ++k)
      if (s.objects[k].standing) EXPECT_GE(ious[k], 0.8) << s.objects[k].id;
    EXPECT_LE(d.instances.size(), s.objects.size());
  }
  // neither image usable: nothing, and no crash
  EXPECT_TRUE(daskel::segment(cv::Mat(), no_depth).instances.empty());
}

TEST(InstanceDetector, PerClassFormAndFullMasks) {
  scenes::SceneOptions opt;
  opt.seed = 5;
  opt.num_objects = 4;
  const auto s = scenes::make_scene(opt);
  const Detections d = daskel::segment(s.color, s.depth);
  ASSERT_EQ(d.instances.size(), 4u);
  const auto pc = daskel::per_class(d, {"__background__", "object", "other"});
  ASSERT_EQ(pc.size(), 3u);
  EXPECT_EQ(pc[0].boxes.rows, 0);
  EXPECT_EQ(pc[0].boxes.cols, 5);
  EXPECT_EQ(pc[2].boxes.rows, 0);
  EXPECT_TRUE(pc[2].masks.empty());
  ASSERT_EQ(pc[1].boxes.rows, 4);
  for (int i = 0; i < 4; ++i) {
    const double* b = pc[1].boxes.ptr<double>(i);
    const cv::Mat& m = pc[1].masks[i];
    // box-sized, 0/255, and the box is tight (x2, y2 exclusive)
    ASSERT_EQ(m.rows, int(b[3] - b[1]));
    ASSERT_EQ(m.cols, int(b[2] - b[0]));
    EXPECT_EQ(cv::countNonZero((m != 0) & (m != 255)), 0);
    EXPECT_GT(cv::countNonZero(m.row(0)), 0);
    EXPECT_GT(cv::countNonZero(m.col(m.cols - 1)), 0);
    EXPECT_EQ(b[4], d.instances[i].score);
    const cv::Mat full = d.full_mask(i);
    EXPECT_EQ(cv::countNonZero(full), cv::countNonZero(m));
    EXPECT_EQ(cv::countNonZero(full(cv::Rect(cv::Point(int(b[0]), int(b[1])), cv::Point(int(b[2]), int(b[3]))))),
              cv::countNonZero(m));
  }
  for (const auto& classes : std::vector<std::vector<std::string>>{{"__background__"}, {}}) {
    const auto none = daskel::per_class(d, classes);
    EXPECT_EQ(none.size(), classes.size());
    for (const auto& c : none) EXPECT_EQ(c.boxes.rows, 0);
  }
  EXPECT_EQ(cv::countNonZero(d.full_mask(99)), 0);
}

TEST(InstanceDetector, SettingsAndInputsAreChecked) {
  struct Bad {
    const char* key;
    double value;
  } bad[] = {{"plane_step", 0},    {"plane_iterations", 0.5}, {"crease_step", -1}, {"min_area", 0},
             {"area_scale", 0},   {"height_scale", -2},      {"color_scale", 0},  {"jump", -1},
             {"plane_tolerance", 0}, {"no_such_setting", 1}};
  for (const auto& b : bad) {
    SegmenterSettings s;
    try {
      s.set(b.key, b.value);
      ADD_FAILURE() << b.key << " accepted " << b.value;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.key), std::string::npos) << e.what();
    }
  }
  SegmenterSettings s;
  for (const auto& k : SegmenterSettings::keys()) s.set(k, s.get(k));  // every default is accepted
  const cv::Mat c(10, 10, CV_8UC3, cv::Scalar::all(100)), d(12, 10, CV_16U, cv::Scalar(700));
  EXPECT_THROW(daskel::segment(cv::Mat(), cv::Mat()), std::invalid_argument);
  EXPECT_THROW(daskel::segment(c, d), std::invalid_argument);
  // tiny frames: nothing to find, no crash
  EXPECT_TRUE(daskel::segment(c, cv::Mat(10, 10, CV_16U, cv::Scalar(700))).instances.empty());
  EXPECT_TRUE(daskel::segment(cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(9)), cv::Mat()).instances.empty());
}

// Parts of one object that depth steps or lost samples cut apart join again,
// each by its own rule; with that rule switched off the object falls apart.
TEST(InstanceDetector, PartsOfOneObjectJoin) {
  using K = scenes::Kind;
  using Set = std::vector<std::pair<const char*, double>>;
  struct Case {
    const char* name;
    scenes::SceneObject object;
    int lost_rows;  // a band of rows across the object without depth (0: none)
    double tilt;    // camera
    Set off;
  } cases[] = {
      // seen from above, the neck stands on the shoulder, a depth step all round it
      {"neck", obj(K::Bottle, 0, 0, {64, 64, 170}), 0, 0.0, {{"enclosed_share", 2.0}}},  // more than all: never
      // the thin shaft leaves the handle's end a step lower
      {"shaft", obj(K::Tool, 0, 0, {200, 30, 30}), 0, 25.0, {{"thin_width", 0}}},
      // a band of lost depth cuts a box in two
      {"band", obj(K::Box, 0, 0, {90, 70, 60}), 8, 25.0, {{"merge_chroma", 0}}},
  };
  for (const auto& c : cases) {
    scenes::SceneOptions opt;
    opt.camera.tilt_deg = c.tilt;
    opt.objects = {c.object};
    opt.depth_noise = 1.0;
    auto s = scenes::make_scene(opt);
    if (c.lost_rows) {
      const cv::Rect box = s.objects[0].box;
      s.depth(cv::Rect(0, box.y + box.height / 2 - c.lost_rows / 2, s.depth.cols, c.lost_rows)).setTo(0);
    }
    const Detections d = daskel::segment(s.color, s.depth);
    ASSERT_EQ(d.instances.size(), 1u) << c.name;
    EXPECT_GE(best_ious(s, d)[0], 0.85) << c.name;
    SegmenterSettings off;
    for (const auto& [k, v] : c.off) off.set(k, v);
    EXPECT_EQ(daskel::segment(s.color, s.depth, off).instances.size(), 2u) << c.name << " rule off";
    // without colour nothing tells the parts are one
    EXPECT_GE(daskel::segment(cv::Mat(), s.depth).instances.size(), 2u) << c.name << " no colour";
  }
}

// A dark object loses much of its depth in patches: the missing samples
// join it by their brightness, from any distance, and not the table's.
TEST(InstanceDetector, DarkObjectsKeepTheirLostDepth) {
  scenes::SceneOptions opt;
  opt.objects = {obj(scenes::Kind::Box, -80, 0, {90, 70, 50}), obj(scenes::Kind::Box, 90, 30, {70, 60, 80}, {60, 170, 50})};
  opt.objects[0].material = scenes::Material::Dark;
  opt.realism.enabled = true;  // materials show only in the realistic look
  opt.seed = 3;
  const auto s = scenes::make_scene(opt);
  ASSERT_GT(s.objects[0].depth_missing, 0.3);
  const Detections d = daskel::segment(s.color, s.depth);
  ASSERT_EQ(d.instances.size(), 2u);
  for (double v : best_ious(s, d)) EXPECT_GE(v, 0.85);
}
