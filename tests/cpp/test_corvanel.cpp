// Multiscale suction detector stages: the candidate grid, the window-size
// patches cut from the resized workspace, averaging, smoothing at the grid
// border, the patch-count guard, the per-cell selection order, and rows of
// numbers as parameter values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "classifier/classifier_config.h"
#include "core/sink.h"
#include "detectors/corvanel.h"
#include "search/cell_select.h"

using namespace zorvex;
using namespace zorvex::corvanel;

namespace {

struct GridCase {
  int height, width;
  std::vector<cv::Size> pads;
  int stride;
  int xc_shift, yc_shift, rows, cols;
};

class CandidateGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(CandidateGrid, MarginsAndShape) {
  const GridCase& c = GetParam();
  const Grid g = candidate_grid(c.height, c.width, c.pads, c.stride);
  EXPECT_EQ(g.xc_shift, c.xc_shift);
  EXPECT_EQ(g.yc_shift, c.yc_shift);
  EXPECT_EQ(g.rows, c.rows);
  EXPECT_EQ(g.cols, c.cols);
  ASSERT_EQ(g.locs.Y.size(), size_t(c.rows) * c.cols);
  for (size_t k = 0; k < g.locs.Y.size(); ++k) {
    // every window of every size lies inside the box, 10 pixels in
    for (const cv::Size& s : c.pads) {
      EXPECT_GE(g.locs.X[k] - s.width / 2, 10);
      EXPECT_GE(g.locs.Y[k] - s.height / 2, 10);
      EXPECT_LE(g.locs.X[k] - s.width / 2 + s.width, c.width - 10 + 1);
      EXPECT_LE(g.locs.Y[k] - s.height / 2 + s.height, c.height - 10 + 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateGrid,
    ::testing::Values(GridCase{100, 120, {{32, 32}, {48, 40}}, 16, 34, 30, 3, 4},
                      // maxima per column: 64 wide and 64 high from different sizes
                      GridCase{200, 200, {{64, 32}, {32, 64}}, 10, 42, 42, 12, 12},
                      GridCase{100, 100, {{33, 21}}, 50, 26, 20, 2, 1},
                      // H - 2 * yc_shift == 1: exactly one row
                      GridCase{61, 100, {{40, 40}}, 8, 30, 30, 1, 5},
                      // H - 2 * yc_shift == 0: no grid
                      GridCase{60, 100, {{40, 40}}, 8, 30, 30, 0, 5}));

TEST(CandidateGrid, CandidatesRunRowByRow) {
  const Grid g = candidate_grid(100, 120, {{32, 32}, {48, 40}}, 16);
  const std::vector<std::int64_t> Y{30, 30, 30, 30, 46, 46, 46, 46, 62, 62, 62, 62};
  const std::vector<std::int64_t> X{34, 50, 66, 82, 34, 50, 66, 82, 34, 50, 66, 82};
  EXPECT_EQ(g.locs.Y, Y);
  EXPECT_EQ(g.locs.X, X);
  EXPECT_EQ(g.locs.X[5], 50);
  EXPECT_EQ(g.locs.Y[5], 46);
}

TEST(CandidateGrid, RefusesStepsThatLoopOrExhaustMemory) {
  EXPECT_THROW(candidate_grid(100, 100, {{8, 8}}, 0), std::invalid_argument);
  try {
    candidate_grid(20000, 20000, {{8, 8}, {16, 16}}, 1);
    FAIL() << "a grid of 4e8 patches was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("stride"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(check_patch_count(kMaxPatches / 2, 2));
  EXPECT_THROW(check_patch_count(kMaxPatches / 2 + 1, 2), std::invalid_argument);
}

TEST(AverageScales, MeanOfEachCandidatesWindowSizes) {
  // two sizes: patch k * 2 + i belongs to candidate k, size i
  const auto two = average_scales({0.2, 0.4, 0.6, 1.0}, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_DOUBLE_EQ(two[0], 0.3);
  EXPECT_DOUBLE_EQ(two[1], 0.8);
  EXPECT_EQ(average_scales({0.1, 0.7, 0.3}, 3), (std::vector<double>{0.1, 0.7, 0.3}));
  const auto three = average_scales({0.0, 0.3, 0.6, 0.9, 0.9, 0.9}, 2);
  EXPECT_DOUBLE_EQ(three[0], 0.3);
  EXPECT_DOUBLE_EQ(three[1], 0.9);
}

cv::Mat grid_of(std::initializer_list<std::initializer_list<double>> rows) {
  cv::Mat m(static_cast<int>(rows.size()), static_cast<int>(rows.begin()->size()), CV_64F);
  int r = 0;
  for (const auto& row : rows) {
    int c = 0;
    for (double v : row) m.at<double>(r, c++) = v;
    ++r;
  }
  return m;
}

TEST(SmoothScores, NormalisedKernelLeavesEvenScoresAlone) {
  const cv::Mat even(4, 5, CV_64F, cv::Scalar(0.7));
  for (const Rows& k : {Rows{{5}}, Rows{{1, 2, 1}, {2, 4, 2}, {1, 2, 1}}, Rows{{3, 1}}}) {
    const cv::Mat out = smooth_scores(even, k);
    EXPECT_LE(cv::norm(out - even, cv::NORM_INF), 1e-12);
  }
  const cv::Mat g = grid_of({{0.1, 0.5}, {0.9, 0.3}});
  EXPECT_LE(cv::norm(smooth_scores(g, Rows{{2}}) - g, cv::NORM_INF), 1e-15);
}

TEST(SmoothScores, BorderCellsMirrorTheirNeighbours) {
  // OpenCV's default border reflects about the edge cell (…, g1 | g0 g1 g2 | g1, …)
  const cv::Mat row = grid_of({{0.0, 1.0, 0.0, 0.0}});
  const cv::Mat out = smooth_scores(row, Rows{{1, 1, 1}});
  EXPECT_NEAR(out.at<double>(0, 0), 2.0 / 3.0, 1e-12);  // (g1 + g0 + g1) / 3
  EXPECT_NEAR(out.at<double>(0, 1), 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(out.at<double>(0, 2), 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(out.at<double>(0, 3), 0.0, 1e-12);        // (g2 + g3 + g2) / 3
  // an integer kernel is used divided by its sum (16), and correlated, not flipped
  cv::Mat impulse(5, 5, CV_64F, cv::Scalar(0.0));
  impulse.at<double>(2, 2) = 16.0;
  const cv::Mat sm = smooth_scores(impulse, Rows{{1, 2, 3}, {2, 4, 2}, {1, 0, 1}});
  EXPECT_NEAR(sm.at<double>(2, 2), 4.0, 1e-12);
  EXPECT_NEAR(sm.at<double>(1, 1), 1.0, 1e-12);  // kernel [2][2] sees the impulse
  EXPECT_NEAR(sm.at<double>(1, 3), 1.0, 1e-12);  // kernel [2][0]
  EXPECT_NEAR(sm.at<double>(3, 1), 3.0, 1e-12);  // kernel [0][2]
  EXPECT_NEAR(sm.at<double>(3, 2), 2.0, 1e-12);  // kernel [0][1]
  EXPECT_NEAR(sm.at<double>(1, 2), 0.0, 1e-12);  // kernel [2][1]
}

TEST(SmoothScores, RefusesKernelsWithoutAScale) {
  const cv::Mat g(3, 3, CV_64F, cv::Scalar(1.0));
  EXPECT_THROW(smooth_scores(g, Rows{{1, -1}}), std::invalid_argument);
  EXPECT_THROW(smooth_scores(g, Rows{}), std::invalid_argument);
  EXPECT_THROW(smooth_scores(g, Rows{{1, 2}, {3}}), std::invalid_argument);
}

// A crop of 100 rows by 200 columns with a ramp in colour, so that every cut
// shows where it came from.
velcor::RGBD ramp_crop() {
  cv::Mat rgb(100, 200, CV_8UC3), depth(100, 200, CV_16U);
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 200; ++c) {
      rgb.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>(c), static_cast<uchar>(r), 0);
      depth.at<std::uint16_t>(r, c) = static_cast<std::uint16_t>(400 + r * 200 + c);
    }
  return velcor::RGBD(rgb, depth, 0, 65535);
}

MapParams patch_params(Rows pads) {
  return MapParams{{"input_shape", std::vector<double>{32, 32, 3}}, {"pad_sizes", std::move(pads)},
                   {"get_rgb", true}, {"get_depth", false}, {"depth2norm", false}};
}

TEST(GetSuctions, PatchesAreCutsOfTheResizedCrop) {
  const MapParams args = patch_params({{40, 40}, {60, 60}});
  const Windows w = read_windows(args);
  const velcor::RGBD crop = ramp_crop();
  const CandidateInputs in = prepare_inputs(args, crop, w);
  ASSERT_EQ(in.array_scales.size(), 2u);
  EXPECT_EQ(in.array_scales[0].size(), cv::Size(160, 80));
  EXPECT_EQ(in.array_scales[1].size(), cv::Size(106, 53));
  EXPECT_DOUBLE_EQ(in.coor_scales[1][0], 32.0 / 60.0);

  const Locations locs{{30, 3}, {50, 2}};
  const auto s = get_suctions(w, in, locs, 0, 2, {7, 9});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(*s[0]->im_center, (PointN{Num::integer(57), Num::integer(39)}));
  const auto& a = *s[0]->arrays;
  ASSERT_EQ(a.size(), 2u);
  // windows start at (30, 10) and (20, 0); patches at (24, 8) and (10, 0)
  EXPECT_EQ(a[0].mat.data, in.array_scales[0].ptr(8, 24));
  EXPECT_EQ(a[1].mat.data, in.array_scales[1].ptr(0, 10));
  for (const Image& p : a) EXPECT_EQ(p.mat.size(), cv::Size(32, 32));
  // crops: the 40 x 40 window at (30, 10); depth read at the location itself
  EXPECT_EQ(s[0]->rgb.mat.size(), cv::Size(40, 40));
  EXPECT_EQ(s[0]->rgb.mat.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 10, 0));
  EXPECT_EQ(s[0]->suction_depth->v, 400 + 30 * 200 + 50);
  EXPECT_EQ(s[0]->edge.mat.size(), cv::Size(40, 40));
  // a location near the corner: the window moves in to start at (0, 0)
  EXPECT_EQ(s[1]->rgb.mat.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
}

TEST(GetSuctions, InputShapeIsRowsThenColumns) {
  MapParams args = patch_params({{40, 20}});
  args.set("input_shape", std::vector<double>{16, 24, 3});
  const Windows w = read_windows(args);
  EXPECT_EQ(w.input_rows, 16);
  EXPECT_EQ(w.input_cols, 24);
  const CandidateInputs in = prepare_inputs(args, ramp_crop(), w);
  // fx = 24 / 40 columns, fy = 16 / 20 rows
  EXPECT_EQ(in.array_scales[0].size(), cv::Size(120, 80));
  const auto s = get_suctions(w, in, Locations{{50}, {100}}, 0, 1);
  const cv::Mat& patch = (*s[0]->arrays)[0].mat;
  EXPECT_EQ(patch.size(), cv::Size(24, 16));
  EXPECT_EQ(patch.data, in.array_scales[0].ptr(32, 48));  // window (80, 40) scaled
}

TEST(GetSuctions, WindowsAtTheFarEdgeAreCutShort) {
  const MapParams args = patch_params({{10, 8}});
  const Windows w = read_windows(args);
  const CandidateInputs in = prepare_inputs(args, ramp_crop(), w);
  const Locations locs{{50}, {199}};
  const auto s = get_suctions(w, in, locs, 0, 1);
  EXPECT_EQ(*s[0]->im_center, (PointN{Num::integer(199), Num::integer(50)}));  // org (0, 0)
  EXPECT_EQ(s[0]->rgb.mat.size(), cv::Size(6, 8));
  EXPECT_EQ(s[0]->depth.mat.size(), cv::Size(6, 8));
  EXPECT_EQ(s[0]->edge.mat.size(), cv::Size(6, 8));
  EXPECT_TRUE(get_suctions(w, in, locs, 1, 1).empty());
  EXPECT_THROW(get_suctions(w, in, locs, 0, 2), std::out_of_range);
}

// A crop with noisy colour and a bumpy 16-bit depth with holes, so that every
// channel of a patch tells where it was sampled.
velcor::RGBD bumpy_crop() {
  cv::Mat rgb(70, 90, CV_8UC3), depth(70, 90, CV_16U);
  cv::RNG rng(5);
  rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
  for (int r = 0; r < 70; ++r)
    for (int c = 0; c < 90; ++c)
      depth.at<std::uint16_t>(r, c) =
          rng.uniform(0, 9) == 0 ? 0 : static_cast<std::uint16_t>(600 + 3 * r - 2 * c + rng.uniform(-15, 15));
  return velcor::RGBD(rgb, depth, 300, 1200);
}

// Patches made for their own windows are the cuts of the whole resized array:
// windows scaled up 32 and 16 times and by odd ratios, next to a size kept
// whole, locations inside, at the corners and cut short by the far edges.
TEST(GetSuctions, WindowMadePatchesAreTheCutsOfTheWholeArray) {
  struct Case {
    Rows pads;
    std::vector<double> shape;
    bool r, d, n;
  };
  const Case cases[] = {
      {{{1, 1}, {2, 2}}, {32, 32, 3}, false, true, true},
      {{{3, 5}, {40, 40}}, {16, 24, 3}, true, true, true},
      {{{7, 3}}, {16, 16, 3}, true, true, false},
      {{{2, 3}, {1, 1}}, {8, 12, 3}, true, false, false},
  };
  const velcor::RGBD crop = bumpy_crop();
  const Locations locs{{0, 35, 69, 3, 68, 0, 69, 34}, {0, 45, 89, 88, 1, 89, 0, 44}};
  const auto n = static_cast<std::int64_t>(locs.Y.size());
  for (const Case& c : cases) {
    MapParams args = patch_params(c.pads);
    args.set("input_shape", c.shape);
    args.set("get_rgb", c.r);
    args.set("get_depth", c.d);
    args.set("depth2norm", c.n);
    const Windows w = read_windows(args);
    const CandidateInputs whole = prepare_inputs(args, crop, w, std::int64_t(1) << 40);
    for (const std::int64_t budget : {std::int64_t(0), static_cast<std::int64_t>(whole.array_scales[0].total())}) {
      const CandidateInputs made = prepare_inputs(args, crop, w, budget);
      // the window-made sizes keep no array, the budget keeps the first whole
      for (size_t j = 0; j < w.sizes.size(); ++j)
        EXPECT_EQ(made.array_scales[j].empty(), budget == 0 || j > 0) << j;
      const auto want = get_suctions(w, whole, locs, 0, n, {3, 4});
      const auto got = get_suctions(w, made, locs, 0, n, {3, 4});
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(*got[k]->im_center, *want[k]->im_center);
        ASSERT_EQ(got[k]->arrays->size(), want[k]->arrays->size());
        for (size_t j = 0; j < got[k]->arrays->size(); ++j) {
          const cv::Mat& g = (*got[k]->arrays)[j].mat;
          const cv::Mat& e = (*want[k]->arrays)[j].mat;
          const std::string where = "pads " + std::to_string(w.sizes[j].width) + "x" +
                                    std::to_string(w.sizes[j].height) + " location " + std::to_string(k) +
                                    " budget " + std::to_string(budget);
          ASSERT_EQ(g.size(), e.size()) << where;
          ASSERT_EQ(g.type(), e.type()) << where;
          if (!g.empty()) EXPECT_EQ(cv::norm(g, e, cv::NORM_INF), 0.0) << where;
        }
      }
    }
  }
}

TEST(PrepareInputs, RefusesWindowMadeSizesAsResizingWould) {
  // a window of 1 x 1 on a 1024-wide input scales the crop past the frame limit
  MapParams args = patch_params({{1, 1}});
  args.set("input_shape", std::vector<double>{1024, 1024, 3});
  EXPECT_THROW(prepare_inputs(args, bumpy_crop(), read_windows(args), 0), std::invalid_argument);
  // no colour image to take channels from, though no patch is made yet
  MapParams rgb_args = patch_params({{2, 2}});
  const velcor::RGBD depth_only(cv::Mat(), bumpy_crop().depth(), 300, 1200);
  EXPECT_THROW(prepare_inputs(rgb_args, depth_only, read_windows(rgb_args), 0), std::invalid_argument);
}

// Cells in the order column outer, row inner; inside a cell the candidates
// ascending, the picked positions mapped back in the order given. A grid of
// 2^30 x 2^30 cells holding four candidates costs only those four.
struct CellCase {
  int px, py;
  std::vector<int> cols, rows;
  std::vector<std::int64_t> want;
};

TEST(SelectPerCell, ColumnOuterRowInnerAndOnlyOccupiedCells) {
  const std::vector<CellCase> cases = {
      {2, 1, {1, 0, 1, 0}, {0, 0, 0, 0}, {3, 1, 2, 0}},
      {2, 2, {0, 0, 1, 1}, {1, 0, 0, 1}, {1, 0, 2, 3}},
      {2, 2, {0, 5, -1, 0}, {0, 0, 0, 2}, {0}},  // outside the grid: in no cell
      {1 << 30, 1 << 30, {7, 1 << 29, 7, 0}, {1 << 29, 3, 2, 0}, {3, 2, 0, 1}},
  };
  for (const CellCase& c : cases) {
    velcor::CellIndices cells{c.cols, c.rows};
    // the last of each cell first, as a rule that reverses would
    const auto got = search::select_per_cell(cells, c.px, c.py, [](const std::vector<std::int64_t>& inds) {
      std::vector<std::int64_t> pos;
      for (auto i = static_cast<std::int64_t>(inds.size()) - 1; i >= 0; --i) pos.push_back(i);
      return pos;
    });
    EXPECT_EQ(got, c.want) << c.px << " x " << c.py;
  }
}

TEST(ReadWindows, RefusesSizesThatDivideByZero) {
  for (const Rows& pads : {Rows{{0, 32}}, Rows{{32, 32, 3}}, Rows{{32.5, 32}}, Rows{{32}}}) {
    const MapParams args = patch_params(pads);
    try {
      read_windows(args);
      FAIL() << "accepted a bad window size";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("pad_sizes"), std::string::npos) << e.what();
    }
  }
  MapParams args = patch_params({{40, 40}});
  args.set("input_shape", std::vector<double>{32});
  EXPECT_THROW(read_windows(args), std::invalid_argument);
}

TEST(ParamRows, ListsOfPairsFromConfigurationFiles) {
  const ConfigValue v = parse_config_value("(40, 40), (56, 48)");
  ASSERT_EQ(v.kind, ConfigValue::List);
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_TRUE(v.items[1].tuple);
  EXPECT_EQ(v.items[1].items[1].i, 48);
  ConfigEntry e;
  e.key = "nb_kernel";
  e.value = parse_config_value("[[1, 2], [3, 4.5]]");
  ConfigEntry flat;
  flat.key = "input_shape";
  flat.value = parse_config_value("32, 32, 3");
  const auto p = config_params({e, flat});
  EXPECT_EQ(p->get_rows("nb_kernel"), (Rows{{1, 2}, {3, 4.5}}));
  EXPECT_EQ(p->get_list("input_shape"), (std::vector<double>{32, 32, 3}));
  // a flat list read as rows is a column
  EXPECT_EQ(p->get_rows("input_shape"), (Rows{{32}, {32}, {3}}));
  EXPECT_THROW(p->get_list("nb_kernel"), TypeError);
  EXPECT_TRUE(p->get_bool("nb_kernel"));
}

}  // namespace

// ---- the whole search, candidates and scores made chunk after chunk ---------------

namespace {

// A network whose "suction" probability is the mean of the patch's first
// channel (its input tensor), so every patch scores by its own pixels.
class MeanNet : public PatchNet {
 public:
  explicit MeanNet(const PatchNetSpec& spec) : spec_(spec) {}
  void predict(const float* input, std::int64_t n, float* probs) override {
    const std::int64_t plane = std::int64_t(spec_.input_shape[0]) * spec_.input_shape[1];
    const std::int64_t item = plane * spec_.input_shape[2];
    for (std::int64_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::int64_t k = 0; k < plane; ++k) sum += input[i * item + k];
      const double p = 1.0 / (1.0 + std::exp(-sum / double(plane)));
      probs[2 * i] = static_cast<float>(1.0 - p);
      probs[2 * i + 1] = static_cast<float>(p);
    }
  }
  void begin_training(double, double) override {}
  void set_learning_rate(double) override {}
  double train_step(const float*, const std::int64_t*, std::int64_t, std::int64_t*) override { return 0.0; }
  void end_training() override {}
  void save(const std::string&) const override {}
  void load(const std::string&) override {}
  std::int64_t parameter_count() const override { return 0; }

 private:
  PatchNetSpec spec_;
};

std::unique_ptr<PatchNet> make_mean_net(const PatchNetSpec& spec) { return std::make_unique<MeanNet>(spec); }

// Counts the calls of the classifier and the candidate locations asked for;
// `events` (when given) gets a line per classifier call.
class CountingDetector : public SuctionDetector {
 public:
  using SuctionDetector::SuctionDetector;
  cv::Mat predict_arrays(const std::vector<cv::Mat>& ims, const DatasetFactory* dataset,
                         vision::TransformPtr transform) override {
    calls.push_back(ims.size());
    if (events) events->push_back("predict_arrays " + std::to_string(ims.size()));
    return SuctionDetector::predict_arrays(ims, dataset, std::move(transform));
  }
  std::vector<size_t> calls;
  std::vector<std::string>* events = nullptr;
};

std::shared_ptr<MapParams> search_params() {
  return std::make_shared<MapParams>(MapParams{
      {"classes", "background, suction"}, {"input_shape", std::vector<double>{16, 16, 3}},
      {"net_channels", std::vector<double>{4, 8}}, {"net_hidden", 8}, {"db_mean", 0.5}, {"db_std", 0.25},
      {"dataset", "GraspCifar10"}, {"get_rgb", true}, {"get_depth", false}, {"depth2norm", false},
      {"use_ray", false}, {"stride", 6}, {"pad_sizes", Rows{{20, 20}, {30, 26}, {7, 9}}},
      {"nb_kernel", Rows{{1, 2, 1}, {2, 4, 2}, {1, 2, 1}}}, {"use_only_deep_score", false},
      {"depth_min", 100.0}, {"depth_max", 1500.0}, {"num_edge_px_max", 200.0}, {"max_mask_center_dis", 50.0},
      {"partitions", std::vector<double>{3, 2}}, {"top_n", 2}, {"suc_det_thresh", 0.5}});
}

// A frame with a textured colour image and a tilted depth, its workspace a box.
velcor::RGBD textured_frame() {
  cv::Mat rgb(120, 150, CV_8UC3), depth(120, 150, CV_16U);
  cv::RNG rng(11);
  rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(rgb, rgb, cv::Size(9, 9), 3.0);
  for (int r = 0; r < 120; ++r)
    for (int c = 0; c < 150; ++c) depth.at<std::uint16_t>(r, c) = static_cast<std::uint16_t>(500 + 2 * r + c);
  return velcor::RGBD(rgb, depth, 100, 1500, velcor::WorkSpace(velcor::Box{5, 8, 140, 115}, {}));
}

struct Found {
  std::vector<std::pair<double, double>> centers;
  std::vector<double> scores, exp_scores;
  std::vector<size_t> calls;
};

// The bytes one location of search_params() costs: three 16 x 16 x 3 patches.
const std::int64_t kLocationBytes = location_bytes(16, 16, 3, 3);

Found search_in_chunks(std::int64_t budget, std::vector<std::string>* events = nullptr) {
  CountingDetector d(search_params());
  d.score_budget = budget;
  d.events = events;
  if (events) set_sink([events](const std::string& text) { events->push_back(text); });
  const SearchResult r = d.find_suction_pose_multiscale(textured_frame(), nullptr, [](const SuctionsPtr&) {});
  if (events) set_sink({});
  EXPECT_TRUE(r.found());
  Found f;
  f.calls = d.calls;
  if (!r.found()) return f;
  for (const SuctionPtr& s : r.suctions->suctions()) f.centers.emplace_back(s->im_center->x.v, s->im_center->y.v);
  f.scores = r.suctions->scores()->v;
  f.exp_scores = r.suctions->exp_scores().v;
  return f;
}

}  // namespace

TEST(SearchInChunks, LocationBytesCountEveryPatchAndItsBookkeeping) {
  // the shipped suction settings: two 32 x 32 x 3 windows
  EXPECT_EQ(location_bytes(32, 32, 3, 2), 2 * (3072 + kPatchBookkeeping) + kLocationBookkeeping);
  EXPECT_EQ(location_bytes(32, 32, 1, 1), 1024 + kPatchBookkeeping + kLocationBookkeeping);
  EXPECT_EQ(chunk_locations(kScoreBudget, location_bytes(32, 32, 3, 2)), 32768);
  EXPECT_EQ(chunk_locations(999, 1000), 1);  // never less than one location
  EXPECT_EQ(chunk_locations(2000, 1000), 2);
  EXPECT_EQ(chunk_locations(1999, 1000), 1);
}

TEST(SearchInChunks, AGridOverTheBudgetIsSplitWithTheResultOfOnePass) {
  const bool had_factory = have_patch_net_factory();
  if (!had_factory) set_patch_net_factory(&make_mean_net);
  const Found whole = search_in_chunks(kScoreBudget);
  ASSERT_EQ(whole.calls.size(), 1u);
  const size_t patches = whole.calls[0];  // 3 window sizes per grid location
  ASSERT_EQ(patches % 3, 0u);
  const std::int64_t locations = static_cast<std::int64_t>(patches / 3);
  ASSERT_GT(locations, 100);
  ASSERT_FALSE(whole.centers.empty());
  struct Case {
    std::int64_t budget, chunk;  // the budget and the locations it takes per call
  };
  for (const Case c : {Case{1, 1}, Case{kLocationBytes - 1, 1}, Case{7 * kLocationBytes, 7},
                       Case{7 * kLocationBytes + kLocationBytes / 2, 7},
                       Case{locations * kLocationBytes - 1, locations - 1},
                       Case{locations * kLocationBytes, locations}}) {
    const Found part = search_in_chunks(c.budget);
    const std::string what = "budget " + std::to_string(c.budget);
    EXPECT_EQ(part.centers, whole.centers) << what;
    EXPECT_EQ(part.scores, whole.scores) << what;
    EXPECT_EQ(part.exp_scores, whole.exp_scores) << what;
    EXPECT_EQ(part.calls.size(), size_t((locations + c.chunk - 1) / c.chunk)) << what;
    size_t sum = 0;
    for (size_t n : part.calls) {
      EXPECT_LE(n, size_t(3 * c.chunk)) << what;
      sum += n;
    }
    EXPECT_EQ(sum, patches) << what;
  }
  if (!had_factory) set_patch_net_factory(nullptr);
}

// The candidate count is told once, with the whole grid's count, before the
// first classifier call, whether the grid is scored at once or in chunks.
TEST(SearchInChunks, TheCandidateCountComesBeforeTheFirstClassifierCall) {
  const bool had_factory = have_patch_net_factory();
  if (!had_factory) set_patch_net_factory(&make_mean_net);
  for (const std::int64_t budget : {kScoreBudget, 40 * kLocationBytes}) {
    std::vector<std::string> events;
    const Found f = search_in_chunks(budget, &events);
    size_t patches = 0;
    for (size_t n : f.calls) patches += n;
    const std::string found = "Found " + std::to_string(patches / 3) + " suction candidates ...\n";
    ASSERT_GE(events.size(), f.calls.size() + 2) << budget;
    EXPECT_EQ(events[0], found) << budget;
    EXPECT_EQ(events[1], "predict_arrays " + std::to_string(f.calls[0])) << budget;
    EXPECT_EQ(std::count(events.begin(), events.end(), found), 1) << budget;
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("predict_arrays ", 0) == 0; }),
              static_cast<std::ptrdiff_t>(f.calls.size()))
        << budget;
    if (budget == kScoreBudget)
      EXPECT_EQ(f.calls.size(), 1u);
    else
      EXPECT_GT(f.calls.size(), 2u);
  }
  if (!had_factory) set_patch_net_factory(nullptr);
}

