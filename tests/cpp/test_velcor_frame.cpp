// RGB-D frame and workspace: turning, padding, cropping, the receiver left
// alone, workspace containment and the frame's derived images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <string>

#include "core/geometry.h"
#include "platform/velcor/velcor.h"

using namespace zorvex;
using namespace zorvex::velcor;

namespace {

// A frame whose depth holds a distinct value per pixel (row * W + col + 1)
// and whose colour encodes the pixel as (row, col, 7).
RGBD numbered_frame(int h, int w, WorkSpace ws = WorkSpace()) {
  cv::Mat depth(h, w, CV_16U), rgb(h, w, CV_8UC3);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      depth.at<uint16_t>(r, c) = static_cast<uint16_t>(r * w + c + 1);
      rgb.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>(r), static_cast<uchar>(c), 7);
    }
  return RGBD(rgb, depth, 0, 65535, ws);
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  if (a.empty()) return true;
  cv::Mat d;
  cv::absdiff(a.reshape(1), b.reshape(1), d);
  return cv::countNonZero(d) == 0;
}

}  // namespace

TEST(VelcorFrame, RotateSenseMatchesMaskRotationAndRotateXY) {
  // Every turned pixel q holds the value of the source pixel that
  // rotateXY(q, +a, c) points at (to within the nearest-neighbour half
  // pixel), and the images equal the mask rotation of the same angle.
  const double angles[] = {0, 10, 30, 45, 90, 135, 180, 270, -20};
  for (const cv::Size sz : {cv::Size(21, 21), cv::Size(20, 15)}) {
    const RGBD f = numbered_frame(sz.height, sz.width);
    const PointXY centre{(sz.width - 1) / 2.0, (sz.height - 1) / 2.0};
    for (double a : angles) {
      const RGBD t = f.rotate(a);
      ASSERT_EQ(t.size(), f.size());
      EXPECT_TRUE(same(t.depth(), rotate_mask(f.depth(), a))) << a;
      EXPECT_TRUE(same(t.rgb(), rotate_mask(f.rgb(), a))) << a;
      int seen = 0;
      for (int r = 0; r < sz.height; ++r)
        for (int c = 0; c < sz.width; ++c) {
          const int v = t.depth().at<uint16_t>(r, c);
          if (v == 0) continue;
          ++seen;
          const int sr = (v - 1) / sz.width, sc = (v - 1) % sz.width;
          const PointXY back = ProcUtils().rotateXY(c, r, a, centre);
          EXPECT_LE(std::abs(back.x - sc), 0.5 + 1e-9) << a << " at " << r << "," << c;
          EXPECT_LE(std::abs(back.y - sr), 0.5 + 1e-9) << a << " at " << r << "," << c;
          // and forward: the source pixel lands on q with -a
          const PointXY fwd = ProcUtils().rotateXY(sc, sr, -a, centre);
          EXPECT_LE(std::abs(fwd.x - c), 0.75) << a;
          EXPECT_LE(std::abs(fwd.y - r), 0.75) << a;
        }
      EXPECT_GT(seen, sz.area() / 2) << a;
    }
  }
}

TEST(VelcorFrame, QuarterTurnIsCounterClockwiseOnScreen) {
  // The pixel right of the centre goes to the top for +90 (row 0 at the top).
  cv::Mat depth = cv::Mat::zeros(5, 5, CV_16U);
  depth.at<uint16_t>(2, 4) = 900;
  const RGBD t = RGBD(cv::Mat(), depth).rotate(90);
  EXPECT_EQ(t.depth().at<uint16_t>(0, 2), 900);
  EXPECT_EQ(cv::countNonZero(t.depth()), 1);
  const auto back = ProcUtils().rotate2D({0, 2}, 90, {2, 2});
  EXPECT_EQ(back[0], 2);
  EXPECT_EQ(back[1], 4);
}

