// The instance-mask grip detector: its search on masks whose grips can be
// worked out by hand, the candidate collection, the selection rules and ties,
// the tint and line colours, the viewer paste and the settings it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/sink.h"
#include "detectors/sirbane.h"

using namespace zorvex;
using namespace zorvex::sirbane;
using search::Point;
using search::PointD;

namespace {

MapParams search_params() {
  return MapParams{{"min_size", 1},       {"max_size", 1000000}, {"close_size", 1},
                   {"angle_step", 90},    {"npose", 2},          {"grip_h", 3},
                   {"dy", 8},             {"grip_w_min", 5},     {"grip_w_max", 20},
                   {"center_prior", false}, {"grip_d_sigma", 10.0}, {"grip_w_margin", 1},
                   {"nb_radius", 1},      {"top_n", 3},          {"line_thick", 1}};
}

// Rows 5..30, columns 10..25 of a 40 x 40 mask (26 rows, 16 columns).
cv::Mat upright_rectangle(uint8_t on = 255) {
  cv::Mat m = cv::Mat::zeros(40, 40, CV_8U);
  m(cv::Range(5, 31), cv::Range(10, 26)).setTo(on);
  return m;
}

PoseRef ref(double x, double y, Point p1, Point p2) {
  return {x, y, {PointD{double(p1.row), double(p1.col)}, PointD{double(p2.row), double(p2.col)}}};
}

}  // namespace

TEST(Sirbane, SearchOfAnUprightRectangle) {
  // The 40 x 40 mask sits in a 57 x 57 square 8 rows and columns in, turned
  // about (28, 28). At 0 degrees the outline columns are 18 and 34 (width 16);
  // the rows 13..38 thin (dy 8) to 16, 24, 32, 37. At 90 the width is 26, too
  // wide; at 180 the rectangle lies at rows 18..43, columns 23..38, thinned to
  // rows 21, 29, 37, 42. All gaps cost 16: row 16 takes slot 0, row 24 slot 1,
  // and every later gap replaces slot 0, so it ends with row 42 at 180.
  const MapParams args = search_params();
  const auto found = find_grip_loc(args, upright_rectangle());
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  const Candidate& a = (*found)[0];  // 180: (r, c) comes back as (56 - r, 56 - c)
  EXPECT_EQ(a.pose.x_c, 17);
  EXPECT_EQ(a.pose.y_c, 6);
  EXPECT_EQ(a.pose.width, 16);
  EXPECT_EQ(std::get<std::int64_t>(a.pose.grip_h.v), 3);
  EXPECT_EQ(a.pose.angle, 180);
  EXPECT_TRUE(a.pose.angle_is_int);
  EXPECT_EQ(a.plates, (std::array<Point, 2>{Point{6, 25}, Point{6, 9}}));
  EXPECT_EQ(a.rect, (std::array<Point, 4>{Point{7, 25}, Point{5, 25}, Point{5, 9}, Point{7, 9}}));
  const Candidate& b = (*found)[1];  // 0 degrees, row 24 of the square: mask row 16
  EXPECT_EQ(b.pose.x_c, 18);
  EXPECT_EQ(b.pose.y_c, 16);
  EXPECT_EQ(b.pose.width, 16);
  EXPECT_EQ(b.pose.angle, 0);
  EXPECT_EQ(b.plates, (std::array<Point, 2>{Point{16, 10}, Point{16, 26}}));
  EXPECT_EQ(b.rect, (std::array<Point, 4>{Point{15, 10}, Point{17, 10}, Point{17, 26}, Point{15, 26}}));

  // Any value above 0 is the object (a 0/1 mask gives the same grips).
  const auto ones = find_grip_loc(args, upright_rectangle(1));
  ASSERT_TRUE(ones.has_value());
  EXPECT_EQ((*ones)[0].plates, a.plates);
  EXPECT_EQ((*ones)[1].rect, b.rect);
}

