// The region search given sizes far past its region (plate heights, closing
// sizes, slot counts, row strides): the answers are those of the plain
// search, without kernels, tables or strides that grow with the value.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/geometry.h"
#include "search/region_search.h"

using namespace zorvex;
using namespace zorvex::search;

namespace {

using Int = std::int64_t;
constexpr Int kMax64 = std::numeric_limits<Int>::max();

template <class T>
Lazy<T> fix(T v) {
  return Lazy<T>::fixed(v);
}

// Irregular masks: blobs, thin lines, one-pixel and one-row masks, values other than 0 and 255.
std::vector<cv::Mat> masks() {
  std::vector<cv::Mat> out;
  cv::RNG rng(7);
  for (const cv::Size size : {cv::Size(17, 11), cv::Size(9, 23), cv::Size(1, 1), cv::Size(12, 1),
                              cv::Size(1, 8), cv::Size(30, 30)}) {
    cv::Mat m = cv::Mat::zeros(size, CV_8U);
    for (int k = 0; k < 4; ++k) {
      const cv::Point c(rng.uniform(0, size.width), rng.uniform(0, size.height));
      cv::circle(m, c, rng.uniform(0, 6), cv::Scalar(255), cv::FILLED);
    }
    m.at<uint8_t>(rng.uniform(0, size.height), rng.uniform(0, size.width)) = 255;
    if (size.area() > 4) m.at<uint8_t>(0, 0) = 90;
    out.push_back(m);
  }
  return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

SweepSettings settings(Int npose, Int grip_h) {
  SweepSettings s;
  s.thetas = fix(arange_angles(15, true));
  s.npose = fix(npose);
  s.grip_h = fix(grip_h);
  s.grip_w_min = fix(3.0);
  s.grip_w_max = fix(60.0);
  s.center_prior = fix(true);
  s.grip_d_sigma = fix(25.0);
  s.grip_w_margin = fix<Int>(2);
  return s;
}

// An L-shaped region with a notch: many gaps of many costs at every angle.
cv::Mat l_region() {
  cv::Mat m = cv::Mat::zeros(40, 50, CV_8U);
  m(cv::Rect(5, 5, 12, 30)).setTo(255);
  m(cv::Rect(5, 25, 40, 10)).setTo(255);
  m(cv::Rect(30, 20, 6, 5)).setTo(255);
  return m;
}

void expect_same_slots(const std::vector<Slot>& got, const std::vector<Slot>& want,
                       const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t j = 0; j < got.size(); ++j) {
    EXPECT_EQ(got[j].filled, want[j].filled) << where << " slot " << j;
    EXPECT_EQ(got[j].cost, want[j].cost) << where << " slot " << j;
    EXPECT_EQ(got[j].theta, want[j].theta) << where << " slot " << j;
    EXPECT_EQ(got[j].row, want[j].row) << where << " slot " << j;
    EXPECT_EQ(got[j].gap_left, want[j].gap_left) << where << " slot " << j;
    EXPECT_EQ(got[j].plate_right, want[j].plate_right) << where << " slot " << j;
  }
}

}  // namespace

TEST(RegionSearchSizes, CutKernelsGiveOpenCVsResults) {
  // Every size from 1 to past twice the mask, and sizes no kernel could hold:
  // the closing and the plate erosion equal OpenCV's with the whole kernel
  // (for the huge sizes, the whole kernel of the first size that sees past
  // the mask on every side, which any larger size equals).
  for (const cv::Mat& m : masks()) {
    const int n = std::max(m.rows, m.cols);
    cv::Mat bound;
    cv::morphologyEx(m, bound, cv::MORPH_GRADIENT, cv::Mat::ones(3, 3, CV_8U));
    const auto closed_by_opencv = [&](int k) {
      cv::Mat out;
      cv::morphologyEx(m, out, cv::MORPH_CLOSE, cv::Mat::ones(k, k, CV_8U));
      return out;
    };
    const auto plate_by_opencv = [&](int k) {
      cv::Mat out;
      cv::erode(bound, out, cv::Mat::ones(k, 2, CV_8U));
      return out;
    };
    cv::Mat eroded;
    for (int k = 1; k <= 2 * n + 3; ++k) {
      EXPECT_TRUE(same(close_region(m, k), closed_by_opencv(k))) << m.size() << " close " << k;
      erode_plate(bound, k, eroded);
      EXPECT_TRUE(same(eroded, plate_by_opencv(k))) << m.size() << " plate " << k;
    }
    const int past = 2 * n + 1;
    for (Int k : {Int(1000000), Int(1) << 40, kMax64 - 1, kMax64}) {
      EXPECT_TRUE(same(close_region(m, k), closed_by_opencv(past))) << m.size() << " close " << k;
      erode_plate(bound, k, eroded);
      EXPECT_TRUE(same(eroded, plate_by_opencv(past))) << m.size() << " plate " << k;
    }
  }
  const cv::Mat m = masks()[0];
  EXPECT_THROW(close_region(m, 0), std::invalid_argument);
  cv::Mat out;
  EXPECT_THROW(erode_plate(m, 0, out), std::invalid_argument);
  EXPECT_THROW(erode_plate(m, -kMax64, out), std::invalid_argument);
}