TEST(VelcorFrame, WorkspaceTurnsWithThePixels) {
  const RGBD f = numbered_frame(41, 41, WorkSpace(Box{10, 12, 30, 25}, {}));
  for (double a : {30.0, 90.0, 150.0}) {
    const RGBD t = f.rotate(a);
    const PointXY c{20, 20};
    // inside points stay inside, an outside point stays outside
    for (const cv::Point2d p : {cv::Point2d(15, 15), cv::Point2d(25, 22), cv::Point2d(20, 18)}) {
      const PointXY q = rotateXY(p.x, p.y, -a, c);
      EXPECT_TRUE(t.workspace().contain_point(q.x, q.y)) << a;
    }
    const PointXY out = rotateXY(5, 5, -a, c);
    EXPECT_FALSE(t.workspace().contain_point(out.x, out.y)) << a;
  }
}

TEST(VelcorFrame, PadPlacesOldPixelsAtOffsetAndFillsZero) {
  const struct { int l, t, r, b; } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0},
                                              {0, 0, 1, 0}, {0, 0, 0, 1}, {3, 5, 2, 4}};
  const RGBD f = numbered_frame(6, 9, WorkSpace(Box{1, 2, 8, 5}, {}));
  for (const auto& k : cases) {
    const RGBD p = f.pad(k.l, k.t, k.r, k.b);
    ASSERT_EQ(p.height(), 6 + k.t + k.b);
    ASSERT_EQ(p.width(), 9 + k.l + k.r);
    EXPECT_TRUE(same(p.depth()(cv::Rect(k.l, k.t, 9, 6)), f.depth()));
    EXPECT_TRUE(same(p.rgb()(cv::Rect(k.l, k.t, 9, 6)), f.rgb()));
    // everything else is zero: the sum of the padded image is the old one's
    EXPECT_EQ(cv::sum(p.depth())[0], cv::sum(f.depth())[0]);
    EXPECT_EQ(cv::countNonZero(p.depth()), 6 * 9);
    EXPECT_TRUE(p.workspace().bbox() == (Box{1 + k.l, 2 + k.t, 8 + k.l, 5 + k.t}));
  }
  EXPECT_THROW(f.pad(-1, 0, 0, 0), std::invalid_argument);
}

TEST(VelcorFrame, DiagonalPadMakesTheOddSquare) {
  const RGBD f = numbered_frame(37, 120);
  const DiagPad d = f.get_diag_pad_params();
  EXPECT_EQ(d.diag, 125);
  const RGBD p = f.pad(d.left, d.top, d.right, d.bottom);
  EXPECT_EQ(p.height(), 125);
  EXPECT_EQ(p.width(), 125);
}

TEST(VelcorFrame, CropClampsAndNeverWraps) {
  const RGBD f = numbered_frame(10, 12);
  const struct {
    int l, t, r, b;
    cv::Rect want;
  } cases[] = {
      {2, 3, 7, 9, {2, 3, 5, 6}},     {-4, -2, 5, 4, {0, 0, 5, 4}},
      {8, 6, 40, 30, {8, 6, 4, 4}},   {-10, -10, 100, 100, {0, 0, 12, 10}},
      {7, 5, 3, 2, {7, 5, 0, 0}},     {-5, 0, -1, 10, {0, 0, 0, 10}},
      {20, 0, 30, 10, {12, 0, 0, 10}}, {11, 9, 12, 10, {11, 9, 1, 1}},
  };
  for (const auto& k : cases) {
    const RGBD c = f.crop(k.l, k.t, k.r, k.b);
    ASSERT_EQ(c.width(), k.want.width) << k.l << "," << k.t << "," << k.r << "," << k.b;
    ASSERT_EQ(c.height(), k.want.height);
    EXPECT_EQ(c.depth().type(), CV_16U);
    if (k.want.area() > 0) {
      EXPECT_TRUE(same(c.depth(), f.depth()(k.want)));
      EXPECT_TRUE(same(c.rgb(), f.rgb()(k.want)));
    }
    EXPECT_TRUE(same(f.crop_rgb(k.l, k.t, k.r, k.b).depth(), c.depth()));
  }
}

