// The ombry layer: frame cuts on top of velcor, the grip prior, plate points,
// display rescaling and the step view.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "core/display.h"
#include "platform/ombry/grip.h"
#include "platform/ombry/ombry.h"

using namespace zorvex;
using namespace zorvex::ombry;

namespace {

// A band across a gap: `plate` columns of table on each side of a gap of
// `gap` columns standing `height` above the table (depth 1000).
cv::Mat band(int rows, int plate, int gap, double height) {
  cv::Mat d(rows, 2 * plate + gap, CV_16U, cv::Scalar(1000));
  d.colRange(plate, plate + gap).setTo(1000 - height);
  return d;
}

}  // namespace

TEST(OmbryGrip, PriorIsFreePlateDepthTimesValidShare) {
  // margin m = 4: plate zones are the first and last 3 columns, the gap the rest.
  struct Case {
    const char* what;
    cv::Mat depth;
    int margin;
    double deep_max;
    double want;
  };
  cv::Mat holes = band(4, 3, 10, 100);
  holes.rowRange(0, 2).colRange(3, 13).setTo(0);  // half of the gap lost
  cv::Mat plate_lost = band(4, 3, 10, 100);
  plate_lost.colRange(0, 3).setTo(0);
  cv::Mat near_plate = band(4, 3, 10, 100);
  near_plate.at<std::uint16_t>(2, 1) = 850;  // something nearer than the gap beside it
  cv::Mat partly_near = band(4, 3, 10, 100);
  partly_near.at<std::uint16_t>(0, 14) = 950;
  cv::Mat uneven = band(4, 3, 10, 100);
  uneven.colRange(3, 8).setTo(880);  // half the gap at 880, half at 900: median 890, spread 10
  const Case cases[] = {
      {"an uneven top", uneven, 4, 50, 1.0 / 1.2},
      {"clear gap, deeper than wanted", band(4, 3, 10, 100), 4, 50, 1.0},
      {"clear gap, half the wanted depth", band(4, 3, 10, 100), 4, 200, 0.5},
      {"half the gap samples missing", holes, 4, 50, 0.5},
      {"a plate zone without a sample", plate_lost, 4, 50, 0.0},
      {"an obstacle nearer than the gap", near_plate, 4, 50, 0.0},
      {"the nearest plate sample counts", partly_near, 4, 100, 0.5},
      {"margin 1 leaves no plate zone", band(4, 0, 16, 100), 1, 50, 0.0},
      {"grip_deep_max 0", band(4, 3, 10, 100), 4, 0, 0.0},
      {"no gap column", cv::Mat(4, 5, CV_16U, cv::Scalar(900)), 4, 50, 0.0},
  };
  for (const auto& c : cases) {
    const Grip g({5, 5}, 0, cv::Mat(), c.depth, c.margin, 100, c.deep_max);
    EXPECT_NEAR(g.eval(), c.want, 1e-12) << c.what;
    EXPECT_GE(g.eval(), 0.0) << c.what;
  }
}

