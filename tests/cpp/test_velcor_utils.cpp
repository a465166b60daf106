// Array helpers, mask thinning, timer, config files and the base classes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/core.hpp>

#include "core/display.h"
#include "core/errors.h"
#include "platform/velcor/velcor.h"

using namespace zorvex;
using namespace zorvex::velcor;
using I64 = std::vector<std::int64_t>;

// The expected values agree with a gradient that reads neighbours `radius` columns away, clamped
// at the border and negated. For example, column 1 reaches column 3 forward but only column 0
// backward, giving -(130 - 100) = -30. Interior columns give -(d[c+2] - d[c-2]) = -40.
TEST(VelcorArrays, GradientSignRadiusAndBorder) {
  // depth rises by 10 per column; the gradient along the rows is negative
  // (depth grows with the column index), 2 r * 10 inside, less at the border.
  cv::Mat d(3, 8, CV_16U);
  for (int c = 0; c < 8; ++c) d.col(c).setTo(100 + 10 * c);
  const cv::Mat g = ArrayUtils().get_gradient(d, 2, 1);
  ASSERT_EQ(g.type(), CV_32F);
  ASSERT_EQ(g.size(), d.size());
  const float want[8] = {-20, -30, -40, -40, -40, -40, -30, -20};
  for (int c = 0; c < 8; ++c) EXPECT_FLOAT_EQ(g.at<float>(1, c), want[c]) << c;
  // along the columns (axis 0) the same image has no change
  EXPECT_EQ(cv::countNonZero(ArrayUtils().get_gradient(d, 1, 0)), 0);
  // a step down in depth gives a positive edge
  cv::Mat s = (cv::Mat_<uint16_t>(1, 6) << 500, 500, 500, 300, 300, 300);
  const cv::Mat gs = ArrayUtils().get_gradient(s, 1, 1);
  // With radius 1, column 2 sees 500 behind and 300 ahead, so -(300 - 500) = 200. Column 0 clamps
  // to itself and its neighbour, both 500, so it gives 0.
  EXPECT_FLOAT_EQ(gs.at<float>(0, 2), 200);
  EXPECT_FLOAT_EQ(gs.at<float>(0, 3), 200);
  EXPECT_FLOAT_EQ(gs.at<float>(0, 0), 0);
  // A radius of 0 and an axis other than 0 or 1 are both rejected.
  EXPECT_THROW(ArrayUtils().get_gradient(d, 0, 1), std::invalid_argument);
  EXPECT_THROW(ArrayUtils().get_gradient(d, 1, 2), std::invalid_argument);
}

TEST(VelcorArrays, SparsingAndConnectedReduction) {
  // These cases fit a rule where a value is kept only if it lies at least `dy` past the last kept
  // one. With dy 5, 10 is kept, 11 is dropped (under 15), 15 is kept, 16 and 17 are dropped, and
  // 30 is kept.
  const struct { I64 in; std::int64_t dy; I64 want; } sparse[] = {
      {{}, 3, {}},
      {{4}, 3, {4}},
      {{1, 2, 3, 4, 5, 6, 7}, 3, {1, 4, 7}},
      {{10, 11, 15, 16, 17, 30}, 5, {10, 15, 30}},
      {{1, 2, 3}, 1, {1, 2, 3}},
  };
  for (const auto& k : sparse) EXPECT_EQ(ArrayUtils().sparsing_values(k.in, k.dy), k.want);
  // With no step given, the result matches a step of 2.
  EXPECT_EQ(ArrayUtils().sparsing_values({0, 1, 2, 3, 4}), (I64{0, 2, 4}));
  EXPECT_THROW(ArrayUtils().sparsing_values({1}, 0), std::invalid_argument);

  // These cases fit a rule where values closer than `value` form a run and each run is replaced by
  // its element at index (len - 1) / 2. Thus 3,4,5 gives 4; 9,10 gives 9; 1,2,3,4 gives 2.
  const struct { I64 in; std::int64_t value; I64 want; } runs[] = {
      {{}, 2, {}},
      {{5}, 2, {5}},
      {{3, 4, 5, 9, 10, 20}, 2, {4, 9, 20}},
      {{3, 5, 7}, 2, {3, 5, 7}},  // gaps of 2 are not neighbours with value 2
      {{3, 5, 7, 20}, 3, {5, 20}},
      {{1, 2, 3, 4}, 2, {2}},
  };
  for (const auto& k : runs) EXPECT_EQ(ArrayUtils().reduce_connected_redundancy(k.in, k.value), k.want);
}