TEST(VelcorFrame, CropOfWorkspaceAndItsMovedWorkspace) {
  const RGBD f = numbered_frame(20, 30, WorkSpace(Box{4, 5, 24, 15}, {}));
  const RGBD c = f.crop();
  EXPECT_EQ(c.width(), 20);
  EXPECT_EQ(c.height(), 10);
  EXPECT_EQ(c.depth().at<uint16_t>(0, 0), f.depth().at<uint16_t>(5, 4));
  EXPECT_TRUE(c.workspace().bbox() == (Box{0, 0, 20, 10}));
  // a crop that cuts into the workspace keeps only its part
  const RGBD d = f.crop(10, 0, 30, 8);
  EXPECT_TRUE(d.workspace().bbox() == (Box{0, 5, 14, 8}));
  // a workspace box beyond the frame is clipped when the frame is made
  const RGBD g = numbered_frame(20, 30, WorkSpace(Box{-5, 2, 50, 40}, {}));
  EXPECT_TRUE(g.workspace().bbox() == (Box{0, 2, 30, 20}));
}

TEST(VelcorFrame, OperationsLeaveTheReceiverAlone) {
  const RGBD f = numbered_frame(15, 18, WorkSpace(Box{2, 2, 16, 13}, {}));
  const cv::Mat rgb0 = f.rgb().clone(), depth0 = f.depth().clone();
  std::vector<RGBD> made = {f.crop(), f.crop(1, 1, 9, 9), f.crop_rgb(0, 0, 5, 5),
                            f.pad(2, 2, 2, 2), f.rotate(33), f.rotate(0), f.resize(7, 9)};
  // writing into every result never reaches the receiver
  for (auto& r : made) {
    cv::Mat d = r.depth(), c = r.rgb();
    d.setTo(4242);
    c.setTo(cv::Scalar(1, 2, 3));
  }
  cv::Mat shown = f.disp("rgb");
  shown.setTo(cv::Scalar(9, 9, 9));
  cv::Mat arr = f.array(true, true, false);
  arr.setTo(cv::Scalar::all(5));
  EXPECT_TRUE(same(f.rgb(), rgb0));
  EXPECT_TRUE(same(f.depth(), depth0));
  EXPECT_TRUE(f.workspace().bbox() == (Box{2, 2, 16, 13}));
}

TEST(VelcorFrame, DepthTypeIsKept) {
  for (int type : {CV_16U, CV_32S, CV_32F, CV_8U}) {
    cv::Mat depth(8, 10, type, cv::Scalar(50));
    const RGBD f(cv::Mat(), depth, 0, 1000);
    for (const RGBD& r : {f.crop(1, 1, 5, 5), f.pad(1, 1, 1, 1), f.rotate(20), f.resize(4, 4)})
      EXPECT_EQ(r.depth().type(), type);
  }
}

TEST(VelcorFrame, ResizeGivesExactlyTheSize) {
  const RGBD f = numbered_frame(33, 17, WorkSpace(Box{0, 0, 17, 33}, {}));
  for (const auto& s : {cv::Size(32, 32), cv::Size(5, 40), cv::Size(1, 1)}) {
    const RGBD r = f.resize(s.height, s.width);
    EXPECT_EQ(r.height(), s.height);
    EXPECT_EQ(r.width(), s.width);
    EXPECT_EQ(r.rgb().size(), s);
    EXPECT_TRUE(r.workspace().bbox() == (Box{0, 0, s.width, s.height}));
  }
  EXPECT_THROW(f.resize(0, 3), std::invalid_argument);
}

TEST(VelcorFrame, InvalidDepthRateCountsZeroAndOutOfRange) {
  cv::Mat depth = (cv::Mat_<uint16_t>(2, 4) << 0, 100, 500, 999, 1000, 1001, 50, 300);
  const RGBD f(cv::Mat(), depth, 100, 1000);
  // invalid: 0, 1001, 50 -> 3 of 8
  EXPECT_DOUBLE_EQ(f.invalid_depth_rate(), 3.0 / 8.0);
  EXPECT_DOUBLE_EQ(f.crop(0, 0, 0, 0).invalid_depth_rate(), 1.0);
  cv::Mat fd = (cv::Mat_<float>(1, 2) << std::nanf(""), 200.0f);
  EXPECT_DOUBLE_EQ(RGBD(cv::Mat(), fd, 100, 1000).invalid_depth_rate(), 0.5);
}