namespace {

// Watches a search over tiny windows: keeps (without holding) the poses its
// own candidates gave, and at every classifier call after the first counts
// the earlier poses still holding window-made pixels. With `hold` it keeps
// the poses itself, as a host that looks at them later would.
class WatchingDetector : public CountingDetector {
 public:
  using CountingDetector::CountingDetector;
  std::optional<std::vector<SuctionPtr>> get_suction_candidates(const velcor::RGBD& rgbd, const cv::Mat* mask,
                                                                const Locations* locs) override {
    auto got = SuctionDetector::get_suction_candidates(rgbd, mask, locs);
    if (got)
      for (const SuctionPtr& s : *got) {
        seen.push_back(s);
        if (hold) held.push_back(s);
      }
    return got;
  }
  cv::Mat predict_arrays(const std::vector<cv::Mat>& ims, const DatasetFactory* dataset,
                         vision::TransformPtr transform) override {
    for (size_t i = 0; i + ims.size() / 2 < seen.size(); ++i)  // the poses of earlier calls
      if (const SuctionPtr s = seen[i].lock()) still_holding += (*s->arrays)[1].present;
    return CountingDetector::predict_arrays(ims, dataset, std::move(transform));
  }
  bool hold = false;
  std::vector<std::weak_ptr<Suction>> seen;
  std::vector<SuctionPtr> held;
  size_t still_holding = 0;
};

}  // namespace

