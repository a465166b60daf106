// Edge-pair proposal timings on the sample frame (data/samples/frame1) with
// the shipped parameters (data/samples/edge_pair_params.json values) and
// angle_step 15 (13 angles):
//  - BM_EdgePairSerial: find_grip_candidates on the calling thread;
//  - BM_EdgePairPool/2: the same with the angle list in 2 parts on a pool of
//    2 workers (run with taskset -c 0,1 to hold it to two cores).
//  - BM_GripPoseFromEdges: the whole edge-pair grip detector (brannock) on the
//    same frame: proposal, one classifier call with the shipped grip network
//    (configs/belmarch/grip_net.cfg), cell-wise selection (ZORVEX_NEEDS_TORCH).
// Pin the serial figures with `taskset -c 0`.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "classifier/torch/torch_runtime.h"
#include "core/pool.h"
#include "core/sink.h"
#include "detectors/brannock.h"
#include "platform/velcor/bases.h"
#include "search/edge_pair.h"

using namespace zorvex;

namespace {

// The values of data/samples/brannock_params.json, angle_step 15, with the
// classifier patch settings of configs/belmarch/grip_net.cfg.
MapParams params() {
  MapParams p = *velcor::load_json_params(std::string(ZORVEX_SOURCE_DIR) + "/data/samples/brannock_params.json");
  p.set("angle_step", 15);
  p.set("input_shape", std::vector<double>{32, 32, 1});
  p.set("get_rgb", false);
  p.set("get_depth", true);
  p.set("depth2norm", false);
  return p;
}

const velcor::RGBD& sample() {
  static const velcor::RGBD frame = [] {
    const std::string dir = std::string(ZORVEX_SOURCE_DIR) + "/data/samples/";
    cv::Mat rgb = cv::imread(dir + "frame1_color.png", cv::IMREAD_COLOR);
    cv::Mat depth = cv::imread(dir + "frame1_depth.png", cv::IMREAD_UNCHANGED);
    if (rgb.empty() || depth.empty()) throw std::runtime_error("sample frame missing");
    return velcor::RGBD(rgb, depth, 300, 1200);
  }();
  return frame;
}

void BM_EdgePairSerial(benchmark::State& state) {
  cv::setNumThreads(1);
  const search::EdgePairConfig cfg = search::edge_pair_config(params());
  const AngleList angles = search::edge_pair_angles(15, true);  // as angle_step above
  size_t n = 0;
  for (auto _ : state) {
    auto grips = search::find_grip_candidates(sample(), cfg, angles, 0);
    n = grips.size();
    benchmark::DoNotOptimize(grips.data());
  }
  state.counters["grips"] = double(n);
}
BENCHMARK(BM_EdgePairSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EdgePairPool(benchmark::State& state) {
  cv::setNumThreads(1);
  const int workers = static_cast<int>(state.range(0));
  pool::init(workers);
  const search::EdgePairConfig cfg = search::edge_pair_config(params());
  const AngleList angles = search::edge_pair_angles(15, true);  // as angle_step above
  size_t n = 0;
  for (auto _ : state) {
    auto grips = search::find_grip_candidates(sample(), cfg, angles, workers);
    n = grips.size();
    benchmark::DoNotOptimize(grips.data());
  }
  state.counters["grips"] = double(n);
}
BENCHMARK(BM_EdgePairPool)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GripPoseFromEdges(benchmark::State& state) {
  cv::setNumThreads(1);
  torch_runtime_init();
  set_sink([](const std::string&) {});  // the detector's progress lines
  auto args = BasCifarClassfier::read_config(std::string(ZORVEX_SOURCE_DIR) + "/configs/belmarch/grip_net.cfg");
  const MapParams shipped = params();
  for (const auto& k : shipped.keys()) args->set(k, shipped.get(k));
  brannock::GripDetector det;
  det.load_params(args);
  size_t n = 0;
  for (auto _ : state) {
    GripsPtr grips = det.find_grip_pose_from_edges(sample());
    n = grips ? grips->grips().size() : 0;
  }
  set_sink({});
  state.counters["kept"] = double(n);
  state.counters["threads"] = torch_threads();
}
BENCHMARK(BM_GripPoseFromEdges)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