TEST(Sirbane, SizeGateCountsPixelsAboveZeroBeforeTheClosing) {
  // 416 object pixels, one of them 1 and a hole the closing would fill.
  cv::Mat m = upright_rectangle();
  m.at<uint8_t>(10, 15) = 1;
  m.at<uint8_t>(20, 20) = 0;
  const int n = 26 * 16 - 1;
  struct Case {
    int min_size, max_size;
    bool searched;
  };
  const Case cases[] = {{n, n, true}, {n + 1, 1000000, false}, {1, n - 1, false}, {0, n, true}};
  for (const Case& k : cases) {
    MapParams args = search_params();
    args.set("min_size", k.min_size);
    args.set("max_size", k.max_size);
    args.set("close_size", 3);
    EXPECT_EQ(find_grip_loc(args, m).has_value(), k.searched) << k.min_size << " " << k.max_size;
  }
  // An empty mask and one without any gap give nothing.
  MapParams args = search_params();
  args.set("min_size", 0);
  EXPECT_FALSE(find_grip_loc(args, cv::Mat::zeros(40, 40, CV_8U)).has_value());
  EXPECT_FALSE(find_grip_loc(args, cv::Mat(0, 0, CV_8U)).has_value());
  EXPECT_FALSE(find_grip_loc(args, cv::Mat()).has_value());
  args.set("grip_w_max", 10);
  EXPECT_FALSE(find_grip_loc(args, upright_rectangle()).has_value());
}

TEST(Sirbane, RealAngleStepGivesRealAngles) {
  MapParams args = search_params();
  args.set("angle_step", 22.5);
  const auto found = find_grip_loc(args, upright_rectangle());
  ASSERT_TRUE(found.has_value());
  for (const Candidate& c : *found) {
    EXPECT_FALSE(c.pose.angle_is_int);
    EXPECT_DOUBLE_EQ(std::fmod(c.pose.angle, 22.5), 0.0);
  }
}

