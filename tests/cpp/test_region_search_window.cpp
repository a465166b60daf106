// Working on the part of each turned square that the region reaches finds the
// very gaps of the whole square: a turned window is bit for bit the same part
// of the whole turn, and the sweep's slots agree on masks near the middle, at
// the border, touching the square's edge, with short and very tall plates.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <random>

#include "core/geometry.h"
#include "search/region_search.h"

using namespace zorvex;
using namespace zorvex::search;

TEST(RegionSearchWindow, TurnedWindowIsPartOfTheWholeTurn) {
  std::mt19937 rng(7);
  cv::Mat src(61, 61, CV_8U);
  cv::randu(src, 0, 256);
  const double angles[] = {0, 10, 22.5, 45, 90, 137, 180, 200, -33};
  const cv::Rect windows[] = {{0, 0, 61, 61}, {5, 7, 20, 11}, {40, 0, 21, 61}, {0, 60, 61, 1}, {30, 30, 1, 1}};
  for (double a : angles) {
    const cv::Mat whole = rotate_mask(src, a);
    for (const cv::Rect& w : windows) {
      cv::Mat part;
      rotate_mask_window(src, a, w, part);
      ASSERT_EQ(part.size(), w.size());
      EXPECT_EQ(cv::norm(part, whole(w), cv::NORM_INF), 0) << a << " " << w;
    }
  }
  cv::Mat part;
  EXPECT_THROW(rotate_mask_window(src, 10, cv::Rect(50, 50, 20, 5), part), std::invalid_argument);
}

TEST(RegionSearchWindow, SameSlotsAsTheWholeSquare) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pos(0, 119), len(3, 45), ang(0, 179);
  struct Setting {
    int grip_h;
    double step;
    int npose;
  };
  const Setting settings[] = {{1, 15, 3}, {2, 10, 4}, {5, 7.5, 5}, {12, 20, 2}, {60, 30, 3}, {400, 45, 2}};
  int trials_with_gaps = 0;
  for (int trial = 0; trial < 24; ++trial) {
    cv::Mat mask = cv::Mat::zeros(90, 120, CV_8U);
    const int blobs = 1 + trial % 3;
    for (int b = 0; b < blobs; ++b) {
      const cv::Point c(pos(rng), pos(rng) * 90 / 120);
      if (trial % 4 == 0)  // touching the border of the mask
        cv::rectangle(mask, cv::Rect(trial % 8 == 0 ? 0 : 80, c.y / 2, 40, 30), 255, cv::FILLED);
      else
        cv::ellipse(mask, c, cv::Size(len(rng), len(rng)), ang(rng), 0, 360, 255, cv::FILLED);
    }
    const Setting& st = settings[trial % 6];
    SweepSettings s;
    s.thetas = Lazy<AngleList>::fixed(arange_angles(st.step, false));
    s.npose = Lazy<std::int64_t>::fixed(st.npose);
    s.grip_h = Lazy<std::int64_t>::fixed(st.grip_h);
    s.dy = Lazy<std::int64_t>::fixed(1 + trial % 5);
    s.grip_w_min = Lazy<double>::fixed(2);
    s.grip_w_max = Lazy<double>::fixed(60);
    s.center_prior = Lazy<bool>::fixed(trial % 2 == 0);
    s.grip_d_sigma = Lazy<double>::fixed(40);
    s.grip_w_margin = Lazy<std::int64_t>::fixed(2);
    const PaddedRegion region = prepare_region(mask, 3, nullptr);
    const std::vector<Slot> whole = sweep(region, s, nullptr);
    s.object_window = true;
    const std::vector<Slot> part = sweep(region, s, nullptr);
    ASSERT_EQ(whole.size(), part.size());
    int filled = 0;
    for (size_t k = 0; k < whole.size(); ++k) {
      const std::string where = "trial " + std::to_string(trial) + " slot " + std::to_string(k);
      EXPECT_EQ(whole[k].filled, part[k].filled) << where;
      EXPECT_EQ(whole[k].cost, part[k].cost) << where;
      EXPECT_EQ(whole[k].theta, part[k].theta) << where;
      EXPECT_EQ(whole[k].row, part[k].row) << where;
      EXPECT_EQ(whole[k].gap_left, part[k].gap_left) << where;
      EXPECT_EQ(whole[k].gap_right, part[k].gap_right) << where;
      filled += whole[k].filled;
    }
    trials_with_gaps += filled > 0;
  }
  EXPECT_GE(trials_with_gaps, 12);  // the comparison saw gaps
  // An empty region: no slot either way.
  SweepSettings s;
  s.thetas = Lazy<AngleList>::fixed(arange_angles(30, true));
  s.grip_h = Lazy<std::int64_t>::fixed(3);
  s.object_window = true;
  const PaddedRegion empty = prepare_region(cv::Mat::zeros(10, 10, CV_8U), 1, nullptr);
  EXPECT_FALSE(sweep(empty, s, nullptr)[0].filled);
}
