// Pose construction and candidate-set selection at the sizes the proposals
// produce: grips built from proposal patches with plate trimming, and top-n
// selection over 10,000 scored candidates.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/params.h"
#include "pose/grip.h"
#include "pose/grips.h"
#include "pose/suctions.h"

using namespace zorvex;

namespace {

// Fixed seed 7, so every call gives the same patches. Each 15 x 40 patch has columns 0..7 and
// 32..39 drawn from 650..1000 and columns 8..31 from 550..650 (both bounds inclusive), so a nearer
// 24-pixel middle lies between two far bands.
std::vector<cv::Mat> patches(int n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> near(550, 650), far(650, 1000);
  std::vector<cv::Mat> out;
  for (int i = 0; i < n; ++i) {
    cv::Mat d(15, 40, CV_16U);
    for (int r = 0; r < d.rows; ++r)
      for (int c = 0; c < d.cols; ++c)
        d.at<uint16_t>(r, c) = uint16_t((c < 8 || c >= 32) ? far(rng) : near(rng));
    out.push_back(d);
  }
  return out;
}

// Candidate i sits at (i % 640, i / 640) with angle i % 180; for i = 1000 that gives (360, 1) and
// 100. Every other argument matches the single-grip benchmarks below.
std::vector<GripPtr> grips(const std::vector<cv::Mat>& p) {
  std::vector<GripPtr> out;
  for (size_t i = 0; i < p.size(); ++i)
    out.push_back(Grip::from_patch({Num::integer(int(i % 640)), Num::integer(int(i / 640))},
                                   Num::integer(int(i % 180)), Image(p[i]), Image(),
                                   Num::integer(8), std::nullopt, Num::integer(60), Num::integer(150)));
  return out;
}

// Seed 11 by default; another seed gives a second, different sequence.
std::vector<double> scores(size_t n, unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> s(n);
  for (double& v : s) v = u(rng);
  return s;
}

void BM_GripConstructionWithTrimming(benchmark::State& state) {
  const auto p = patches(1024);
  size_t i = 0;
  for (auto _ : state) {
    // i++ % 1024 cycles through the patches, so consecutive iterations build from different
    // patches.
    GripPtr g = Grip::from_patch({Num::integer(320), Num::integer(240)}, Num::integer(30),
                                 Image(p[i++ % p.size()]), Image(), Num::integer(8), std::nullopt,
                                 Num::integer(60), Num::integer(150));
    benchmark::DoNotOptimize(g->grip_depth);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GripConstructionWithTrimming);

void BM_GripConstructionAndInsertionDepth(benchmark::State& state) {
  const auto p = patches(1024);
  size_t i = 0;
  for (auto _ : state) {
    GripPtr g = Grip::from_patch({Num::integer(320), Num::integer(240)}, Num::integer(30),
                                 Image(p[i++ % p.size()]), Image(), Num::integer(8), std::nullopt,
                                 Num::integer(60), Num::integer(150));
    // The same construction as above, but it keeps get_grip_deep() instead of the grip_depth
    // field, so the gap between the two timings is that call.
    benchmark::DoNotOptimize(g->get_grip_deep());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GripConstructionAndInsertionDepth);

void BM_GripsTopN(benchmark::State& state) {
  // range(0) candidates (10000) and range(1) as n. The set is built before the loop, so only
  // top_n_inds is timed.
  const auto g = grips(patches(int(state.range(0))));
  const auto s = scores(g.size());
  const auto set = Grips::with_scores(g, s, 0.8);
  for (auto _ : state) benchmark::DoNotOptimize(set->top_n_inds(state.range(1)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GripsTopN)->Args({10000, 10})->Args({10000, 100});

void BM_GripsBuildAndTopNPerCell(benchmark::State& state) {
  // The detector's road: one set over all candidates, a subset per cell of
  // a 4 x 4 grid, the best 5 of each cell, and the subset of the kept ones.
  const auto g = grips(patches(10000));
  const auto s = scores(g.size());
  for (auto _ : state) {
    // The set is built inside the loop, so building it is timed here.
    const auto set = Grips::with_scores(g, s, 0.8);
    std::vector<std::int64_t> kept;
    for (int cell = 0; cell < 16; ++cell) {
      std::vector<std::int64_t> inds;
      // Cells are formed by index modulo 16: cell 3 takes 3, 19, 35, ..., which gives 625 of the
      // 10000 candidates per cell.
      for (std::int64_t i = cell; i < std::int64_t(g.size()); i += 16) inds.push_back(i);
      const auto part = set->get_part(inds);
      // top_n_inds returns positions within the part; inds[k] maps each back to an index in the
      // full set.
      for (std::int64_t k : part->top_n_inds(5)) kept.push_back(inds[size_t(k)]);
    }
    benchmark::DoNotOptimize(set->get_part(kept));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_GripsBuildAndTopNPerCell)->Unit(benchmark::kMillisecond);

void BM_SuctionsCombinedTopN(benchmark::State& state) {
  std::vector<SuctionPtr> p;
  // 10000 default-built suctions; only the two score arrays (seeds 11 and 12, so they differ)
  // carry information.
  for (int i = 0; i < 10000; ++i) p.push_back(std::make_shared<Suction>());
  const Suctions set(p, SeqForm::List, ScoreSeq::array(scores(p.size())), std::nullopt, Num::real(0.8),
                     ScoreSeq::array(scores(p.size(), 12)));
  // range(0) is n (10 or 100); only the selection is timed, because the set is built before the
  // loop.
  for (auto _ : state) benchmark::DoNotOptimize(set.get_top_n_inds_v2(state.range(0)));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_SuctionsCombinedTopN)->Arg(10)->Arg(100);

}  // namespace