TEST(VelcorFrame, ClipHelpersServeAsCropBounds) {
  const RGBD f = numbered_frame(10, 20);
  const struct { double v; int x, y; } cases[] = {
      {-3.7, 0, 0}, {-0.5, 0, 0}, {0, 0, 0}, {4.9, 4, 4}, {9.99, 9, 9}, {10, 10, 10}, {15.2, 15, 10}, {25, 20, 10}};
  for (const auto& k : cases) {
    EXPECT_EQ(f.cx(k.v), k.x) << k.v;
    EXPECT_EQ(f.cy(k.v), k.y) << k.v;
  }
}

TEST(VelcorFrame, ArrayChannelsAndDepthScaling) {
  cv::Mat depth = (cv::Mat_<uint16_t>(1, 4) << 0, 100, 550, 1000);
  cv::Mat rgb(1, 4, CV_8UC3, cv::Scalar(10, 20, 30));
  const RGBD f(rgb, depth, 100, 1000);
  const struct { bool r, d, n; int ch; } cases[] = {
      {true, false, false, 3}, {false, true, false, 1}, {true, true, false, 4},
      {false, true, true, 3},  {true, true, true, 6}};
  for (const auto& k : cases) {
    const cv::Mat a = f.array(k.r, k.d, k.n);
    EXPECT_EQ(a.channels(), k.ch);
    EXPECT_EQ(a.depth(), CV_8U);
    EXPECT_EQ(a.size(), f.rgb().size());
  }
  const cv::Mat d = f.array(false, true, false);
  EXPECT_EQ(d.at<uchar>(0, 0), 0);    // invalid
  EXPECT_EQ(d.at<uchar>(0, 1), 0);    // depth_min
  EXPECT_EQ(d.at<uchar>(0, 2), 128);  // halfway (127.5 rounded)
  EXPECT_EQ(d.at<uchar>(0, 3), 255);  // depth_max
  EXPECT_THROW(f.array(false, false, false), std::invalid_argument);
}

TEST(VelcorFrame, DisplayModesGiveNewThreeChannelImages) {
  const RGBD f = numbered_frame(6, 8);
  for (const char* mode : {"rgb", "depth", "depth_jet", "norm"}) {
    const cv::Mat d = f.disp(mode);
    EXPECT_EQ(d.type(), CV_8UC3) << mode;
    EXPECT_EQ(d.size(), cv::Size(8, 6)) << mode;
    EXPECT_NE(d.data, f.rgb().data) << mode;
  }
  EXPECT_TRUE(same(f.disp("rgb"), f.rgb()));
  EXPECT_THROW(f.disp("colour"), std::invalid_argument);
  // depth-only frame shows its depth for "rgb"
  const RGBD d(cv::Mat(), f.depth(), 0, 100);
  EXPECT_EQ(d.disp("rgb").type(), CV_8UC3);
}

TEST(VelcorFrame, RgbEdgesMarkColourSteps) {
  cv::Mat rgb(20, 20, CV_8UC3, cv::Scalar(0, 0, 0));
  rgb(cv::Rect(10, 0, 10, 20)).setTo(cv::Scalar(255, 255, 255));
  const cv::Mat e = RGBD(rgb, cv::Mat()).get_rgb_edges();
  EXPECT_EQ(e.size(), rgb.size());
  EXPECT_GT(cv::countNonZero(e.colRange(8, 12)), 0);
  EXPECT_EQ(cv::countNonZero(e.colRange(0, 6)), 0);
  EXPECT_EQ(cv::countNonZero(e.colRange(14, 20)), 0);
}

TEST(VelcorFrame, MismatchedImagesAreRefused) {
  EXPECT_THROW(RGBD(cv::Mat(4, 4, CV_8UC3), cv::Mat(4, 5, CV_16U)), std::invalid_argument);
  EXPECT_THROW(RGBD(cv::Mat(4, 4, CV_8UC1), cv::Mat(4, 4, CV_16U)), std::invalid_argument);
  EXPECT_THROW(RGBD(cv::Mat(4, 4, CV_8UC3), cv::Mat(4, 4, CV_16UC2)), std::invalid_argument);
}