// Windows of 1 and 2 pixels scale the workspace up 16 and 8 times: the first
// resized crop is kept whole, the second made window by window. Scored
// patches of the second are let go chunk after chunk, and the returned poses
// hold the same patches as a search over whole arrays would give them.
TEST(SearchInChunks, TinyWindowPatchesAreLetGoOnceScoredAndMadeAgainForTheResult) {
  const bool had_factory = have_patch_net_factory();
  if (!had_factory) set_patch_net_factory(&make_mean_net);
  auto params = search_params();
  params->set("pad_sizes", Rows{{1, 1}, {2, 2}});
  const velcor::RGBD frame = textured_frame();
  const velcor::RGBD crop = frame.crop();
  const Windows w = read_windows(*params);
  const CandidateInputs whole = prepare_inputs(*params, crop, w, std::int64_t(1) << 40);
  ASSERT_FALSE(prepare_inputs(*params, crop, w).scaled_sizes[1].empty());  // made window by window

  std::vector<std::pair<double, double>> first_centers;
  std::vector<double> first_scores;
  const std::int64_t per_location = location_bytes(16, 16, 3, 2);
  for (const std::int64_t chunk : {std::int64_t(1) << 30, std::int64_t(7)}) {
    for (const bool hold : {false, true}) {
      const std::string what = "chunk " + std::to_string(chunk) + (hold ? " held" : "");
      WatchingDetector d(params);
      d.score_budget = chunk * per_location;
      d.hold = hold;
      const SearchResult r = d.find_suction_pose_multiscale(frame, nullptr, [](const SuctionsPtr&) {});
      ASSERT_TRUE(r.found()) << what;
      // a later chunk finds the poses of the earlier ones without their window-made pixels,
      // unless someone else holds them
      if (chunk == 7) {
        EXPECT_GT(d.calls.size(), 2u);
        if (hold)
          EXPECT_GT(d.still_holding, 0u) << what;
        else
          EXPECT_EQ(d.still_holding, 0u) << what;
      }
      for (const SuctionPtr& s : d.held) EXPECT_TRUE((*s->arrays)[1].present) << what;
      std::vector<std::pair<double, double>> centers;
      for (const SuctionPtr& s : r.suctions->suctions()) {
        centers.emplace_back(s->im_center->x.v, s->im_center->y.v);
        const Locations at{{static_cast<std::int64_t>(s->im_center->y.v) - 8},
                           {static_cast<std::int64_t>(s->im_center->x.v) - 5}};
        const auto want = get_suctions(w, whole, at, 0, 1, {5, 8});
        ASSERT_TRUE(s->arrays && s->arrays->size() == 2u) << what;
        for (size_t j = 0; j < 2; ++j) {
          const cv::Mat& g = (*s->arrays)[j].mat;
          const cv::Mat& e = (*want[0]->arrays)[j].mat;
          ASSERT_EQ(g.size(), e.size()) << what << " size " << j;
          EXPECT_EQ(cv::norm(g, e, cv::NORM_INF), 0.0) << what << " size " << j;
        }
      }
      if (first_centers.empty()) {
        first_centers = centers;
        first_scores = r.suctions->scores()->v;
      } else {
        EXPECT_EQ(centers, first_centers) << what;
        EXPECT_EQ(r.suctions->scores()->v, first_scores) << what;
      }
    }
  }
  if (!had_factory) set_patch_net_factory(nullptr);
}
