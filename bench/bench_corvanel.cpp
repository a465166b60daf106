// Multiscale suction detector on the sample frame (ZORVEX_NEEDS_TORCH):
// find_suction_pose_multiscale with the shipped suction weights and
// data/samples/corvanel_params.json, workspace box (40, 40, 600, 440), the
// classifier call included. Arguments: stride, use_ray. Counters: the
// candidates and patches scored per frame, the points kept.
// Run on two cores:
//   ZORVEX_CPU_COUNT=2 taskset -c 0,1 build/bench/bench_corvanel
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "classifier/torch/torch_runtime.h"
#include "core/sink.h"
#include "detectors/corvanel.h"
#include "sample_frame.h"

using namespace zorvex;

namespace {

const std::string kDir = std::string(ZORVEX_SOURCE_DIR);

// The numbers, lists and rows of a flat JSON object (truth values read as 0 / 1).
void add_json(MapParams& p, const std::string& path) {
  cv::FileStorage fs(path, cv::FileStorage::READ | cv::FileStorage::FORMAT_JSON);
  if (!fs.isOpened()) throw std::runtime_error("cannot read " + path);
  for (const cv::FileNode& n : fs.root()) {
    if (n.isInt()) {
      p.set(n.name(), static_cast<int>(n));
    } else if (n.isReal()) {
      p.set(n.name(), static_cast<double>(n));
    } else if (n.isString()) {
      p.set(n.name(), static_cast<std::string>(n));
    } else if (n.isSeq() && n.size() > 0 && n[0].isSeq()) {
      Rows rows;
      for (const cv::FileNode& r : n) {
        std::vector<double> row;
        for (const cv::FileNode& v : r) row.push_back(static_cast<double>(v));
        rows.push_back(row);
      }
      p.set(n.name(), rows);
    } else if (n.isSeq()) {
      std::vector<double> list;
      for (const cv::FileNode& v : n) list.push_back(static_cast<double>(v));
      p.set(n.name(), list);
    }
  }
}

struct Sample {
  std::shared_ptr<MapParams> args;
  velcor::RGBD frame;
  Sample() {
    torch_runtime_init();
    args = BasCifarClassfier::read_config(kDir + "/configs/belmarch/suction_net.cfg");
    add_json(*args, kDir + "/data/samples/corvanel_params.json");
    const bench::SampleFrame sample;
    cv::Mat rgb;
    cv::cvtColor(sample.im, rgb, cv::COLOR_BGR2RGB);
    frame = velcor::RGBD(rgb, sample.depth, args->get_real("depth_min"), args->get_real("depth_max"),
                         velcor::WorkSpace(velcor::Box{40, 40, 600, 440}, {}));
  }
};

Sample& sample() {
  static Sample* s = new Sample();
  return *s;
}

void BM_FindSuctionPoseMultiscale(benchmark::State& state) {
  Sample& s = sample();
  s.args->set("stride", static_cast<int>(state.range(0)));
  s.args->set("use_ray", state.range(1) != 0);
  corvanel::SuctionDetector det;
  det.load_params(s.args);
  set_sink([](const std::string&) {});
  det.find_suction_pose_multiscale(s.frame);  // warm-up: first network pass and pool start
  std::int64_t kept = 0;
  for (auto _ : state) {
    auto r = det.find_suction_pose_multiscale(s.frame);
    kept = r.found() ? r.suctions->len : 0;
  }
  set_sink({});
  const auto windows = corvanel::read_windows(*s.args);
  const auto grid = corvanel::candidate_grid(s.frame.workspace().height(), s.frame.workspace().width(),
                                             windows.sizes, static_cast<int>(state.range(0)));
  const double candidates = static_cast<double>(grid.locs.Y.size());
  state.counters["candidates"] = candidates;
  state.counters["patches"] = candidates * static_cast<double>(windows.sizes.size());
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["threads"] = torch_threads();
}
BENCHMARK(BM_FindSuctionPoseMultiscale)
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({24, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