TEST(VelcorWorkspace, ContainmentOnBoxPolygonAndBoth) {
  const WorkSpace box(Box{10, 20, 30, 40}, {});
  const WorkSpace tri(std::nullopt, {{0, 0}, {20, 0}, {0, 20}});
  const WorkSpace both(Box{0, 0, 8, 30}, {{0, 0}, {20, 0}, {0, 20}});
  const struct {
    const WorkSpace* ws;
    double x, y;
    bool in;
  } cases[] = {
      {&box, 10, 20, true},     {&box, 29, 39, true},     {&box, 29.99, 39.99, true},
      {&box, 30, 25, false},    {&box, 15, 40, false},    {&box, 9.99, 25, false},
      {&box, 20, 19.5, false},  {&tri, 1, 1, true},       {&tri, 10, 10, true},  // on the edge
      {&tri, 10.5, 10.5, false}, {&tri, 0, 20, true},     {&tri, -1, 5, false},
      {&both, 5, 5, true},      {&both, 12, 2, false},    {&both, 5, 16, false},
  };
  for (const auto& k : cases) EXPECT_EQ(k.ws->contain_point(k.x, k.y), k.in) << k.x << "," << k.y;
  // the polygon alone gets its bounding box
  EXPECT_TRUE(tri.bbox() == (Box{0, 0, 21, 21}));
  const auto v = box.contain_points({{10, 20}, {30, 20}, {20, 30}});
  EXPECT_EQ(v, (std::vector<bool>{true, false, true}));
}

TEST(VelcorWorkspace, WholeWorkspaceBecomesTheFrame) {
  const WorkSpace whole;
  EXPECT_TRUE(whole.is_whole());
  EXPECT_THROW(whole.bbox(), std::invalid_argument);
  const RGBD f = numbered_frame(7, 9, whole);
  EXPECT_TRUE(f.workspace().bbox() == (Box{0, 0, 9, 7}));
  EXPECT_THROW(WorkSpace(Box{5, 5, 2, 9}, {}), std::invalid_argument);
}

TEST(VelcorWorkspace, CenterBiasRunsFromMiddleToCorners) {
  const WorkSpace ws(Box{0, 0, 11, 21}, {});  // middle pixel (5, 10)
  const struct { double x, y, want; } cases[] = {
      {5, 10, 0.0}, {0, 0, 1.0}, {10, 20, 1.0}, {10, 10, 1 / std::sqrt(2.0)},
      {5, 0, 1 / std::sqrt(2.0)}, {-50, 80, 1.0}, {7.5, 15, 0.5}};
  for (const auto& k : cases) EXPECT_NEAR(ws.center_bias({k.x, k.y}), k.want, 1e-12) << k.x << "," << k.y;
  const auto many = ws.center_bias(std::vector<cv::Point2d>{{5, 10}, {0, 0}});
  EXPECT_EQ(many, (std::vector<double>{0.0, 1.0}));
}

TEST(VelcorWorkspace, BorderPointsOfBoxAndPolygon) {
  const WorkSpace box(Box{2, 3, 6, 6}, {});  // 4 x 3 pixels: every pixel but the middle two
  const auto b = box.get_bound_mask_pts();
  EXPECT_EQ(b.size(), 10u);
  for (const auto& p : b) {
    EXPECT_TRUE(p.x == 2 || p.x == 5 || p.y == 3 || p.y == 5);
    EXPECT_TRUE(box.contain_point(p.x, p.y));
  }
  const WorkSpace tri(std::nullopt, {{0, 0}, {10, 0}, {0, 10}});
  const auto t = tri.get_bound_mask_pts();
  auto has = [&](int x, int y) {
    return std::find(t.begin(), t.end(), cv::Point(x, y)) != t.end();
  };
  EXPECT_TRUE(has(0, 0));
  EXPECT_TRUE(has(5, 5));   // on the hypotenuse
  EXPECT_TRUE(has(0, 10));
  EXPECT_FALSE(has(2, 2));  // interior
  EXPECT_FALSE(has(8, 8));  // outside
}

