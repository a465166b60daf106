// Region grip detector timings on one core:
//  - find_grip_loc on one 150 x 100 region, angle_step 10 (19 angles);
//  - the whole find_grip_pose on the sample frame with its detections given,
//    without and with the result images written.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <unistd.h>

#include "detectors/morvik.h"
#include "core/sink.h"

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

// The sample frame (data/samples/frame1) with one detection per object
// label, and the values of data/samples/region_grip_params.json.
struct Sample {
  morvik::Frame frame;
  std::vector<std::string> classes{"__background__", "object"};
  Sample() {
    const std::string dir = std::string(ZORVEX_SOURCE_DIR) + "/data/samples/";
    frame.im = cv::imread(dir + "frame1_color.png", cv::IMREAD_UNCHANGED);
    frame.depth = cv::imread(dir + "frame1_depth.png", cv::IMREAD_UNCHANGED);
    const cv::Mat labels = cv::imread(dir + "frame1_labels.png", cv::IMREAD_UNCHANGED);
    if (frame.im.empty() || frame.depth.empty() || labels.empty())
      throw std::runtime_error("sample frame missing under " + dir);
    frame.detections.resize(2);
    frame.detections[0].boxes = cv::Mat(0, 5, CV_64F);
    std::vector<cv::Mat> rows;
    double max_label = 0;
    cv::minMaxLoc(labels, nullptr, &max_label);
    for (int id = 1; id <= static_cast<int>(max_label); ++id) {
      const cv::Mat on = labels == id;
      const cv::Rect box = cv::boundingRect(on);
      if (box.empty()) continue;
      rows.push_back((cv::Mat_<double>(1, 5) << box.x, box.y, box.x + box.width,
                      box.y + box.height, 0.9));
      frame.detections[1].masks.push_back(on(box).clone());
    }
    cv::vconcat(rows, frame.detections[1].boxes);
  }
};

MapParams sample_params() {
  MapParams p = params();
  for (const auto& [k, v] : std::vector<std::pair<std::string, Value>>{
           {"crop_im", true}, {"crop_rect", std::vector<double>{40, 60, 460, 600}},
           {"depth_matting", true}, {"depth_matting_eps", 0.01}, {"min_size", 300},
           {"max_size", 40000}, {"grip_h", 20}, {"grip_w_min", 10}, {"grip_w_max", 160},
           {"grip_w_margin", 6}, {"grip_d_sigma", 30.0}, {"grip_deep", 15}})
    p.set(k, v);
  return p;
}

void find_grip_pose_in(benchmark::State& state, bool with_results) {
  cv::setNumThreads(1);
  static const Sample sample;
  const MapParams args = sample_params();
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