TEST(VelcorArrays, ListAndRangePartitionsCoverInOrder) {
  const std::vector<int> items = {0, 10, 20, 30, 40, 50, 60};
  // The first (size % n) parts get one extra item, so 7 items in 3 parts gives 3,2,2. Asking for
  // more parts than items pads the end with empty parts.
  const struct { int n; std::vector<size_t> sizes; } cases[] = {
      {1, {7}}, {3, {3, 2, 2}}, {7, {1, 1, 1, 1, 1, 1, 1}}, {9, {1, 1, 1, 1, 1, 1, 1, 0, 0}}};
  for (const auto& k : cases) {
    const auto parts = ArrayUtils().get_list_partition(items, k.n);
    ASSERT_EQ(parts.size(), static_cast<size_t>(k.n));
    std::vector<int> joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].size(), k.sizes[i]);
      joined.insert(joined.end(), parts[i].begin(), parts[i].end());
    }
    EXPECT_EQ(joined, items);
  }
  EXPECT_THROW(ArrayUtils().get_list_partition(items, 0), std::invalid_argument);

  using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // The pairs are half-open and contiguous, and the larger pieces come first. A range shorter than
  // n yields only as many unit pairs as it has values. An empty range yields none.
  EXPECT_EQ(ArrayUtils().get_range_partition(0, 10, 3), (Pairs{{0, 4}, {4, 7}, {7, 10}}));
  EXPECT_EQ(ArrayUtils().get_range_partition(5, 7, 4), (Pairs{{5, 6}, {6, 7}}));
  EXPECT_EQ(ArrayUtils().get_range_partition(3, 3, 4), Pairs{});
  EXPECT_THROW(ArrayUtils().get_range_partition(0, 5, 0), std::invalid_argument);
}

TEST(VelcorArrays, MeshgridCellsSplitThePointsBox) {
  const std::vector<cv::Point2d> pts = {{0, 0}, {99, 0}, {50, 49}, {49.9, 50}, {100, 100}, {25, 75}};
  // The cells split the points' bounding box, here 0..100 on both axes. That gives cells 50 wide
  // and 25 tall. For example, x 49.9 falls in column 0 and 50 in column 1. The maximum, 100, is
  // kept in the last cell rather than spilling past it.
  const CellIndices c = ArrayUtils().meshgrid_locs(pts, 2, 4);
  EXPECT_EQ(c.cols, (std::vector<int>{0, 1, 1, 0, 1, 0}));
  EXPECT_EQ(c.rows, (std::vector<int>{0, 0, 1, 2, 3, 3}));
  // When every point is identical, the box has zero size, yet each point still gets cell 0.
  const CellIndices one = ArrayUtils().meshgrid_locs({{3, 3}, {3, 3}}, 5, 5);
  EXPECT_EQ(one.cols, (std::vector<int>{0, 0}));
  EXPECT_THROW(ArrayUtils().meshgrid_locs(pts, 0, 1), std::invalid_argument);
}