TEST(VelcorFrame, EmptyCutsKeepTheirPartsAndNeverCrash) {
  const RGBD f = numbered_frame(5, 6, WorkSpace(Box{1, 1, 5, 4}, {}));
  const RGBD cuts[] = {f.crop(3, 0, 3, 5), f.crop(0, 2, 6, 2), f.crop(9, 0, 12, 5),
                       f.crop(-4, -4, -1, -1)};
  for (const RGBD& e : cuts) {
    ASSERT_TRUE(e.empty());
    EXPECT_TRUE(e.has_rgb());
    EXPECT_TRUE(e.has_depth());
    EXPECT_EQ(e.rgb().type(), CV_8UC3);
    EXPECT_EQ(e.depth().type(), CV_16U);
    EXPECT_EQ(e.rgb().rows, e.height());
    EXPECT_EQ(e.depth().cols, e.width());
    for (const char* mode : {"rgb", "depth", "depth_jet", "norm"}) {
      const cv::Mat d = e.disp(mode);
      EXPECT_EQ(d.rows, e.height());
      EXPECT_EQ(d.cols, e.width());
    }
    EXPECT_EQ(e.array(true, true, true).channels(), 6);
    EXPECT_EQ(e.get_rgb_edges().rows, e.height());
    EXPECT_EQ(e.rotate(30).size(), e.size());
    EXPECT_EQ(e.pad(1, 1, 1, 1).height(), e.height() + 2);
    EXPECT_EQ(e.pad(1, 1, 1, 1).depth().rows, e.height() + 2);
    EXPECT_DOUBLE_EQ(e.invalid_depth_rate(), 1.0);
    EXPECT_TRUE(e.workspace().get_bound_mask_pts().empty());
    EXPECT_TRUE(e.crop().empty());
    EXPECT_EQ(ArrayUtils().get_gradient(e.depth(), 2, 1).size(), e.depth().size());
    EXPECT_THROW(e.resize(3, 3), std::invalid_argument);
  }
}

namespace {

// A frame of noisy colour and a depth of type `type` with a slope, noise and
// holes: 0, below and above the limits, and for real types NaN and infinity,
// so that the normals and the 8-bit depth meet every kind of pixel.
RGBD rough_frame(int h, int w, int type, std::uint64_t seed) {
  cv::RNG rng(seed);
  const bool real = type == CV_32F || type == CV_64F;
  cv::Mat rgb(h, w, CV_8UC3), depth(h, w, type);
  rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
  cv::Mat d(h, w, CV_64F);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      double v = 500 + 7 * r - 3 * c + rng.uniform(-20.0, 20.0);
      switch (rng.uniform(0, 12)) {
        case 0: v = 0; break;
        case 1: v = 150; break;   // below depth_min
        case 2: v = 2500; break;  // above depth_max
        case 3: v = real ? std::numeric_limits<double>::quiet_NaN() : 0.0; break;
        case 4: v = real ? std::numeric_limits<double>::infinity() : 255.0; break;
        default: break;
      }
      d.at<double>(r, c) = v;
    }
  d.convertTo(depth, type);
  return RGBD(rgb, depth, 300, 1200);
}

}  // namespace

