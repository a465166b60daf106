// The image-scanning proposal (wistmoor) and the classifier grip detector
// (drovane) on the sample frame (data/samples/frame1) with their shipped
// settings (data/samples/wistmoor_params.json, data/samples/drovane.cfg;
// angle_step 10, 19 angles) (ZORVEX_NEEDS_TORCH):
//  - BM_WistmoorSerial: the proposal on the calling thread (the debug path
//    without displays);
//  - BM_WistmoorPool/2: the angle list in 2 parts on a pool of 2 workers
//    (run with taskset -c 0,1);
//  - BM_DrovaneSearch/k: set-up and search into the prior-slot table (npose
//    64) on the sample depth as shipped (k 0), in 0.1 mm units (1), in
//    0.01 mm units as 32-bit integers (2) and with 0-60 mm noise added (3);
//  - BM_DrovanePredict: the whole predict_dict road with the shipped grip
//    classifier scoring the kept grips in one call.
// Pin the one-core figures with `taskset -c 0`.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "classifier/patch_classifier.h"
#include "classifier/torch/torch_runtime.h"
#include "core/pool.h"
#include "core/sink.h"
#include "detectors/drovane.h"
#include "detectors/wistmoor.h"

using namespace zorvex;

namespace {

cv::Mat sample_image(const char* name, int flags) {
  const cv::Mat m = cv::imread(std::string(ZORVEX_SOURCE_DIR) + "/data/samples/" + name, flags);
  if (m.empty()) throw std::runtime_error(std::string("sample image missing: ") + name);
  return m;
}

MapParams wistmoor_params() {
  return MapParams{{"grad_rad", 2},       {"depth_grad_thresh", 15},
                   {"erode_h", 5},        {"dy", 6},
                   {"angle_step", 10},    {"grip_w_min", 8},
                   {"grip_w_max", 120},   {"test_grip_hs", std::vector<double>{7}},
                   {"test_grip_w_margins", std::vector<double>{6}},
                   {"input_shape", std::vector<double>{32, 32, 1}},
                   {"get_rgb", false},    {"get_depth", true},
                   {"depth2norm", false}, {"grip_deep_max", 30},
                   {"grip_deep_min", 5}};
}

const velcor::RGBD& wistmoor_frame() {
  static const velcor::RGBD f(sample_image("frame1_color.png", cv::IMREAD_COLOR),
                              sample_image("frame1_depth.png", cv::IMREAD_UNCHANGED), 300, 1500,
                              velcor::WorkSpace(velcor::Box{60, 40, 600, 460}, {}));
  return f;
}

void run_wistmoor(benchmark::State& state, int workers) {
  cv::setNumThreads(1);
  if (workers > 0) pool::init(workers);
  const MapParams p = wistmoor_params();
  const search::EdgePairConfig cfg = wistmoor::config(p);
  const AngleList angles = search::edge_pair_angles(10, true);
  size_t n = 0;
  for (auto _ : state) {
    auto grips = search::find_grip_candidates(wistmoor_frame(), cfg, angles, workers);
    n = grips.size();
    benchmark::DoNotOptimize(grips.data());
  }
  state.counters["grips"] = double(n);
}

void BM_WistmoorSerial(benchmark::State& state) { run_wistmoor(state, 0); }
BENCHMARK(BM_WistmoorSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WistmoorPool(benchmark::State& state) { run_wistmoor(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_WistmoorPool)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

std::shared_ptr<MapParams> drovane_params() {
  static const std::shared_ptr<MapParams> p =
      BasCifarClassfier::read_config(std::string(ZORVEX_SOURCE_DIR) + "/data/samples/drovane.cfg");
  return p;
}

// The sample depth as shipped (0), in 0.1 mm units (1), in 0.01 mm units as
// 32-bit integers (2), and plus uniform noise of 0 to 60 mm (3): the same
// scene with ever more depth edges for the search to pair.
cv::Mat drovane_depth(int kind) {
  const cv::Mat plain = sample_image("frame1_depth.png", cv::IMREAD_UNCHANGED);
  cv::Mat out;
  switch (kind) {
    case 1: plain.convertTo(out, CV_16U, 10); break;
    case 2: plain.convertTo(out, CV_32S, 100); break;
    case 3: {
      cv::Mat noise(plain.size(), CV_64F), d;
      cv::RNG(0).fill(noise, cv::RNG::UNIFORM, 0, 60);
      plain.convertTo(d, CV_64F);
      d += noise;
      d.setTo(0, plain == 0);
      d.convertTo(out, CV_16U);
      break;
    }
    default: out = plain;
  }
  return out;
}

void BM_DrovaneSearch(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto p = drovane_params();
  const ombry::RGBD f(cv::Mat(), drovane_depth(static_cast<int>(state.range(0))));
  size_t n = 0;
  for (auto _ : state) {
    drovane::SlotTable table(p->get_int("npose"));
    drovane::search(*p, drovane::set_up(*p, f), f, table);
    n = table.filled().size();
  }
  state.counters["kept"] = double(n);
}
BENCHMARK(BM_DrovaneSearch)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrovanePredict(benchmark::State& state) {
  cv::setNumThreads(1);
  torch_runtime_init();
  const auto p = drovane_params();
  BasCifarClassfier clf(p);
  const drovane::GripDetector det(p);
  const drovane::Evaluator ev = [&clf](const std::vector<ombry::RGBD>& frames) {
    return clf.predict_rgbds(std::vector<velcor::RGBD>(frames.begin(), frames.end()));
  };
  const cv::Mat depth = sample_image("frame1_depth.png", cv::IMREAD_UNCHANGED);
  const cv::Mat rgb = sample_image("frame1_color.png", cv::IMREAD_COLOR);
  set_sink([](const std::string&) {});  // the timing lines
  size_t n = 0;
  for (auto _ : state) {
    auto grips = det.predict(depth, rgb, ev);
    n = grips ? grips->size() : 0;
  }
  set_sink({});
  state.counters["grips"] = double(n);
  state.counters["torch_threads"] = torch_threads();
}
BENCHMARK(BM_DrovanePredict)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