TEST(VelcorArrays, TruncateAndRepmat) {
  EXPECT_EQ(ArrayUtils().truncate(5.0, 0, 3), 3.0);
  EXPECT_EQ(ArrayUtils().truncate(-1.0, 0, 3), 0.0);
  EXPECT_EQ(ArrayUtils().truncate(2.5, 0, 3), 2.5);
  EXPECT_EQ(ArrayUtils().truncate(std::vector<double>{-1, 0.5, 7}, 0, 1),
            (std::vector<double>{0, 0.5, 1}));

  // n x 2 with (1, 1, m): [i, c, j] = a[i, c]
  NdArray a{{3, 2}, {1, 2, 3, 4, 5, 6}};
  // Repeating along a new third axis puts each element's copies next to each other in row-major
  // data.
  const NdArray r = ArrayUtils().repmat(a, {1, 1, 2});
  ASSERT_EQ(r.shape, (std::vector<std::int64_t>{3, 2, 2}));
  EXPECT_EQ(r.data, (std::vector<double>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}));
  // 1 x 2 x m with (n, 1, 1): [i, c, j] = a[0, c, j]
  NdArray b{{1, 2, 2}, {1, 2, 3, 4}};
  // A factor of 3 on axis 0 tiles the whole 2x2 block three times.
  const NdArray s = ArrayUtils().repmat(b, {3, 1, 1});
  ASSERT_EQ(s.shape, (std::vector<std::int64_t>{3, 2, 2}));
  EXPECT_EQ(s.data, (std::vector<double>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(VelcorArrays, LineAndPlaneFits) {
  // points on x = 2t, y = -t, z = 3t + 1: the direction is (2, -1, 3)/|.|, x positive
  std::vector<double> X, Y, Z;
  for (int t = -3; t <= 4; ++t) {
    X.push_back(2 * t);
    Y.push_back(-t);
    Z.push_back(3 * t + 1);
  }
  const cv::Vec3d d = ArrayUtils().line3Dregress(X, Y, Z);
  const cv::Vec3d want = cv::Vec3d(2, -1, 3) / std::sqrt(14.0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(d[k], want[k], 1e-9);
  // A single point has no direction, so the result is the zero vector.
  EXPECT_EQ(ArrayUtils().line3Dregress({1}, {1}, {1}), cv::Vec3d(0, 0, 0));

  const LineFit lf = ArrayUtils().line_regress({0, 1, 2, 3}, {1, 3, 5, 7});
  EXPECT_NEAR(lf.slope, 2, 1e-12);
  EXPECT_NEAR(lf.intercept, 1, 1e-12);

  std::vector<double> px, py, pz;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) {
      px.push_back(i);
      py.push_back(j);
      pz.push_back(0.5 * i - 2 * j + 7);
    }
  const PlaneFit pf = ArrayUtils().plane_regress(px, py, pz);
  EXPECT_NEAR(pf.a, 0.5, 1e-9);
  EXPECT_NEAR(pf.b, -2, 1e-9);
  EXPECT_NEAR(pf.c, 7, 1e-9);
}

TEST(VelcorArrays, PiecewiseFitFindsTheKnee) {
  std::vector<double> X, Y;
  for (int x = 0; x <= 10; ++x) {
    X.push_back(x);
    Y.push_back(x <= 4 ? 2 * x : 30 - 3 * x);  // no point lies on both lines
  }
  // The params are laid out as the knee x, then slope and intercept left of the knee, then slope
  // and intercept right of it. Here the knee is at 4, the left line is y = 2x and the right line
  // is y = 30 - 3x.
  const PiecewiseFit f = ArrayUtils().piecewise_linear_regress(X, Y);
  ASSERT_EQ(f.params.size(), 5u);
  EXPECT_EQ(f.params[0], 4);
  EXPECT_NEAR(f.params[1], 2, 1e-9);
  EXPECT_NEAR(f.params[2], 0, 1e-9);
  EXPECT_NEAR(f.params[3], -3, 1e-9);
  EXPECT_NEAR(f.params[4], 30, 1e-9);
  EXPECT_NEAR(f.sse, 0, 1e-9);
  const PiecewiseFit e = ArrayUtils().piecewise_linear_regress({}, {});
  EXPECT_TRUE(e.params.empty());
  // With two points, the knee is the last x and both segments share the line through the points.
  const PiecewiseFit two = ArrayUtils().piecewise_linear_regress({1, 3}, {2, 6});
  EXPECT_EQ(two.params, (std::vector<double>{3, 2, 0, 2, 0}));
}

TEST(VelcorArrays, NormalsPointToTheCamera) {
  // depth z = 3 x: normal (3, 0, -1)/sqrt(10) everywhere
  cv::Mat d(4, 5, CV_64F);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c) d.at<double>(r, c) = 3.0 * c;
  // The z component of each normal is negative, meaning it faces the camera. The mean is the
  // average over all pixels.
  const MatNormals n = ArrayUtils().get_mat_normals(d);
  ASSERT_EQ(n.normals.size(), d.size());
  const cv::Vec3d want(3 / std::sqrt(10.0), 0, -1 / std::sqrt(10.0));
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(n.normals.at<cv::Vec3d>(0, 0)[k], want[k], 1e-12);
    EXPECT_NEAR(n.normals.at<cv::Vec3d>(3, 4)[k], want[k], 1e-12);
    EXPECT_NEAR(n.mean[k], want[k], 1e-12);
  }
  // An empty depth map gives a zero mean rather than an error.
  EXPECT_EQ(ArrayUtils().get_mat_normals(cv::Mat(0, 0, CV_64F)).mean, cv::Vec3d(0, 0, 0));

  // three points of the plane z = 2 y + 5
  const cv::Vec3d p = ArrayUtils().get_3points_normal({cv::Vec3d(0, 0, 5), cv::Vec3d(1, 0, 5), cv::Vec3d(0, 1, 7)});
  EXPECT_NEAR(p[0], 0, 1e-12);
  EXPECT_NEAR(p[1], 2 / std::sqrt(5.0), 1e-12);
  EXPECT_NEAR(p[2], -1 / std::sqrt(5.0), 1e-12);
  // Collinear points span no plane and give the zero vector.
  EXPECT_EQ(ArrayUtils().get_3points_normal({cv::Vec3d(0, 0, 0), cv::Vec3d(1, 1, 1), cv::Vec3d(2, 2, 2)}),
            cv::Vec3d(0, 0, 0));
}