TEST(OmbryGrip, PriorBoundNeverBelowThePriorOfAnyBand) {
  // Noisy tables with raised boxes, holes and (in real depths) samples that
  // are not numbers; every band is read in place from the picture, as the
  // search reads it, and cut out as a grip holds it.
  struct Case {
    const char* what;
    int type;
    double table, noise, deep_max;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"16-bit millimetres", CV_16U, 800, 3, 60},
      {"16-bit, noise as deep as the plates go", CV_16U, 800, 60, 60},
      {"32-bit hundredths of a millimetre", CV_32S, 80000, 300, 60},
      {"real metres with NaN holes", CV_32F, 0.8, 0.003, 0.06},
      {"doubles, no noise", CV_64F, 800, 0, 60},
      {"no insertion depth wanted", CV_16U, 800, 3, 0},
      {"insertion depth not a number", CV_32F, 800, 3, nan},
  };
  cv::RNG rng(5);
  for (const Case& c : cases) {
    cv::Mat d(40, 200, CV_64F);
    for (int r = 0; r < d.rows; ++r)
      for (int k = 0; k < d.cols; ++k) d.at<double>(r, k) = c.table + rng.uniform(0.0, 1.0) * c.noise;
    for (int i = 0; i < 6; ++i) {  // boxes up to a tenth of the table nearer, and holes
      const cv::Rect box(rng.uniform(0, 180), rng.uniform(0, 30), rng.uniform(4, 30), rng.uniform(4, 20));
      d(box & cv::Rect(0, 0, 200, 40)) -= c.table * rng.uniform(0.01, 0.1);
      const cv::Rect hole(rng.uniform(0, 195), rng.uniform(0, 38), rng.uniform(1, 5), rng.uniform(1, 3));
      d(hole & cv::Rect(0, 0, 200, 40)).setTo(c.type == CV_32F || c.type == CV_64F ? nan : 0.0);
    }
    cv::Mat depth;
    d.convertTo(depth, c.type);
    int zero = 0, tried = 0;
    for (int band = 0; band < 30; ++band) {
      const int top = rng.uniform(0, 35), bottom = top + rng.uniform(1, 6), margin = rng.uniform(1, 7);
      const PriorBound bound(depth, top, bottom, margin, c.deep_max);
      for (int pair = 0; pair < 200; ++pair) {
        const int x_left = rng.uniform(margin - 1, 140), x_right = x_left + rng.uniform(0, 50);
        const cv::Rect r(x_left - margin + 1, top, x_right - x_left + 2 * margin - 1, bottom - top);
        const double prior = band_prior(depth(r), margin, c.deep_max);
        const double upper = bound.upper(x_left, x_right);
        ASSERT_GE(upper, prior) << c.what << " rows " << top << ".." << bottom << " columns " << x_left << ".."
                                << x_right << " margin " << margin;
        EXPECT_EQ(prior, Grip({0, 0}, 0, cv::Mat(), depth(r).clone(), margin, 100, c.deep_max).eval()) << c.what;
        zero += upper == 0.0;
        ++tried;
      }
    }
    if (!(c.deep_max > 0)) EXPECT_EQ(zero, tried) << c.what;
    else EXPECT_LT(zero, tried) << c.what;  // boxes give free depth somewhere
  }
  // a band with one valid gap sample per column: the bound is the prior
  cv::Mat two(3, 9, CV_16U, cv::Scalar(0));
  two.row(1).setTo(900);
  two.row(1).colRange(3, 6).setTo(850);
  const double prior = band_prior(two(cv::Rect(1, 0, 7, 3)), 3, 100);
  EXPECT_DOUBLE_EQ(prior, 1.0 / 3 * 0.5);
  EXPECT_EQ(PriorBound(two, 0, 3, 3, 100).upper(3, 5), prior);
}

TEST(OmbryGrip, WidthCentreDepthAndPlatePoints) {
  // 18 columns with margin 5: edge columns 4 and 13, a gap of 9.
  const Grip g({10, 20}, 90, cv::Mat(), band(3, 4, 10, 150), 5, 100, 50);
  EXPECT_EQ(g.width(), 9);
  EXPECT_DOUBLE_EQ(g.center_depth(), 850);
  const auto p = g.getpts();
  // turned by 90 degrees the closing line runs down the rows
  EXPECT_NEAR(p.first[0], 10, 1e-12);
  EXPECT_NEAR(p.first[1], 15.5, 1e-12);
  EXPECT_NEAR(p.second[0], 10, 1e-12);
  EXPECT_NEAR(p.second[1], 24.5, 1e-12);
  const Grip narrow({0, 0}, 0, cv::Mat(), cv::Mat(2, 3, CV_16U, cv::Scalar(0)), 5, 10, 10);
  EXPECT_EQ(narrow.width(), 0);
  EXPECT_EQ(narrow.center_depth(), 0);
}

