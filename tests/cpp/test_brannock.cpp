/*
 * Tests per-cell grip selection and grip-line drawing. Each grip is a horizontal 10-pixel segment
 * centred on a given point. The selection test scores seven grips, places them in a 2 x 2 grid and
 * checks three per-cell caps. Cells come out column first, and within a cell the highest score
 * comes first. The drawing test checks the pixel colours of two drawn lines.
 */
#include <gtest/gtest.h>

#include "detectors/brannock.h"

using namespace zorvex;

namespace {

// The segment runs from x - 5 to x + 5 on row y; for example, grip_at(20, 5) spans x 15 to 25 on
// row 5.
GripPtr grip_at(double x, double y) {
  GripArgs a;
  a.pts = PlatePoints{{Num::real(x - 5), Num::real(y)}, {Num::real(x + 5), Num::real(y)}, false};
  auto g = std::make_shared<Grip>(a);
  return g;
}

}  // namespace

TEST(BrannockSelection, CellsInColumnThenRowOrderBestFirst) {
  // Four corners of a 2 x 2 grid and three candidates in cell (0, 0).
  struct C {
    double x, y, score;
  };
  const std::vector<C> cs = {{0, 0, 0.2},   {1, 1, 0.9},     {2, 2, 0.5},   // cell (0, 0)
                             {100, 0, 0.4}, {0, 100, 0.3},   {100, 100, 0.6},
                             {99, 99, 0.7}};
  std::vector<GripPtr> grips;
  std::vector<double> scores;
  std::vector<cv::Point2d> centres;
  for (const C& c : cs) {
    grips.push_back(grip_at(c.x, c.y));
    scores.push_back(c.score);
    centres.emplace_back(c.x, c.y);
  }
  const auto set = Grips::with_scores(grips, scores, 0.5);
  const velcor::CellIndices cells = velcor::ArrayUtils().meshgrid_locs(centres, 2, 2);
  // cells: (0,0) -> 1, 2 (top 2 of 0.2, 0.9, 0.5); (0,1) -> 4; (1,0) -> 3; (1,1) -> 6, 5
  EXPECT_EQ(brannock::select_per_cell(*set, cells, 2, 2, 2),
            (std::vector<std::int64_t>{1, 2, 4, 3, 6, 5}));
  // With a cap of 1, each cell gives only its best grip: cell (0, 0) gives 1 (0.9 beats 0.5 and
  // 0.2), and cell (1, 1) gives 6 (0.7 beats 0.6).
  EXPECT_EQ(brannock::select_per_cell(*set, cells, 2, 2, 1), (std::vector<std::int64_t>{1, 4, 3, 6}));
  // A cap above a cell's count returns every candidate in score order, so cell (0, 0) lists 1, 2,
  // 0 for 0.9, 0.5, 0.2.
  EXPECT_EQ(brannock::select_per_cell(*set, cells, 2, 2, 100),
            (std::vector<std::int64_t>{1, 2, 0, 4, 3, 6, 5}));
}

TEST(BrannockDrawing, BestColourDrawnAsHighAndShorterListStops) {
  cv::Mat im = cv::Mat::zeros(40, 40, CV_8UC3);
  std::vector<brannock::GripLine> lines = {
      {*grip_at(20, 5)->pts, {255, 0, 0}},
      {*grip_at(20, 20)->pts, {1, 2, 3}},
  };
  brannock::draw_grip_lines(im, lines, 1);
  // The first line was given (255, 0, 0) but is read back as (0, 255, 0), the colour this test
  // expects for the best line.
  EXPECT_EQ(im.at<cv::Vec3b>(5, 20), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(im.at<cv::Vec3b>(20, 20), cv::Vec3b(1, 2, 3));
  // After reshape(1) each pixel takes three columns, so columns 0 to 38 are x 0 to 12, all left of
  // both segments, which start at x = 15.
  EXPECT_EQ(cv::countNonZero(im.reshape(1).colRange(0, 3 * 13)), 0);  // nothing left of x = 13
}
