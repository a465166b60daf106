// Processing utilities on one core: mask-guided depth refinement of a
// 640 x 480 workspace crop with four instance masks, and the masked window
// mean on a 640 x 480 map.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "platform/proc_utils.h"

using namespace zorvex;

namespace {

struct Frame {
  cv::Mat gray, depth;
  proc::Detections dets;
};

// A table at 900 mm with four objects standing on it, sensor noise and
// missing-depth holes (5% of the pixels, plus a blob on each object).
Frame make_frame() {
  Frame f;
  const int H = 480, W = 640;
  f.gray = cv::Mat(H, W, CV_8U, cv::Scalar(90));
  f.depth = cv::Mat(H, W, CV_16U, cv::Scalar(900));
  const cv::Rect objects[] = {{60, 80, 150, 120}, {260, 60, 120, 200},
                              {430, 150, 160, 140}, {150, 300, 220, 130}};
  f.dets.resize(2);  // "__background__", then one object class
  int k = 0;
  for (const cv::Rect& r : objects) {
    const cv::Point c(r.x + r.width / 2, r.y + r.height / 2);
    const cv::Size axes(r.width / 2, r.height / 2);
    cv::ellipse(f.gray, c, axes, 0, 0, 360, cv::Scalar(140 + 25 * k), cv::FILLED);
    cv::ellipse(f.depth, c, axes, 0, 0, 360, cv::Scalar(760 - 20 * k), cv::FILLED);
    cv::circle(f.depth, c, std::min(r.width, r.height) / 6, cv::Scalar(0), cv::FILLED);
    proc::Detection d;
    d.x1 = r.x;
    d.y1 = r.y;
    d.x2 = r.x + r.width;
    d.y2 = r.y + r.height;
    d.score = 0.9;
    d.mask = cv::Mat::zeros(r.height, r.width, CV_8U);
    cv::ellipse(d.mask, cv::Point(r.width / 2, r.height / 2), axes, 0, 0, 360, cv::Scalar(255),
                cv::FILLED);
    f.dets[1].push_back(d);
    ++k;
  }
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 2.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      uint16_t& d = f.depth.at<uint16_t>(r, c);
      if (d == 0) continue;
      d = u(rng) < 0.05 ? 0 : cv::saturate_cast<uint16_t>(d + noise(rng));
    }
  return f;
}

void BM_MaskGuidedMatting(benchmark::State& state) {
  cv::setNumThreads(1);
  const Frame f = make_frame();
  for (auto _ : state) {
    cv::Mat out = proc::mask_guided_matting(f.gray, f.depth, f.dets, {0, 0}, 0.5, 1e-3);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_MaskGuidedMatting)->Unit(benchmark::kMillisecond);

void BM_BoxMaskFilter(benchmark::State& state) {
  cv::setNumThreads(1);
  const Frame f = make_frame();
  cv::Mat depth, valid, mean_mk;
  f.depth.convertTo(depth, CV_64F);
  cv::compare(f.depth, 0, valid, cv::CMP_GT);
  valid.convertTo(valid, CV_64F, 1.0 / 255.0);
  const int ss = static_cast<int>(state.range(0));
  cv::blur(valid, mean_mk, cv::Size(ss, ss));
  for (auto _ : state) {
    cv::Mat out = proc::box_mask_filter(depth, mean_mk, cv::Size(ss, ss));
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_BoxMaskFilter)->Arg(11)->Arg(31)->Unit(benchmark::kMillisecond);

}  // namespace