TEST(Sirbane, AbsurdSettingsNeitherHangNorAllocate) {
  // Huge closing and plate sizes are held to the mask's and the square's size
  // (the same result as the largest size that still changes anything).
  const auto run = [](const std::map<std::string, Value>& changes) {
    MapParams args = search_params();
    for (const auto& [k, v] : changes) args.set(k, v);
    return find_grip_loc(args, upright_rectangle());
  };
  const auto t0 = std::chrono::steady_clock::now();
  const auto huge_close = run({{"close_size", 1000000}, {"grip_w_max", 100}});
  const auto wide_close = run({{"close_size", 82}, {"grip_w_max", 100}});
  ASSERT_EQ(huge_close.has_value(), wide_close.has_value());
  ASSERT_TRUE(huge_close.has_value());  // the whole mask closes to one 40 x 40 block
  EXPECT_EQ((*huge_close)[0].rect, (*wide_close)[0].rect);
  EXPECT_FALSE(run({{"grip_h", 1000000}}).has_value());  // no upright stretch that tall
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(seconds, 20.0);  // a guard against a hang, not a timing

  const std::pair<const char*, Value> refused[] = {
      {"angle_step", 1e-9}, {"angle_step", 0},          {"angle_step", -5},
      {"npose", 0},         {"npose", 1000000000},      {"grip_h", 0},
      {"grip_h", Value(std::int64_t(1) << 40)},         {"dy", 0},
      {"close_size", 0},    {"grip_w_margin", Value(std::int64_t(1) << 40)},
  };
  for (const auto& [key, value] : refused) {
    try {
      run({{key, value}});
      ADD_FAILURE() << key << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  // A thin mask far longer than any frame would need a square of gigabytes.
  MapParams args = search_params();
  cv::Mat strip = cv::Mat::zeros(3, 20000, CV_8U);
  strip(cv::Range::all(), cv::Range(100, 120)).setTo(255);
  EXPECT_THROW(find_grip_loc(args, strip), std::invalid_argument);
  try {
    run({{"center_prior", true}, {"grip_d_sigma", 0.0}});
    ADD_FAILURE() << "grip_d_sigma 0 was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("grip_d_sigma"), std::string::npos) << e.what();
  }
}

TEST(Sirbane, CandidatesAndForegroundOfTheMasksThatGaveGrips) {
  const MapParams args = search_params();
  cv::Mat speck = cv::Mat::zeros(40, 40, CV_8U);  // a dot: no upright outline
  speck.at<uint8_t>(2, 2) = 1;
  const cv::Mat rect = upright_rectangle(1);
  cv::Mat overlapping = cv::Mat::zeros(40, 40, CV_8U);
  overlapping(cv::Range(20, 36), cv::Range(20, 30)).setTo(1);

  // Only the second mask gives grips: foreground is exactly that mask.
  Candidates c = find_grip_pose_candidates(args, {speck, rect});
  ASSERT_EQ(c.grips.size(), 2u);
  EXPECT_EQ(cv::countNonZero(c.fg_mask != rect), 0);

  // Overlapping contributing masks: 1 on the overlap, not 2; grouped by mask.
  std::vector<int> from;
  const LocFn loc = [&](const cv::Mat& in_mask) {
    EXPECT_EQ(cv::countNonZero((in_mask != 0) != (in_mask == 255)), 0);  // 255 times the mask
    from.push_back(cv::countNonZero(in_mask));
    return find_grip_loc(args, in_mask);
  };
  c = find_grip_pose_candidates(args, {rect, overlapping}, loc);
  EXPECT_EQ(from, (std::vector<int>{416, 160}));
  double max_value = 0;
  cv::minMaxLoc(c.fg_mask, nullptr, &max_value);
  EXPECT_EQ(max_value, 1);
  EXPECT_EQ(c.fg_mask.at<uint8_t>(25, 22), 1);
  EXPECT_EQ(c.fg_mask.at<uint8_t>(2, 2), 0);

  // Nothing found: no candidates, no foreground.
  c = find_grip_pose_candidates(args, {speck});
  EXPECT_TRUE(c.grips.empty());
  EXPECT_TRUE(c.fg_mask.empty());
  EXPECT_TRUE(find_grip_pose_candidates(args, {}).fg_mask.empty());
  EXPECT_THROW(find_grip_pose_candidates(args, {rect, cv::Mat::zeros(30, 40, CV_8U)}),
               std::invalid_argument);
  // The sizes are compared whichever mask gives grips; an empty mask gives none.
  EXPECT_THROW(find_grip_pose_candidates(args, {cv::Mat::zeros(30, 40, CV_8U), rect}),
               std::invalid_argument);
  c = find_grip_pose_candidates(args, {cv::Mat(), rect, cv::Mat(0, 0, CV_8U)});
  EXPECT_EQ(c.grips.size(), 2u);
  EXPECT_EQ(cv::countNonZero(c.fg_mask != rect), 0);
}

TEST(Sirbane, SelectionScoresByCentreDistanceAndPlateContact) {
  // A 640 x 480 frame: the centre is column 320, row 240.
  cv::Mat fg = cv::Mat::zeros(480, 640, CV_8U);
  MapParams args = search_params();
  args.set("nb_radius", 0);
  const Point far{0, 0};
  Selection s = select_pose(args, {ref(320, 240, far, far), ref(240, 320, far, far), ref(329, 240, far, far)}, fg);
  EXPECT_DOUBLE_EQ(s.probs[0], 1.0);
  EXPECT_DOUBLE_EQ(s.probs[1], 1.0 / (1.0 + 80.0 * std::sqrt(2.0)));
  EXPECT_DOUBLE_EQ(s.probs[2], 0.1);
  EXPECT_EQ(s.order, (std::vector<int>{0, 2, 1}));
  EXPECT_TRUE(s.removes.empty());

  // Contact: a flagged candidate loses to an unflagged one unless that one is
  // more than 1000 times farther; every flagged one still has an order.
  fg.at<uint8_t>(100, 100) = 1;
  args.set("nb_radius", 2);
  const Point touching{102, 98}, free_pt{110, 110};
  s = select_pose(args, {ref(320, 240, touching, free_pt), ref(330, 240, free_pt, free_pt)}, fg);
  EXPECT_EQ(s.removes, (std::vector<int>{0}));
  EXPECT_DOUBLE_EQ(s.probs[0], 0.001);
  EXPECT_EQ(s.best, 1);
  s = select_pose(args, {ref(320, 240, touching, free_pt), ref(320 + 1001, 240, free_pt, free_pt)}, fg);
  EXPECT_EQ(s.best, 0);  // 0.001 > 1 / 1002
  s = select_pose(args, {ref(330, 240, touching, touching), ref(320, 240, free_pt, touching)}, fg);
  EXPECT_EQ(s.removes, (std::vector<int>{0, 1}));
  EXPECT_EQ(s.best, 1);
}

TEST(Sirbane, ContactNeighbourhoodIsTwoDimensionalAndStaysInTheFrame) {
  // 10 rows x 8 columns. A plate point on the last row does not reach row 0 of
  // the next column (a column-major index would); one outside the frame tests
  // only the pixels of its neighbourhood that lie inside.
  cv::Mat fg = cv::Mat::zeros(10, 8, CV_8U);
  fg.at<uint8_t>(0, 4) = 1;
  struct Case {
    Point plate;
    int radius;
    bool touches;
  };
  const Case cases[] = {
      {{9, 3}, 1, false},   // (10, 3) wraps to (0, 4) in a linear index
      {{9, 3}, 9, true},    // reaches row 0 honestly
      {{-1, 4}, 1, true},   // above the frame, its lower row is row 0
      {{-2, 4}, 1, false},
      {{0, 8}, 1, false},   // right of the frame: (0, 7) only
      {{0, 5}, 1, true},
      {{0, 4}, 0, true},    // radius 0: the point itself
      {{0, 4}, -1, false},  // a negative radius tests nothing
      {{5, 4}, 1000000000, true},
  };
  for (const Case& k : cases) {
    MapParams args = search_params();
    args.set("nb_radius", k.radius);
    const Selection s = select_pose(args, {ref(4, 5, k.plate, Point{7, 0})}, fg);
    EXPECT_EQ(s.removes.size() == 1, k.touches) << k.plate.row << "," << k.plate.col << " r" << k.radius;
  }
  // A plate point between pixels touches nothing.
  MapParams args = search_params();
  const PoseRef between{4, 5, {PointD{0.5, 4}, PointD{7, 0}}};
  EXPECT_TRUE(select_pose(args, {between}, fg).removes.empty());
  // An empty foreground has nothing to touch; its centre is (0, 0).
  for (const cv::Mat& empty : {cv::Mat(), cv::Mat(0, 0, CV_8U), cv::Mat(1, 0, CV_8U)}) {
    const Selection s = select_pose(args, {ref(3, 4, Point{0, 0}, Point{0, 0})}, empty);
    EXPECT_TRUE(s.removes.empty());
    EXPECT_DOUBLE_EQ(s.probs[0], 1.0 / 6.0);
  }
}

TEST(Sirbane, OrderTiesAndTopN) {
  // Equal scores: the larger index first. top_n as a slice of the order.
  const cv::Mat fg = cv::Mat::zeros(20, 20, CV_8U);
  const Point p{15, 15};
  const std::vector<PoseRef> poses = {ref(10, 10, p, p), ref(12, 10, p, p), ref(10, 12, p, p),
                                      ref(8, 10, p, p), ref(10, 10, p, p)};
  struct Case {
    int top_n;
    std::vector<int> expected;
  };
  const Case cases[] = {{2, {4, 0}}, {0, {}}, {9, {4, 0, 3, 2, 1}}, {-2, {4, 0, 3}}, {-9, {}}};
  for (const Case& k : cases) {
    MapParams args = search_params();
    args.set("top_n", k.top_n);
    const Selection s = select_pose(args, poses, fg);
    EXPECT_EQ(s.order, (std::vector<int>{4, 0, 3, 2, 1}));
    EXPECT_EQ(s.best, 4);
    EXPECT_EQ(s.top_n, k.expected) << k.top_n;
  }
  MapParams args = search_params();
  EXPECT_THROW(select_pose(args, {}, fg), std::invalid_argument);
}

TEST(Sirbane, TintAndLineColours) {
  cv::Mat out(4, 4, CV_8UC3, cv::Scalar(255, 255, 255));
  out.at<cv::Vec3b>(1, 1) = {90, 90, 90};
  out.at<cv::Vec3b>(2, 2) = {0, 0, 0};
  cv::Mat fg = cv::Mat::zeros(4, 4, CV_8U);
  fg.at<uint8_t>(0, 0) = 1;
  fg.at<uint8_t>(1, 1) = 7;
  fg.at<uint8_t>(2, 2) = 1;
  tint_foreground(out, fg);
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(178, 253, 178));
  EXPECT_EQ(out.at<cv::Vec3b>(1, 1), cv::Vec3b(62, 138, 62));  // 0.7 * 90 lies just below 63
  EXPECT_EQ(out.at<cv::Vec3b>(2, 2), cv::Vec3b(0, 75, 0));
  EXPECT_EQ(out.at<cv::Vec3b>(3, 3), cv::Vec3b(255, 255, 255));

  // Three one-pixel-high rectangles on rows 2, 5 and 8; candidate 1 is best
  // and removed, 2 removed, 0 neither. A corner (row, column) is drawn at (x, y).
  std::vector<Candidate> grips(3);
  for (int i = 0; i < 3; ++i) {
    const int r = 2 + 3 * i;
    grips[i].rect = {Point{r, 1}, Point{r, 1}, Point{r, 10}, Point{r, 10}};
  }
  Selection sel;
  sel.best = 1;
  sel.removes = {1, 2};
  cv::Mat im = cv::Mat::zeros(12, 12, CV_8UC3);
  draw_candidates(im, grips, sel, 1);
  EXPECT_EQ(im.at<cv::Vec3b>(2, 5), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(im.at<cv::Vec3b>(5, 5), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(im.at<cv::Vec3b>(8, 5), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(im.at<cv::Vec3b>(8, 11), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(im.at<cv::Vec3b>(5, 0), cv::Vec3b(0, 0, 0));

  // The removed indices in any order.
  sel.removes = {2, 0};
  im.setTo(0);
  draw_candidates(im, grips, sel, 1);
  EXPECT_EQ(im.at<cv::Vec3b>(2, 5), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(im.at<cv::Vec3b>(5, 5), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(im.at<cv::Vec3b>(8, 5), cv::Vec3b(0, 0, 255));

  // Where lines cross, the later candidate shows.
  grips.resize(2);
  grips[1].rect = {Point{0, 5}, Point{11, 5}, Point{11, 5}, Point{0, 5}};
  sel.best = 0;
  sel.removes = {};
  im.setTo(0);
  draw_candidates(im, grips, sel, 1);
  EXPECT_EQ(im.at<cv::Vec3b>(2, 5), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(im.at<cv::Vec3b>(2, 3), cv::Vec3b(255, 0, 0));
}

namespace {

// A frame of two grey levels with two boxes standing out in colour.
velcor::RGBD two_box_frame(velcor::WorkSpace ws = velcor::WorkSpace()) {
  cv::Mat rgb(60, 80, CV_8UC3, cv::Scalar(120, 120, 120));
  rgb(cv::Rect(10, 10, 12, 30)).setTo(cv::Scalar(200, 30, 30));
  rgb(cv::Rect(50, 20, 14, 25)).setTo(cv::Scalar(30, 30, 200));
  return velcor::RGBD(rgb, cv::Mat(), velcor::RGBD::kDefaultDepthMin, velcor::RGBD::kDefaultDepthMax, ws);
}

// The two boxes as 0/1 masks of the frame (or of the cut it is handed).
std::vector<cv::Mat> box_masks(const cv::Mat& rgb) {
  std::vector<cv::Mat> out;
  for (const cv::Scalar& c : {cv::Scalar(200, 30, 30), cv::Scalar(30, 30, 200)}) {
    cv::Mat m;
    cv::inRange(rgb, c, c, m);
    if (cv::countNonZero(m)) out.push_back(m / 255);
  }
  return out;
}

std::shared_ptr<MapParams> detector_params() {
  auto p = std::make_shared<MapParams>(search_params());
  p->set("angle_step", 45);
  p->set("grip_w_max", 30);
  p->set("nb_radius", 1);
  p->set("line_thick", 1);
  return p;
}

}  // namespace

TEST(Sirbane, FramesWithAndWithoutCandidates) {
  std::vector<std::string> printed;
  set_sink([&](const std::string& t) { printed.push_back(t); });
  const GripMaskRCNNModel det(detector_params());
  const velcor::RGBD frame = two_box_frame();
  const cv::Mat plain = frame.disp("rgb");

  // No object: the plain display image and no stage summary.
  cv::Mat out = det.find_grip_pose(frame, "rgb", [](const cv::Mat&) { return std::vector<cv::Mat>{}; });
  EXPECT_EQ(cv::norm(out, plain, cv::NORM_INF), 0);
  EXPECT_TRUE(printed.empty());

  out = det.find_grip_pose(frame, "rgb", box_masks);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].rfind("Timer: detect ", 0), 0u) << printed[0];
  EXPECT_NE(printed[0].find("get_pose"), std::string::npos);
  EXPECT_NE(printed[0].find("select_pose"), std::string::npos);
  set_sink({});
  // Exactly one rectangle in the selected colour; the objects are tinted.
  cv::Mat best;
  cv::inRange(out, kBestColor, kBestColor, best);
  EXPECT_GT(cv::countNonZero(best), 0);
  EXPECT_EQ(out.at<cv::Vec3b>(25, 16), cv::Vec3b(140, 96, 21));
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), plain.at<cv::Vec3b>(0, 0));
}

TEST(Sirbane, ViewerPastesTheWorkspaceDrawingClippedToTheFrame) {
  set_sink([](const std::string&) {});
  GripMaskRCNNGUiObj gui(detector_params());
  // A box covering the whole frame gives the detector's own drawing.
  const velcor::RGBD whole = two_box_frame(velcor::WorkSpace(velcor::Box{0, 0, 80, 60}, {}));
  const cv::Mat direct = gui.find_grip_pose(whole, "rgb", box_masks);
  const cv::Mat pasted = paste_workspace(whole, gui.find_grip_pose(whole.crop(), "rgb", box_masks), "rgb");
  EXPECT_EQ(cv::norm(direct, pasted, cv::NORM_INF), 0);

  // A box reaching past the frame: the cut and the paste are both clipped;
  // outside the box the plain display image.
  const velcor::RGBD part = two_box_frame(velcor::WorkSpace(velcor::Box{40, 5, 200, 90}, {}));
  const velcor::RGBD cut = part.crop();
  ASSERT_EQ(cut.width(), 40);
  ASSERT_EQ(cut.height(), 55);
  const cv::Mat ret = gui.find_grip_pose(cut, "rgb", box_masks);
  const cv::Mat out = paste_workspace(part, ret, "rgb");
  const cv::Mat plain = part.disp("rgb");
  EXPECT_EQ(cv::norm(out(cv::Rect(0, 0, 40, 60)), plain(cv::Rect(0, 0, 40, 60)), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(out(cv::Rect(40, 0, 40, 5)), plain(cv::Rect(40, 0, 40, 5)), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(out(cv::Rect(40, 5, 40, 55)), ret, cv::NORM_INF), 0);
  EXPECT_GT(cv::norm(ret, cut.disp("rgb"), cv::NORM_INF), 0);  // something was drawn
  EXPECT_THROW(paste_workspace(part, ret(cv::Rect(0, 0, 10, 10)), "rgb"), std::invalid_argument);

  // A box wholly outside the frame: an empty cut, nothing pasted.
  const velcor::RGBD outside = two_box_frame(velcor::WorkSpace(velcor::Box{100, 70, 120, 90}, {}));
  const cv::Mat none = paste_workspace(outside, gui.find_grip_pose(outside.crop(), "rgb", [](const cv::Mat&) { return std::vector<cv::Mat>{}; }), "rgb");
  EXPECT_EQ(cv::norm(none, outside.disp("rgb"), cv::NORM_INF), 0);
  EXPECT_THROW(paste_workspace(outside, ret, "rgb"), std::invalid_argument);

  try {
    gui.gui_process_single(part, 1);
    ADD_FAILURE() << "method 1 was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("method_ind"), std::string::npos) << e.what();
  }
  set_sink({});
}
