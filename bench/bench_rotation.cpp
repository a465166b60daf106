// The mask rotation over one 10-degree sweep (0..180, 19 angles) of a
// 401 x 401 8-bit mask, the size a region search pads its masks to.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "core/geometry.h"

namespace {

cv::Mat make_mask() {
  cv::Mat m = cv::Mat::zeros(401, 401, CV_8U);
  cv::RNG rng(7);
  for (int i = 0; i < 40; ++i) {
    const int x = rng.uniform(20, 360), y = rng.uniform(20, 360);
    m(cv::Rect(x, y, rng.uniform(5, 40), rng.uniform(5, 40))).setTo(255);
  }
  return m;
}

// All 19 angles per iteration, each into its own reused output (the form a
// sweep uses: no allocation once the outputs exist).
void BM_RotateMaskSweep(benchmark::State& state) {
  const cv::Mat mask = make_mask();
  std::vector<cv::Mat> out(19);
  for (auto _ : state) {
    for (int i = 0; i < 19; ++i) zorvex::rotate_mask(mask, 10.0 * i, out[i]);
    benchmark::DoNotOptimize(out.back().data);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RotateMaskSweep)->Unit(benchmark::kMillisecond);

// The same with a new output per angle (what a caller that keeps every turned
// mask pays).
void BM_RotateMaskSweepNewOutputs(benchmark::State& state) {
  const cv::Mat mask = make_mask();
  for (auto _ : state) {
    for (int i = 0; i < 19; ++i) {
      cv::Mat r = zorvex::rotate_mask(mask, 10.0 * i);
      benchmark::DoNotOptimize(r.data);
    }
  }
}
BENCHMARK(BM_RotateMaskSweepNewOutputs)->Unit(benchmark::kMillisecond);

// One angle, to see the per-rotation cost.
void BM_RotateMaskOne(benchmark::State& state) {
  const cv::Mat mask = make_mask();
  cv::Mat out;
  const double angle = static_cast<double>(state.range(0));
  for (auto _ : state) {
    zorvex::rotate_mask(mask, angle, out);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_RotateMaskOne)->Arg(0)->Arg(30)->Arg(90)->Unit(benchmark::kMicrosecond);

}  // namespace
