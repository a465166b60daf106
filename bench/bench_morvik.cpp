// Region grip detector timings on one core:
//  - find_grip_loc on one 150 x 100 region, angle_step 10 (19 angles);
//  - the whole find_grip_pose on the sample scene with its detections given,
//    without and with the result images written.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "detectors/morvik.h"
#include "platform/scenes.h"
#include "platform/sink.h"

using namespace zorvex;
namespace fs = std::filesystem;

namespace {

MapParams params() {
  return MapParams{{"show_steps", false},      {"min_size", 100},         {"max_size", 200000},
                   {"check_size", true},       {"depth_mask", false},     {"grip_w_margin", 5},
                   {"auto_cluster_depth", false}, {"close_size", 5},      {"angle_step", 10},
                   {"grip_h", 10},             {"grip_w_min", 5},         {"grip_w_max", 120},
                   {"marker_size", 5},         {"marker_thick", 1},       {"center_prior", true},
                   {"grip_d_sigma", 80.0},     {"check_collision", true}, {"grip_deep", 10},
                   {"crop_rect", std::vector<double>{0, 0, 480, 640}},   {"crop_im", false},
                   {"depth_matting", false},   {"rpn_theta", 0.5},        {"depth_matting_eps", 1e-3},
                   {"line_thick", 2},          {"show_mask", true},       {"text_scale", 0.6},
                   {"text_thick", 2},          {"min_depth", 300},        {"max_depth", 1200},
                   {"max_bg_rate", 0.5},       {"check_depth", true}};
}

void BM_FindGripLoc(benchmark::State& state) {
  cv::setNumThreads(1);
  cv::Mat mask = cv::Mat::zeros(150, 100, CV_8U);
  cv::ellipse(mask, cv::Point(50, 75), cv::Size(35, 62), 20, 0, 360, 255, cv::FILLED);
  cv::Mat depth(160, 110, CV_16U, cv::Scalar(700));
  depth(cv::Rect(5, 5, 100, 150)).setTo(620, mask);
  const MapParams args = params();
  for (auto _ : state) {
    auto g = morvik::find_grip_loc(args, mask, depth, "0");
    benchmark::DoNotOptimize(g.found);
  }
}
BENCHMARK(BM_FindGripLoc)->Unit(benchmark::kMillisecond);

// The sample scene and its detections taken from the scene's own labels.
struct Sample {
  morvik::Frame frame;
  std::vector<std::string> classes{"__background__", "object"};
  Sample() {
    scenes::SceneOptions opt;
    opt.seed = 7;
    const scenes::Scene scene = scenes::make_scene(opt);
    frame.im = scene.color;
    frame.depth = scene.depth;
    frame.detections.resize(2);
    frame.detections[0].boxes = cv::Mat(0, 5, CV_64F);
    std::vector<cv::Mat> rows;
    for (const auto& o : scene.objects) {
      if (o.box.empty()) continue;
      cv::Mat row = (cv::Mat_<double>(1, 5) << o.box.x, o.box.y, o.box.x + o.box.width,
                     o.box.y + o.box.height, 0.9);
      rows.push_back(row);
      frame.detections[1].masks.push_back(scene.object_mask(o.id)(o.box).clone());
    }
    cv::vconcat(rows, frame.detections[1].boxes);
  }
};

void find_grip_pose_in(benchmark::State& state, bool with_results) {
  cv::setNumThreads(1);
  static const Sample sample;
  const MapParams args = params();
  morvik::FrameHooks hooks;
  hooks.classes = [] { return sample.classes; };
  // Run in a scratch folder: "../results" exists only when the images are written.
  const fs::path root = fs::temp_directory_path() / ("bench_morvik_" + std::to_string(getpid()));
  fs::create_directories(root / "run");
  if (with_results) fs::create_directories(root / "results");
  const fs::path back = fs::current_path();
  fs::current_path(root / "run");
  set_sink([](const std::string&) {});
  size_t grips = 0;
  for (auto _ : state) {
    auto r = morvik::find_grip_pose(args, sample.frame, hooks);
    grips = r.widths.size();
  }
  set_sink({});
  fs::current_path(back);
  fs::remove_all(root);
  state.counters["grips"] = static_cast<double>(grips);
}
void BM_FindGripPose(benchmark::State& state) { find_grip_pose_in(state, false); }
void BM_FindGripPoseWithImages(benchmark::State& state) { find_grip_pose_in(state, true); }
BENCHMARK(BM_FindGripPose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindGripPoseWithImages)->Unit(benchmark::kMillisecond);

}  // namespace