TEST(OmbryFrame, CutsClampAndNeverWrap) {
  cv::Mat d(6, 8, CV_16U);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 8; ++c) d.at<std::uint16_t>(r, c) = static_cast<std::uint16_t>(100 * r + c + 1);
  const RGBD f(cv::Mat(), d);
  EXPECT_EQ(f.depth_min(), kDepthMin);
  EXPECT_EQ(f.depth_max(), kDepthMax);
  // a crop reaching above row 0 and left of column 0 keeps only what lies inside
  const RGBD c = f.crop({-3, 2, -2, 3});
  ASSERT_EQ(c.height(), 2);
  ASSERT_EQ(c.width(), 3);
  EXPECT_EQ(c.depth().at<std::uint16_t>(0, 0), 1);
  EXPECT_EQ(c.depth().at<std::uint16_t>(1, 2), 103);
  EXPECT_EQ(f.crop({4, 10, 6, 20}).size(), (std::array<int, 2>{2, 2}));
  EXPECT_TRUE(f.crop({5, 2, 0, 8}).empty());
  const RGBD p = f.pad({1, 2, 3, 4});
  EXPECT_EQ(p.size(), (std::array<int, 2>{9, 15}));
  EXPECT_EQ(p.depth().at<std::uint16_t>(1, 3), 1);
  EXPECT_EQ(p.depth().at<std::uint16_t>(0, 0), 0);
  EXPECT_EQ(p.depth_max(), kDepthMax);
  // a quarter turn about the middle pixel of an odd square
  cv::Mat s(3, 3, CV_16U, cv::Scalar(0));
  s.at<std::uint16_t>(1, 2) = 7;
  const RGBD t = RGBD(cv::Mat(), s).rotate(90);
  EXPECT_EQ(t.depth().at<std::uint16_t>(0, 1), 7);
}

TEST(OmbryHelpers, RevalScalesAndSaturates) {
  const cv::Mat im = (cv::Mat_<std::uint16_t>(1, 4) << 0, 500, 1000, 2000);
  const cv::Mat u8 = reval(im, {500, 1000});
  ASSERT_EQ(u8.type(), CV_8U);
  EXPECT_EQ(u8.at<std::uint8_t>(0, 0), 0);
  EXPECT_EQ(u8.at<std::uint8_t>(0, 1), 0);
  EXPECT_EQ(u8.at<std::uint8_t>(0, 2), 255);
  EXPECT_EQ(u8.at<std::uint8_t>(0, 3), 255);
  const cv::Mat f = reval(im, {0, 2000}, CV_32F);
  EXPECT_FLOAT_EQ(f.at<float>(0, 1), 0.25f);
  EXPECT_THROW(reval(im, {5, 5}), std::invalid_argument);
  EXPECT_THROW(reval(im, {0, NAN}), std::invalid_argument);
}

TEST(OmbryFrame, ShowDrawsThePlatesOverTheDepthRange) {
  cv::Mat d(20, 30, CV_16U, cv::Scalar(1000));
  RGBD f(cv::Mat(), d);
  cv::Mat seen;
  int shown = 0;
  set_display_hook({[&](const std::string& t, const cv::Mat& im) {
                      EXPECT_EQ(t, "rgbd");
                      seen = im.clone();
                      ++shown;
                    },
                    [](int) { return -1; }});
  f.set_disp_param(ScaleRange{500, 1500}, {5, 10, 25, 10});
  f.show();
  set_display_hook({});
  ASSERT_EQ(shown, 1);
  ASSERT_EQ(seen.type(), CV_8UC3);
  // depth 1000 over [500, 1500] is mid grey; the plate line is green
  EXPECT_NEAR(seen.at<cv::Vec3b>(2, 2)[0], 127, 1);
  EXPECT_EQ(seen.at<cv::Vec3b>(10, 15), cv::Vec3b(0, 255, 0));
  EXPECT_THROW(f.set_disp_param(std::nullopt, {1, 2, 3}), std::invalid_argument);
  f.show();  // displays off: nothing
  EXPECT_EQ(shown, 1);
}