TEST(VelcorArrays, SparseMaskKeepsAThinnedSubset) {
  cv::Mat m = cv::Mat::zeros(7, 9, CV_8U);
  m(cv::Rect(1, 1, 7, 5)).setTo(200);
  // Only rows and columns that are multiples of 3 survive, intersected with the mask. Rows 0 and 6
  // and column 0 lie outside the mask, so just (3,3) and (3,6) remain.
  const cv::Mat s = MaskUtils().sparse_mask(m, 3);
  ASSERT_EQ(s.size(), m.size());
  ASSERT_EQ(s.type(), m.type());
  // kept: rows 3 (row 0 and 6 are empty) x columns 3, 6
  EXPECT_EQ(cv::countNonZero(s), 2);
  EXPECT_EQ(s.at<uchar>(3, 3), 200);
  EXPECT_EQ(s.at<uchar>(3, 6), 200);
  EXPECT_EQ(cv::countNonZero(s & ~m), 0);
  // A step of 1 keeps the mask unchanged.
  EXPECT_EQ(cv::countNonZero(MaskUtils().sparse_mask(m, 1) != m), 0);
  EXPECT_THROW(MaskUtils().sparse_mask(m, 0), std::invalid_argument);
}

TEST(VelcorTimer, SummaryListsStagesInOrder) {
  Timer t;
  EXPECT_EQ(t.pin_times_str(), "Timer: no stages");
  // A repeated stage name is recorded again, not merged, so three stages are kept in call order.
  t.pin_time("detect");
  t.pin_time("get_pose");
  t.pin_time("detect");
  const std::string s = t.pin_times_str();
  ASSERT_EQ(t.stages().size(), 3u);
  // The summary opens with the first stage. Later stages follow, separated by ", ", and the total
  // comes after " | ".
  EXPECT_EQ(s.rfind("Timer: detect ", 0), 0u) << s;
  const size_t a = s.find("get_pose "), b = s.find(", detect "), c = s.find(" | total ");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos) << s;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  for (const auto& st : t.stages()) EXPECT_GE(st.second, 0.0);
}

TEST(VelcorConfig, ValuesAreTyped) {
  const std::string path = testing::TempDir() + "velcor_cfg.ini";
  {
    std::ofstream f(path);
    // The parser has to skip ';' comment lines and section headers. It must also read Python-style
    // values: False, a parenthesised tuple and a quoted string, whose quotes are stripped.
    f << "; detector settings\n[net]\nline_thick = 2\nscale = 0.5\nuse_ray = False\n"
         "input_shape = (32, 32, 3)\nname = 'grip'\nmode = rgb\n";
  }
  const auto p = load_config_params(path);
  EXPECT_EQ(p->get_int("line_thick"), 2);
  EXPECT_DOUBLE_EQ(p->get_real("scale"), 0.5);
  EXPECT_FALSE(p->get_bool("use_ray"));
  EXPECT_EQ(p->get_list("input_shape"), (std::vector<double>{32, 32, 3}));
  EXPECT_EQ(p->get_str("name"), "grip");
  EXPECT_EQ(p->get_str("mode"), "rgb");
  std::remove(path.c_str());
  // Once the file is deleted, reading it raises OSError.
  EXPECT_THROW(read_config_file(path), OSError);
}

namespace {

// This viewer counts model loads and records the filename of each frame. It then overwrites the
// base output with the "fill" parameter, so tests can see that the override ran.
class CountingViewer : public BasDetect, public DetGuiObj {
 public:
  using BasDetect::BasDetect;
  void get_model() override { ++loads; }
  cv::Mat gui_process_single(const RGBD& rgbd, int method_ind, const std::string& filename,
                             const std::string& disp_mode) override {
    names.push_back(filename);
    cv::Mat out = DetGuiObj::gui_process_single(rgbd, method_ind, filename, disp_mode);
    out.setTo(cv::Scalar::all(params().get_int("fill")));
    return out;
  }
  int loads = 0;
  std::vector<std::string> names;
};

}  // namespace

TEST(VelcorBases, ViewerLoopLoadsOnceAndCallsEveryFrame) {
  auto args = std::make_shared<MapParams>(MapParams{{"fill", 9}});
  CountingViewer v(args);
  // The viewer keeps the same params object it was given.
  EXPECT_EQ(v.args().get(), args.get());
  cv::Mat depth(4, 6, CV_16U, cv::Scalar(10));
  const std::vector<RGBD> frames = {RGBD(cv::Mat(), depth, 0, 20), RGBD(cv::Mat(), depth, 0, 20)};
  // Judging by the asserts, gui_run loads the model once, passes each frame to gui_process_single
  // with the name "frame" plus its index, and collects 3-channel images.
  const auto out = gui_run(v, frames, 0, "depth");
  EXPECT_EQ(v.loads, 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));
  EXPECT_EQ(v.names, (std::vector<std::string>{"frame0", "frame1"}));
  // the base refuses methods other than 0
  DetGuiObj plain;
  EXPECT_THROW(plain.gui_process_single(frames[0], 1), std::invalid_argument);
  // A detector built without params throws when params() is called.
  EXPECT_THROW(BasDetect().params(), std::invalid_argument);
}
