// Instance detector on the 640x480 sample frame, one core (OpenCV threads off).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "platform/daskel/instance_detector.h"
#include "scenes/scenes.h"

using namespace zorvex;

namespace {

// The sample colour image and its depth image, both read as stored (IMREAD_UNCHANGED keeps the
// depth file's bit depth).
struct Frame {
  cv::Mat color, depth;
};

const Frame& sample() {
  // Function-local static: the two files are read once, on the first call, and both segment
  // benchmarks share the same images; a missing file throws runtime_error, so the benchmark fails
  // instead of timing empty input.
  static const Frame f = [] {
    const std::string dir = std::string(ZORVEX_SOURCE_DIR) + "/data/samples/";
    Frame fr{cv::imread(dir + "frame1_color.png", cv::IMREAD_UNCHANGED),
             cv::imread(dir + "frame1_depth.png", cv::IMREAD_UNCHANGED)};
    if (fr.color.empty() || fr.depth.empty()) throw std::runtime_error("sample frame1 not found in " + dir);
    return fr;
  }();
  return f;
}

void BM_InstanceDetectorDepth(benchmark::State& state) {
  // 0 switches OpenCV's own threading off, so the call runs on one core.
  cv::setNumThreads(0);
  const Frame& f = sample();
  size_t n = 0;
  for (auto _ : state) {
    auto d = daskel::segment(f.color, f.depth);
    n = d.instances.size();
    benchmark::DoNotOptimize(d);
  }
  // The instance count of the last iteration only.
  state.counters["instances"] = double(n);
}
BENCHMARK(BM_InstanceDetectorDepth)->Unit(benchmark::kMillisecond);

void BM_InstanceDetectorColourOnly(benchmark::State& state) {
  cv::setNumThreads(0);
  const Frame& f = sample();
  size_t n = 0;
  for (auto _ : state) {
    // An empty Mat in place of depth, so the same call is timed with colour alone.
    auto d = daskel::segment(f.color, cv::Mat());
    n = d.instances.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["instances"] = double(n);
}
BENCHMARK(BM_InstanceDetectorColourOnly)->Unit(benchmark::kMillisecond);

void BM_SceneGenerator(benchmark::State& state) {
  scenes::SceneOptions opt;
  opt.seed = 1;
  opt.num_objects = 6;
  opt.depth_noise = 1.0;
  opt.holes = 12;
  // The options are fixed before the loop (seed 1), and each iteration builds a whole new scene
  // from them.
  for (auto _ : state) benchmark::DoNotOptimize(scenes::make_scene(opt));
}
BENCHMARK(BM_SceneGenerator)->Unit(benchmark::kMillisecond);

}  // namespace