// A window of the resized frame's array is made without the whole resized
// frame, and must be the very pixels a cut of that whole array holds: up- and
// down-scaling by whole and odd ratios, windows at the corners, along the
// edges, inside, partly outside (cut to the frame as callers cut them), one
// pixel wide, and the whole frame; every channel choice; 16-bit and real depth.
TEST(VelcorFrame, ResizedArrayWindowIsTheCutOfTheWholeArray) {
  struct SizeCase {
    int h, w, type, rows, cols;
  };
  const SizeCase sizes[] = {
      {9, 13, CV_16U, 9 * 16, 13 * 16},  // a whole scale up
      {9, 13, CV_32F, 9 * 32, 13 * 32},
      {17, 11, CV_16U, 53, 106},          // odd ratios, different per axis
      {17, 11, CV_64F, 40, 7},            // up in rows, down in columns
      {40, 60, CV_32F, 21, 32},           // down
      {40, 60, CV_16U, 40, 60},           // the same size
      {1, 5, CV_16U, 3, 33},              // one source row
      {12, 12, CV_8U, 1, 1},              // one destination pixel
      {2, 3, CV_16U, 98, 147},            // the inverse scale's rounding moves row 49 and column 49
  };
  struct Keys {
    bool r, d, n;
  };
  const Keys keys[] = {{true, false, false}, {false, true, false}, {false, true, true},
                       {true, true, false},  {true, true, true}};
  std::uint64_t seed = 1;
  for (const SizeCase& s : sizes) {
    const RGBD f = rough_frame(s.h, s.w, s.type, seed++);
    const RGBD big = f.resize(s.rows, s.cols);
    const int R = s.rows, C = s.cols;
    const cv::Rect windows[] = {{0, 0, 5, 4},          {C - 5, R - 4, 5, 4}, {C - 6, 0, 6, 3},
                                {0, R - 3, 7, 3},      {C / 3, R / 3, 9, 8}, {C / 2, 0, 1, R},
                                {0, R / 2, C, 1},      {-4, -3, 9, 8},       {C - 3, R - 2, 32, 32},
                                {C / 2, -10, 4, R + 20}, {0, 0, C, R},       {C, R, 4, 4},
                                {2, 1, 0, 5}};
    for (const Keys& k : keys) {
      const cv::Mat whole = big.array(k.r, k.d, k.n);
      for (const cv::Rect& w : windows) {
        const cv::Rect box = w & cv::Rect(0, 0, C, R);
        const cv::Mat got = f.resized_array(R, C, box, k.r, k.d, k.n);
        const cv::Mat want = whole(box);
        const std::string where = std::to_string(s.h) + "x" + std::to_string(s.w) + " to " +
                                  std::to_string(R) + "x" + std::to_string(C) + " keys " +
                                  std::to_string(k.r) + std::to_string(k.d) + std::to_string(k.n) +
                                  " window " + std::to_string(w.x) + "," + std::to_string(w.y) + " " +
                                  std::to_string(w.width) + "x" + std::to_string(w.height);
        ASSERT_EQ(got.dims, want.dims) << where;
        EXPECT_TRUE(same(got, want)) << where;
        if (!got.empty()) {
          // its own pixels: writing into it leaves the next window alone
          EXPECT_TRUE(got.isContinuous()) << where;
          EXPECT_EQ(got.u->refcount, 1) << where;
        }
      }
    }
  }
}

TEST(VelcorFrame, ResizedArrayRefusesWhatResizeAndArrayRefuse) {
  const RGBD f = rough_frame(6, 8, CV_16U, 7);
  const RGBD no_rgb(cv::Mat(), f.depth(), 300, 1200), no_depth(f.rgb(), cv::Mat(), 300, 1200);
  const cv::Rect box(0, 0, 2, 2);
  const struct {
    const RGBD* frame;
    int rows, cols;
    cv::Rect box;
    bool r, d;
  } cases[] = {
      {&f, 0, 8, box, true, true},                   // no row
      {&f, 1 << 20, 1 << 20, box, true, true},       // too many pixels
      {&f, 12, 16, box, false, false},               // no channel
      {&no_rgb, 12, 16, box, true, false},           // no colour image
      {&no_depth, 12, 16, box, false, true},         // no depth image
      {&f, 12, 16, cv::Rect(15, 0, 2, 2), true, true},  // past the right edge
      {&f, 12, 16, cv::Rect(0, -1, 2, 2), true, true},  // above the top
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.frame->resized_array(c.rows, c.cols, c.box, c.r, c.d, false), std::invalid_argument)
        << c.rows << "x" << c.cols;
  }
  const RGBD empty = f.crop(3, 3, 3, 3);
  EXPECT_THROW(empty.resized_array(4, 4, box, true, true, false), std::invalid_argument);
}