TEST(RegionSearchSizes, SlotTableOfAnySizeKeepsItsRule) {
  // The gaps of one region in visiting order are those a table with room for
  // all of them admits (every one, as each cost is below the ceiling). A plain
  // table of npose slots run over that list with the documented rule (first
  // slot of the largest cost, a veto refusing every third admitted gap) gives
  // the slots the sweep must hand back, for small, exact and huge npose.
  const PaddedRegion region = prepare_region(l_region(), 3, nullptr);
  std::vector<Gap> gaps;
  SweepSettings all = settings(kMax64, 5);
  all.veto = [&gaps](const Gap& g) {
    gaps.push_back(g);
    return false;
  };
  const std::vector<Slot> every = sweep(region, all, nullptr);
  ASSERT_GT(gaps.size(), 100u);
  for (const Gap& g : gaps) ASSERT_LT(g.cost, 10000.0);
  // All of them filled, in visiting order; the table is no larger than the gaps' pairs.
  ASSERT_GE(every.size(), gaps.size());
  EXPECT_LT(every.size(), 100000u);
  for (size_t j = 0; j < gaps.size(); ++j) {
    EXPECT_TRUE(every[j].filled);
    EXPECT_EQ(every[j].row, gaps[j].row);
    EXPECT_EQ(every[j].gap_left, gaps[j].left);
  }

  const auto plain = [&](Int npose, bool veto) {
    std::vector<Slot> table(static_cast<size_t>(npose));
    Int admitted = 0;
    for (const Gap& g : gaps) {
      size_t worst = 0;
      for (size_t k = 1; k < table.size(); ++k)
        if (table[k].cost > table[worst].cost) worst = k;
      if (g.cost > table[worst].cost) continue;
      if (veto && ++admitted % 3 == 0) continue;
      Slot& s = table[worst];
      s.cost = g.cost;
      s.filled = true;
      s.theta = g.theta;
      s.row = g.row;
      s.gap_left = g.left;
      s.plate_right = g.right + 1;  // margin 2
    }
    return table;
  };
  const Int n = static_cast<Int>(gaps.size());
  for (bool veto : {false, true}) {
    for (Int npose : {Int(1), Int(2), Int(3), Int(7), Int(40), n - 1, n, n + 1, Int(1000000000), kMax64}) {
      SweepSettings s = settings(npose, 5);
      Int admitted = 0;
      if (veto) s.veto = [&admitted](const Gap&) { return ++admitted % 3 == 0; };
      const std::vector<Slot> got = sweep(region, s, nullptr);
      const std::string where = "npose " + std::to_string(npose) + (veto ? " with veto" : "");
      if (npose <= n) {
        expect_same_slots(got, plain(npose, veto), where);
      } else {
        // Past the gaps every further slot stays empty: the table stops early.
        ASSERT_LE(got.size(), every.size()) << where;
        std::vector<Slot> want = plain(n + 1, veto);
        want.resize(got.size());
        expect_same_slots(got, want, where);
      }
    }
  }
}

TEST(RegionSearchSizes, TallPlatesAndWideStridesAnswerAsThePlainSearch) {
  const PaddedRegion region = prepare_region(l_region(), 3, nullptr);
  const int diag = region.square.rows;
  // A plate that sees past the turned square on both sides is one and the
  // same window for every height beyond: nothing fits this region.
  for (Int grip_h : {Int(2 * diag + 1), Int(1000000), kMax64}) {
    const std::vector<Slot> slots = sweep(region, settings(3, grip_h), nullptr);
    for (const Slot& s : slots) EXPECT_FALSE(s.filled) << grip_h;
  }
  // A stride past every row span keeps every row, as no stride does.
  SweepSettings plain = settings(5, 5);
  const std::vector<Slot> want = sweep(region, plain, nullptr);
  ASSERT_TRUE(want[0].filled);
  for (Int dy : {Int(diag), Int(1000000000), kMax64}) {
    SweepSettings s = settings(5, 5);
    s.dy = fix(dy);
    expect_same_slots(sweep(region, s, nullptr), want, "dy " + std::to_string(dy));
  }
}
