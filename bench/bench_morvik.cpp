// Region grip detector timings on one core:
//  - find_grip_loc on one 150 x 100 region, angle_step 10 (19 angles);
//  - the whole find_grip_pose on the sample frame with its detections given,
//    without and with the result images written.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/sink.h"
#include "detectors/morvik.h"
#include "sample_frame.h"

using namespace zorvex;

namespace {

// Base settings for the single-region benchmark; sample_params overrides some of them for the full
// frame.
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
  // A 150-row by 100-column region holding a filled ellipse centred at (50, 75), axes 35 and 62,
  // turned 20 degrees.
  cv::Mat mask = cv::Mat::zeros(150, 100, CV_8U);
  cv::ellipse(mask, cv::Point(50, 75), cv::Size(35, 62), 20, 0, 360, 255, cv::FILLED);
  // Depth is 160 x 110 at 700; the 100 x 150 window at (5, 5) matches the mask's size, so inside
  // the ellipse the object sits at 620, 80 nearer than the background, with a 5-pixel background
  // border all round.
  cv::Mat depth(160, 110, CV_16U, cv::Scalar(700));
  depth(cv::Rect(5, 5, 100, 150)).setTo(620, mask);
  const MapParams args = params();
  for (auto _ : state) {
    // The mask, depth and args stay the same each iteration, so only the search is timed.
    auto g = morvik::find_grip_loc(args, mask, depth, "0");
    benchmark::DoNotOptimize(g.found);
  }
}
BENCHMARK(BM_FindGripLoc)->Unit(benchmark::kMillisecond);

MapParams sample_params() {
  MapParams p = params();
  // Each pair overwrites the base value under its key: cropping on, depth matting on with eps
  // 0.01, and size and grip limits set for the sample frame.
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
  // Static storage: the sample frame is loaded once and shared by both benchmarks, and the lambda
  // below can use it without capturing it.
  static const bench::SampleFrame sample;
  morvik::Frame frame{sample.im, sample.depth, sample.detections};
  const MapParams args = sample_params();
  morvik::FrameHooks hooks;
  hooks.classes = [] { return sample.classes; };
  // Lives for the whole timed loop; with_results is the only difference between the two
  // benchmarks.
  const bench::Scratch scratch("bench_morvik", with_results);
  set_sink([](const std::string&) {});
  size_t grips = 0;
  for (auto _ : state) {
    auto r = morvik::find_grip_pose(args, frame, hooks);
    // The grip count of the last iteration.
    grips = r.widths.size();
  }
  set_sink({});
  state.counters["grips"] = static_cast<double>(grips);
}
void BM_FindGripPose(benchmark::State& state) { find_grip_pose_in(state, false); }
void BM_FindGripPoseWithImages(benchmark::State& state) { find_grip_pose_in(state, true); }
BENCHMARK(BM_FindGripPose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindGripPoseWithImages)->Unit(benchmark::kMillisecond);

}  // namespace
