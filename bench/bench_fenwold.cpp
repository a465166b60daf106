// Depth-variance suction and combined grasp detector timings on one core:
//  - the local plane fit alone and calc_depth_var (fit, probability map,
//    debug views) on a 640 x 480 depth image, window radius 5, scale 1;
//  - belmarch's find_grasp_pose on the sample frame (data/samples/frame1)
//    with one detection per object label and data/samples/processing/test.cfg.
// Run pinned: taskset -c 0 build/bench/bench_fenwold
#include <benchmark/benchmark.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "core/sink.h"
#include "detectors/belmarch.h"
#include "detectors/fenwold.h"
#include "sample_frame.h"

using namespace zorvex;
namespace fs = std::filesystem;

namespace {

cv::Mat noisy_depth() {
  cv::Mat d(480, 640, CV_16U);
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 1.0);
  for (int y = 0; y < d.rows; ++y)
    for (int x = 0; x < d.cols; ++x)
      d.at<uint16_t>(y, x) = static_cast<uint16_t>(700 + 0.3 * y + ((x / 80 + y / 60) % 2) * 40 + noise(rng));
  for (int k = 0; k < 2000; ++k) d.at<uint16_t>(int(rng() % 480), int(rng() % 640)) = 0;
  return d;
}

void BM_FitLocalPlanes(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat depth = noisy_depth();
  for (auto _ : state) {
    auto fit = search::fit_local_planes(depth, 1.0, 5);
    benchmark::DoNotOptimize(fit.a.data);
  }
}
BENCHMARK(BM_FitLocalPlanes)->Unit(benchmark::kMillisecond);

void BM_CalcDepthVar(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat depth = noisy_depth();
  const MapParams args{{"scale_depth", false}, {"scale", 1.0}, {"nb_radius", 5}, {"max_avg_height", 4.0}};
  for (auto _ : state) {
    auto f = fenwold::calc_depth_var(args, depth);  // no "results" folder here: writes are skipped
    benchmark::DoNotOptimize(f.prob_map.data);
  }
}
BENCHMARK(BM_CalcDepthVar)->Unit(benchmark::kMillisecond);

struct Sample {
  cv::Mat im, depth;
  std::vector<fenwold::ClassDetections> dets;
  Sample() {
    const bench::SampleFrame frame;
    im = frame.im;
    depth = frame.depth;
    dets.resize(2);
    dets[0].name = "__background__";
    dets[1].name = "object";
    for (size_t k = 0; k < frame.boxes.size(); ++k) {
      const cv::Rect& box = frame.boxes[k];
      proc::Detection d;
      d.x1 = box.x;
      d.y1 = box.y;
      d.x2 = box.x + box.width;
      d.y2 = box.y + box.height;
      d.score = 0.9;
      d.mask = frame.masks[k];
      dets[1].boxes.push_back(d);
    }
  }
};

void BM_FindGraspPose(benchmark::State& state) {
  cv::setNumThreads(1);
  static const Sample sample;
  // The working folder sits next to processing/ (a copy of the shipped settings).
  const fs::path root = fs::temp_directory_path() / ("bench_belmarch_" + std::to_string(getpid()));
  fs::create_directories(root / "run");
  fs::create_directories(root / "processing");
  fs::copy_file(fs::path(ZORVEX_SOURCE_DIR) / "data/samples/processing/test.cfg", root / "processing/test.cfg");
  const fs::path back = fs::current_path();
  fs::current_path(root / "run");
  set_sink([](const std::string&) {});
  for (auto _ : state) {
    auto r = belmarch::find_grasp_pose(sample.im, sample.depth, sample.dets);
    benchmark::DoNotOptimize(r.im.data);
  }
  set_sink({});
  fs::current_path(back);
  fs::remove_all(root);
}
BENCHMARK(BM_FindGraspPose)->Unit(benchmark::kMillisecond);

}  // namespace
