// Patch classifier throughput: predict_arrays on 32 x 32 x 3 patches in
// batches of 1 and of 512 with the shipped suction network (ZORVEX_NEEDS_TORCH).
// Reports patches per second and the process's peak resident memory.
// Run with taskset to pin the core count, e.g. taskset -c 0,1 build/bench/bench_classifier
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>

#include "classifier/torch/torch_runtime.h"
#include "classifier/patch_classifier.h"

using namespace zorvex;

namespace {

BasCifarClassfier& suction_classifier() {
  static BasCifarClassfier* clf = [] {
    torch_runtime_init();
    auto args = BasCifarClassfier::read_config(std::string(ZORVEX_SOURCE_DIR) + "/configs/belmarch/suction_net.cfg");
    return new BasCifarClassfier(args);
  }();
  return *clf;
}

std::vector<cv::Mat> random_patches(int n) {
  std::mt19937 gen(7);
  std::vector<cv::Mat> out;
  for (int i = 0; i < n; ++i) {
    cv::Mat m(32, 32, CV_8UC3);
    cv::randu(m, 0, 255);
    out.push_back(m);
  }
  return out;
}

void BM_PredictArrays(benchmark::State& state) {
  BasCifarClassfier& clf = suction_classifier();
  const auto ims = random_patches(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cv::Mat probs = clf.predict_arrays(ims);
    benchmark::DoNotOptimize(probs.data);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["patches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
  state.counters["threads"] = torch_threads();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_PredictArrays)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
