// Multi-pose grip detector timings on one core:
//  - find_grip_loc on one 150 x 100 region, angle_step 10 (19 angles), three slots;
//  - the whole find_grip_pose on the sample frame with its detections given
//    and data/samples/tavrel_params.json, without and with the result images.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/sink.h"
#include "detectors/tavrel.h"
#include "sample_frame.h"

using namespace zorvex;

namespace {

// Every option both benchmarks pass, in one set; the loc benchmark changes only grip_w_max, and
// both use npose 3 and angle_step 10.
MapParams params() {
  return MapParams{{"show_steps", false},      {"have_depth", true},      {"min_size", 300},
                   {"max_size", 40000},        {"check_size", true},      {"depth_mask", false},
                   {"grip_w_margin", 6},       {"auto_cluster_depth", false}, {"close_size", 5},
                   {"angle_step", 10},         {"npose", 3},              {"grip_h", 8},
                   {"dy", 6},                  {"grip_w_min", 10},        {"grip_w_max", 160},
                   {"marker_size", 8},         {"marker_thick", 2},       {"center_prior", true},
                   {"grip_d_sigma", 30.0},     {"check_collision", true}, {"grip_deep", 15},
                   {"crop_rect", std::vector<double>{40, 60, 460, 600}},  {"crop_im", true},
                   {"depth_matting", true},    {"rpn_theta", 0.5},        {"depth_matting_eps", 0.01},
                   {"line_thick", 2},          {"show_mask", true},       {"text_scale", 0.5},
                   {"text_thick", 1},          {"min_depth", 300},        {"max_depth", 1500},
                   {"max_bg_rate", 0.5},       {"check_depth", true},
                   {"classes", std::string("object")}};
}

void BM_TavrelFindGripLoc(benchmark::State& state) {
  // Keeps OpenCV's own loops on the calling thread so the figures are one-core timings.
  cv::setNumThreads(1);
  cv::Mat mask = cv::Mat::zeros(150, 100, CV_8U);
  // The filled ellipse is centred at (50, 75), with half-axes 35 and 62, turned 20 degrees, in a
  // 100-wide, 150-high mask.
  cv::ellipse(mask, cv::Point(50, 75), cv::Size(35, 62), 20, 0, 360, 255, cv::FILLED);
  // The depth image is 6 pixels larger than the mask on every side (150+12 by 100+12); the Rect at
  // (6, 6) lines the object up with the mask at depth 620 against 700.
  cv::Mat depth(162, 112, CV_16U, cv::Scalar(700));
  depth(cv::Rect(6, 6, 100, 150)).setTo(620, mask);
  MapParams args = params();
  // Only this copy changes, from 160 to 120.
  args.set("grip_w_max", 120);
  size_t grips = 0;
  for (auto _ : state) {
    auto g = tavrel::find_grip_loc(args, mask, depth, true, "0");
    // Only the last iteration's pose count is reported.
    grips = g.poses.size();
  }
  state.counters["grips"] = static_cast<double>(grips);
}
BENCHMARK(BM_TavrelFindGripLoc)->Unit(benchmark::kMillisecond);

void find_grip_pose_in(benchmark::State& state, bool with_results) {
  cv::setNumThreads(1);
  // Static, so the sample frame is read from disk once and both pose benchmarks share it.
  static const bench::SampleFrame sample;
  tavrel::Frame frame{sample.im, true, sample.depth, sample.detections};
  MapParams args = params();
  tavrel::FrameHooks hooks;
  // The lambda captures nothing; it can still name sample because sample is a static local.
  hooks.classes = [] { return sample.classes; };
  // While it lives, the run works in a temporary folder; result images are written only when
  // with_results creates the results folder.
  const bench::Scratch scratch("bench_tavrel", with_results);
  // Swallows printed lines during timing; set_sink({}) restores the default afterwards.
  set_sink([](const std::string&) {});
  size_t grips = 0;
  for (auto _ : state) {
    auto r = tavrel::find_grip_pose(args, frame, hooks);
    grips = r.widths.size();
  }
  set_sink({});
  state.counters["grips"] = static_cast<double>(grips);
}
void BM_TavrelFindGripPose(benchmark::State& state) { find_grip_pose_in(state, false); }
void BM_TavrelFindGripPoseWithImages(benchmark::State& state) { find_grip_pose_in(state, true); }
BENCHMARK(BM_TavrelFindGripPose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TavrelFindGripPoseWithImages)->Unit(benchmark::kMillisecond);

}  // namespace
