// Instance-mask grip detector timings (run pinned to one core:
// taskset -c 0 build/bench/bench_sirbane):
//  - find_grip_pose on the sample frame (data/samples/frame1) with its
//    instance masks given (one full-frame mask per object label), with the
//    values of data/samples/instance_grip_params.json;
//  - find_grip_loc on one of those masks;
//  - the sweeps of all its masks on the whole turned square and in the
//    object window, for comparison.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "core/sink.h"
#include "detectors/sirbane.h"

using namespace zorvex;

namespace {

std::shared_ptr<MapParams> sample_params() {
  return std::make_shared<MapParams>(MapParams{
      {"config_file", ""}, {"checkpoint_file", ""}, {"line_thick", 2}, {"min_size", 200},
      {"max_size", 60000}, {"close_size", 5}, {"angle_step", 10}, {"npose", 3}, {"grip_h", 8},
      {"dy", 5}, {"grip_w_min", 8}, {"grip_w_max", 150}, {"center_prior", true},
      {"grip_d_sigma", 150.0}, {"grip_w_margin", 4}, {"nb_radius", 2}, {"top_n", 5}});
}

struct Sample {
  velcor::RGBD frame;
  std::vector<cv::Mat> masks;  // full-frame, 1 on the object
  Sample() {
    const std::string dir = std::string(ZORVEX_SOURCE_DIR) + "/data/samples/";
    cv::Mat bgr = cv::imread(dir + "frame1_color.png", cv::IMREAD_UNCHANGED);
    const cv::Mat depth = cv::imread(dir + "frame1_depth.png", cv::IMREAD_UNCHANGED);
    const cv::Mat labels = cv::imread(dir + "frame1_labels.png", cv::IMREAD_UNCHANGED);
    if (bgr.empty() || depth.empty() || labels.empty())
      throw std::runtime_error("sample frame missing under " + dir);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    frame = velcor::RGBD(rgb, depth);
    double max_label = 0;
    cv::minMaxLoc(labels, nullptr, &max_label);
    for (int id = 1; id <= static_cast<int>(max_label); ++id) {
      const cv::Mat on = (labels == id) / 255;
      if (cv::countNonZero(on)) masks.push_back(on);
    }
  }
};

const Sample& sample() {
  static const Sample s;
  return s;
}

void BM_FindGripPose(benchmark::State& state) {
  cv::setNumThreads(1);
  const sirbane::GripMaskRCNNModel det(sample_params());
  const sirbane::DetectFn given = [](const cv::Mat&) { return sample().masks; };
  set_sink([](const std::string&) {});
  for (auto _ : state) {
    cv::Mat out = det.find_grip_pose(sample().frame, "rgb", given);
    benchmark::DoNotOptimize(out.data);
  }
  set_sink({});
  state.counters["masks"] = static_cast<double>(sample().masks.size());
  state.counters["candidates"] =
      static_cast<double>(det.find_grip_pose_candidates(sample().masks).grips.size());
}
BENCHMARK(BM_FindGripPose)->Unit(benchmark::kMillisecond);

void BM_FindGripLoc(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto args = sample_params();
  const cv::Mat in_mask = sample().masks[0] * 255;
  for (auto _ : state) {
    auto g = sirbane::find_grip_loc(*args, in_mask);
    benchmark::DoNotOptimize(g.has_value());
  }
}
BENCHMARK(BM_FindGripLoc)->Unit(benchmark::kMillisecond);

// The sweeps of all masks: /0 on the whole turned square at every angle,
// /1 in the object's window (what find_grip_loc runs).
void BM_Sweeps(benchmark::State& state) {
  cv::setNumThreads(1);
  search::SweepSettings s;
  s.thetas = search::Lazy<AngleList>::fixed(arange_angles(10, true));
  s.npose = search::Lazy<std::int64_t>::fixed(3);
  s.grip_h = search::Lazy<std::int64_t>::fixed(8);
  s.dy = search::Lazy<std::int64_t>::fixed(5);
  s.grip_w_min = search::Lazy<double>::fixed(8);
  s.grip_w_max = search::Lazy<double>::fixed(150);
  s.center_prior = search::Lazy<bool>::fixed(true);
  s.grip_d_sigma = search::Lazy<double>::fixed(150);
  s.grip_w_margin = search::Lazy<std::int64_t>::fixed(4);
  s.object_window = state.range(0) != 0;
  std::vector<search::PaddedRegion> regions;
  for (const cv::Mat& m : sample().masks) regions.push_back(search::prepare_region(m * 255, 5, nullptr));
  for (auto _ : state)
    for (const auto& r : regions) benchmark::DoNotOptimize(search::sweep(r, s, nullptr).size());
}
BENCHMARK(BM_Sweeps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
