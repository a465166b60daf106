// Multi-pose grip detector timings on one core (taskset -c 0): the whole
// find_grip_pose of the selecting (ladrune) and cropping (quensa) detectors on
// the sample frame (data/samples/frame1) with one detection per object label
// given, and the values of data/samples/multipose_grip_params.json.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "core/sink.h"
#include "detectors/ladrune.h"
#include "detectors/quensa.h"

using namespace zorvex;

namespace {

// One fixed parameter set for both detectors; "classes" lists two labels, background first, which
// lines up with source(), where only class index 1 gets boxes.
MapParams params() {
  return MapParams{{"classes", "__background__, object"},
                   {"rpn_theta", 0.5},     {"crop_im", true},
                   {"crop_rect", std::vector<double>{40, 60, 460, 600}},
                   {"check_size", true},   {"min_size", 300},     {"max_size", 40000},
                   {"close_size", 5},      {"angle_step", 10},    {"npose", 4},
                   {"dy", 6},              {"grip_h", 7},         {"grip_w_min", 8},
                   {"grip_w_max", 160},    {"grip_w_margin", 5},  {"center_prior", true},
                   {"grip_d_sigma", 40},   {"nb_radius", 2},      {"top_n", 5},
                   {"show_steps", false},  {"show_mask", true},   {"marker_size", 8},
                   {"marker_thick", 2},    {"line_thick", 2},     {"text_scale", 0.5},
                   {"text_thick", 1}};
}

// The sample frame and, per object label, its box and box-sized mask.
struct Sample {
  // One CV_64F row per label found: x1, y1, x2, y2, score 0.9.
  cv::Mat im;
  cv::Mat boxes;
  // The mask of each row of boxes, in the same order, cropped to its box.
  std::vector<cv::Mat> masks;
  Sample() {
    const std::string dir = std::string(ZORVEX_SOURCE_DIR) + "/data/samples/";
    im = cv::imread(dir + "frame1_color.png", cv::IMREAD_COLOR);
    const cv::Mat labels = cv::imread(dir + "frame1_labels.png", cv::IMREAD_UNCHANGED);
    if (im.empty() || labels.empty()) throw std::runtime_error("sample frame missing under " + dir);
    double max_label = 0;
    // The highest label value bounds the loop over ids 1..max; an id that does not occur gives an
    // empty box and is skipped, so boxes and masks stay aligned. With labels {0, 1, 3}, id 2 is
    // skipped, boxes gets 2 rows and masks[1] belongs to label 3.
    cv::minMaxLoc(labels, nullptr, &max_label);
    std::vector<cv::Mat> rows;
    for (int id = 1; id <= static_cast<int>(max_label); ++id) {
      // 255 where the label matches, 0 elsewhere.
      const cv::Mat on = labels == id;
      const cv::Rect box = cv::boundingRect(on);
      if (box.empty()) continue;
      rows.push_back((cv::Mat_<double>(1, 5) << box.x, box.y, box.x + box.width, box.y + box.height, 0.9));
      // clone gives a compact box-sized copy rather than a view into the full-frame comparison
      // image.
      masks.push_back(on(box).clone());
    }
    // Stacks the rows into an N x 5 matrix.
    cv::vconcat(rows, boxes);
  }
  // entry(j) gives every box for class 1 and an empty 0 x 5 CV_64F matrix for any other class;
  // mask(i) returns the mask of row i. Both lambdas capture this, so the Sample must outlive the
  // source, which the static in run provides.
  selecting::DetectionSource source() const {
    selecting::DetectionSource src;
    src.entry = [this](size_t j) {
      selecting::ClassEntry e;
      e.boxes = j == 1 ? boxes : cv::Mat(0, 5, CV_64F);
      e.mask = [this](int i) { return masks[static_cast<size_t>(i)]; };
      return e;
    };
    return src;
  }
};

// Shared driver: road is a callable that runs one detector. The static Sample is built on the
// first call and reused by both benchmarks.
template <class Road>
void run(benchmark::State& state, Road road) {
  cv::setNumThreads(1);
  static const Sample sample;
  // Made once per run; every iteration gets the same args by reference.
  MapParams args = params();
  const selecting::DetectionSource src = sample.source();
  // A no-op sink keeps progress lines out of the timing; after the loop the sink is set to empty.
  set_sink([](const std::string&) {});
  size_t grips = 0;
  bool found = false;
  for (auto _ : state) {
    auto r = road(args, sample.im, src);
    // Both counters come from the last iteration.
    grips = r.grips.size();
    found = r.found;
  }
  set_sink({});
  state.counters["grips"] = static_cast<double>(grips);
  state.counters["chosen"] = found ? 1 : 0;
}

void BM_LadruneFindGripPose(benchmark::State& state) {
  // Adapts ladrune::find_grip_pose to the signature run calls.
  run(state, [](Params& a, const cv::Mat& im, const selecting::DetectionSource& s) {
    return ladrune::find_grip_pose(a, im, true, s);
  });
}
void BM_QuensaFindGripPose(benchmark::State& state) {
  // The same adapter for quensa, so the two timings differ only in the detector called.
  run(state, [](Params& a, const cv::Mat& im, const selecting::DetectionSource& s) {
    return quensa::find_grip_pose(a, im, true, s);
  });
}
BENCHMARK(BM_LadruneFindGripPose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuensaFindGripPose)->Unit(benchmark::kMillisecond);

}  // namespace
