// The multi-pose grip detector's frame road seen from its region search: what
// each kept region hands the search (mask, running index, depth window and
// its alignment), and how the results of the search reach the frame's lists.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/sink.h"
#include "detectors/tavrel.h"

using namespace zorvex;
using search::Point;

namespace {

MapParams road_params() {
  return MapParams{{"show_steps", false},   {"crop_rect", std::vector<double>{0, 0, 90, 130}},
                   {"crop_im", true},       {"depth_matting", false}, {"line_thick", 1},
                   {"rpn_theta", 0.5},      {"grip_w_margin", 4},     {"show_mask", false},
                   {"min_depth", 300},      {"max_depth", 20000},      {"max_bg_rate", 0.5},
                   {"check_depth", true}};
}

// Depth that tells every pixel apart: 1000 + row * 200 + column (16 bits).
cv::Mat numbered_depth(int rows, int cols) {
  cv::Mat d(rows, cols, CV_16U);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) d.at<uint16_t>(r, c) = static_cast<uint16_t>(1000 + r * 200 + c);
  return d;
}

struct Call {
  cv::Mat mask;
  long long ind;
  bool with_depth;
  cv::Mat depth_box;
};

}  // namespace

TEST(Tavrel, RoadHandsEachRegionItsMaskIndexAndAlignedDepthWindow) {
  // A 70 x 120 frame whose workspace reaches past its bottom and right edges.
  // Three regions: the first finds no grip (the index stays), the second two
  // grips, the third one grip. The last box lies at the frame's bottom-right
  // corner, so its grown depth window ends at the frame's edge.
  const int rows = 70, cols = 120, m = 4;
  tavrel::Frame frame;
  frame.im = cv::Mat(rows, cols, CV_8UC3, cv::Scalar(50, 50, 50));
  frame.has_depth = true;
  frame.depth = numbered_depth(rows, cols);
  search::ClassBoxes cls;
  cls.boxes = (cv::Mat_<double>(3, 5) << 10, 10, 30, 40, 0.9,  //
               50, 10, 70, 30, 0.75,                           //
               100, 50, 120, 70, 0.9);
  for (int k = 0; k < 3; ++k) cls.masks.push_back(cv::Mat(30, 20, CV_8U, cv::Scalar(255)));
  cls.masks[1] = cv::Mat(21, 20, CV_8U, cv::Scalar(255));  // a row more, as a rounded corner gives
  cls.masks[2] = cv::Mat(20, 20, CV_8U, cv::Scalar(255));
  frame.detections = {search::ClassBoxes{cv::Mat(0, 5, CV_64F), {}, true}, cls};

  MapParams args = road_params();
  std::vector<Call> calls;
  tavrel::FrameHooks hooks;
  hooks.classes = [] { return std::vector<std::string>{"__background__", "object"}; };
  hooks.find_grip_loc = [&](const cv::Mat& mask, long long ind, const cv::Mat* depth_box) {
    calls.push_back({mask.clone(), ind, depth_box != nullptr, depth_box ? depth_box->clone() : cv::Mat()});
    tavrel::GripLocs g;
    g.mask = mask;
    const size_t n = calls.size() - 1;  // grips per call: 0, 2, 1
    for (size_t k = 0; k < (n == 0 ? 0 : 3 - n); ++k) {
      g.found = true;
      // the second region's second grip has a fractional centre column
      const Number x_c = n == 1 && k == 1 ? Number{5.5, false} : Number{5.0 + k, true};
      g.poses.push_back({x_c, Number{7, true}, Number{12, true}, 7, true, Number{90.0 * k, true}});
      g.rects.push_back({Point{1, 1}, Point{3, 1}, Point{3, 4}, Point{1, 4}});
    }
    return g;
  };
  set_sink([](const std::string&) {});
  const tavrel::FrameResult res = tavrel::find_grip_pose(args, frame, hooks);
  set_sink({});

  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].ind, 0);
  EXPECT_EQ(calls[1].ind, 0);  // the first region found nothing
  EXPECT_EQ(calls[2].ind, 1);
  // Every box lies m inside the workspace, so the masks keep their boxes'
  // sizes: 20 x 30 (the second box's mask loses its last row) and 20 x 20.
  const Point origins[3] = {{10, 10}, {10, 50}, {50, 100}};
  for (size_t k = 0; k < calls.size(); ++k) {
    const Call& c = calls[k];
    ASSERT_TRUE(c.with_depth);
    EXPECT_EQ(c.mask.size(), k == 0 ? cv::Size(20, 30) : cv::Size(20, 20));
    // Window pixel (m + r, m + c) lies under mask pixel (r, c); past the frame it ends.
    for (int r = -m; r < c.mask.rows + m; ++r)
      for (int q = -m; q < c.mask.cols + m; ++q) {
        const int fr = origins[k].row + r, fc = origins[k].col + q;
        if (fr >= rows || fc >= cols) {
          EXPECT_TRUE(m + r >= c.depth_box.rows || m + q >= c.depth_box.cols);
          continue;
        }
        ASSERT_EQ(c.depth_box.at<uint16_t>(m + r, m + q), frame.depth.at<uint16_t>(fr, fc))
            << k << " " << r << " " << q;
      }
  }
  // Grips in region order, centres moved into the frame, scores to hundredths.
  ASSERT_EQ(res.centers.size(), 3u);
  // (a fractional centre keeps its fraction and its number type)
  const std::pair<double, double> want[3] = {{5 + 50, 7 + 10}, {5.5 + 50, 7 + 10}, {5 + 100, 7 + 50}};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(res.centers[k][0].value, want[k].first) << k;
    EXPECT_EQ(res.centers[k][1].value, want[k].second) << k;
    EXPECT_EQ(res.centers[k][0].is_int, k != 1) << k;
    EXPECT_TRUE(res.centers[k][1].is_int) << k;
  }
  EXPECT_EQ(res.scores, (std::vector<double>{0.75, 0.75, 0.9}));
  ASSERT_EQ(res.thetas.size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(res.thetas[k].value, (std::vector<double>{0, 90, 0})[k]);
  // The grip's sides in the region colour (index 0 for the second region):
  // corner (1, 1) of its box is frame pixel (11, 51).
  const proc::Color c0 = proc::get_color(0);
  EXPECT_EQ(res.im.at<cv::Vec3b>(11, 51), cv::Vec3b(c0[0], c0[1], c0[2]));

  // Without depth the search gets no window.
  calls.clear();
  frame.has_depth = false;
  frame.depth = cv::Mat();
  set_sink([](const std::string&) {});
  tavrel::find_grip_pose(args, frame, hooks);
  set_sink({});
  ASSERT_EQ(calls.size(), 3u);
  for (const Call& c : calls) EXPECT_FALSE(c.with_depth);
  EXPECT_FALSE(args.get_bool("have_depth"));
}
