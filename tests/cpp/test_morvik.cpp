#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detectors/morvik.h"
#include "core/errors.h"
#include "core/sink.h"

using namespace zorvex;
namespace fs = std::filesystem;

namespace {

// Collects printed lines for one test.
struct Lines {
  std::vector<std::string> lines;
  std::string partial;
  Lines() {
    set_sink([this](const std::string& t) {
      partial += t;
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    });
  }
  ~Lines() { set_sink({}); }
};

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("morvik_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

MapParams base_params() {
  return MapParams{{"show_steps", false},   {"min_size", 100},        {"max_size", 50000},
                   {"check_size", true},    {"depth_mask", false},    {"grip_w_margin", 3},
                   {"auto_cluster_depth", false}, {"close_size", 3},  {"angle_step", 90},
                   {"grip_h", 7},           {"grip_w_min", 5},        {"grip_w_max", 30},
                   {"marker_size", 5},      {"marker_thick", 1},      {"center_prior", false},
                   {"grip_d_sigma", 50.0},  {"check_collision", false}, {"grip_deep", 0}};
}

// A box of `rows` x `cols` pixels standing in a mask of mrows x mcols at (r0, c0).
cv::Mat box_mask(int mrows, int mcols, int r0, int c0, int rows, int cols) {
  cv::Mat m = cv::Mat::zeros(mrows, mcols, CV_8U);
  m(cv::Rect(c0, r0, cols, rows)).setTo(255);
  return m;
}

// The depth patch of a mask grown by `margin`: `table` everywhere, `top` on the region.
cv::Mat depth_patch(const cv::Mat& mask, int margin, int table, int top) {
  cv::Mat d(mask.rows + 2 * margin, mask.cols + 2 * margin, CV_16U, cv::Scalar(table));
  d(cv::Rect(margin, margin, mask.cols, mask.rows)).setTo(top, mask == 255);
  return d;
}

}  // namespace

TEST(Morvik, GripOfAnUprightBoxInTheMasksGrid) {
  // Box columns 10..29 (20 wide), rows 10..49, margin 3: plate distance
  // 20 + 2 * 2; found at 180 (the tie with 0 goes to the later angle), on the
  // top searched row 12, centre column (29 + 9) / 2 = 19; the rectangle
  // reaches 3 rows to either side and from column 31 to 7 (turned back).
  const cv::Mat mask = box_mask(60, 40, 10, 10, 40, 20);
  MapParams args = base_params();
  const auto g = morvik::find_grip_loc(args, mask, depth_patch(mask, 3, 600, 500), "0");
  ASSERT_TRUE(g.found);
  EXPECT_EQ(g.pose.width, 24);
  EXPECT_EQ(g.pose.angle, 180);
  EXPECT_TRUE(g.pose.angle_is_int);
  EXPECT_EQ(g.pose.grip_h, 7);
  EXPECT_EQ(g.pose.x_c, 19);
  EXPECT_EQ(g.pose.y_c, 12);
  const std::array<search::Point, 4> rect = {search::Point{15, 31}, search::Point{9, 31},
                                             search::Point{9, 7}, search::Point{15, 7}};
  EXPECT_EQ(g.rect, rect);
  EXPECT_TRUE(g.mask_is_input);
  // A real step keeps real angles.
  args.set("angle_step", 22.5);
  const auto r = morvik::find_grip_loc(args, mask, depth_patch(mask, 3, 600, 500), "0");
  ASSERT_TRUE(r.found);
  EXPECT_FALSE(r.pose.angle_is_int);
  EXPECT_EQ(r.pose.angle, 180.0);
}

TEST(Morvik, SizeGateBounds) {
  // min_size 100, max_size 5000: 99 and 5001 pixels are refused (with the
  // message when show_steps is on), 100 and 5000 pass; without check_size
  // nothing is refused. Passing regions end with a grip or "Cannot find grip pose".
  struct Case {
    int rows, cols, extra;  // a rows x cols block plus `extra` single pixels
    bool check;
    bool refused;
  };
  const Case cases[] = {{9, 11, 0, true, true},   {10, 10, 0, true, false},
                        {50, 100, 0, true, false}, {50, 100, 1, true, true},
                        {9, 11, 0, false, false}};
  for (const Case& k : cases) {
    TempDir dir;
    cv::Mat mask = box_mask(k.rows + 20, k.cols + 20, 8, 8, k.rows, k.cols);
    if (k.extra) mask.at<uint8_t>(1, 1) = 255;
    MapParams args = base_params();
    args.set("max_size", 5000);
    args.set("check_size", k.check);
    args.set("show_steps", true);
    args.set("out_steps", dir.path.string());
    Lines out;
    const auto g = morvik::find_grip_loc(args, mask, depth_patch(mask, 3, 600, 500), "4");
    const int n = k.rows * k.cols + k.extra;
    const bool said_refused =
        !out.lines.empty() && out.lines[0] == "Detected region size: " + std::to_string(n) + " >> removed";
    EXPECT_EQ(said_refused, k.refused) << n;
    if (k.refused) {
      EXPECT_EQ(out.lines.size(), 1u);
      EXPECT_FALSE(g.found);
      EXPECT_EQ(g.mask.data, mask.data);  // the very array passed in
      // the input step images are written before the gate; nothing after it
      EXPECT_TRUE(fs::exists(dir.path / "4_in_mask.png"));
      EXPECT_FALSE(fs::exists(dir.path / "4_org_mask.png"));
    } else {
      EXPECT_TRUE(fs::exists(dir.path / "4_org_mask.png")) << n;
      EXPECT_TRUE(g.found || (!out.lines.empty() && out.lines.back() == "Cannot find grip pose")) << n;
    }
  }
}

TEST(Morvik, CollisionTestOnABoxStandingOnATable) {
  // The box (depth 500) stands 100 units above the table (600). The plates
  // stand on the table beside it: the grip is kept while 500 + grip_deep
  // does not exceed 600, and no grip remains beyond that. (Sampling the
  // gap's own right end would read the box itself and refuse any positive
  // grip_deep.)
  const struct { bool check; double deep; bool found; } cases[] = {
      {false, 1000, true}, {true, 0, true}, {true, 50, true}, {true, 100, true}, {true, 101, false}};
  const cv::Mat mask = box_mask(60, 40, 10, 10, 40, 20);
  for (const auto& k : cases) {
    MapParams args = base_params();
    args.set("check_collision", k.check);
    args.set("grip_deep", k.deep);
    const auto g = morvik::find_grip_loc(args, mask, depth_patch(mask, 3, 600, 500), "0");
    EXPECT_EQ(g.found, k.found) << k.check << " " << k.deep;
    if (g.found) EXPECT_EQ(g.pose.width, 24);
  }
  // A margin of 1 puts the right plate on the box's last column: the plate
  // rests on the object and the grip is refused as soon as grip_deep > 0.
  MapParams args = base_params();
  args.set("grip_w_margin", 1);
  args.set("check_collision", true);
  args.set("grip_deep", 1);
  EXPECT_FALSE(morvik::find_grip_loc(args, mask, depth_patch(mask, 1, 600, 500), "0").found);
  // A depth patch too small for the plates: every sample outside drops the gap.
  args.set("grip_w_margin", 3);
  EXPECT_FALSE(morvik::find_grip_loc(args, mask, cv::Mat(20, 20, CV_16U, cv::Scalar(600)), "0").found);
}

TEST(Morvik, DepthRefinementNarrowsTheRegion) {
  // The depth keep-mask drops the left 8 columns of a 24-wide box and marks
  // kept pixels with 1: the refined mask holds 1 there, 0 elsewhere, and the
  // grip spans the kept 16 columns.
  const cv::Mat mask = box_mask(60, 44, 10, 10, 40, 24);
  MapParams args = base_params();
  args.set("depth_mask", true);
  args.set("auto_cluster_depth", true);
  bool seen_auto = false;
  cv::Size seen_size;
  const morvik::DepthMaskFn keep_right = [&](const cv::Mat& depth, const cv::Mat& region,
                                              bool auto_cluster) {
    seen_auto = auto_cluster;
    seen_size = depth.size();
    EXPECT_EQ(cv::countNonZero(region), 40 * 24);
    proc::DepthMask out;
    out.mask = cv::Mat::zeros(region.size(), CV_8U);
    out.mask(cv::Rect(18, 0, region.cols - 18, region.rows)).setTo(1);
    out.stats = {1.23456, 0.5, 2};
    return out;
  };
  TempDir dir;
  args.set("show_steps", true);
  args.set("out_steps", dir.path.string());
  Lines out;
  const auto g = morvik::find_grip_loc(args, mask, depth_patch(mask, 3, 600, 500), "1", keep_right);
  EXPECT_TRUE(seen_auto);
  EXPECT_EQ(seen_size, mask.size());
  ASSERT_TRUE(g.found);
  EXPECT_FALSE(g.mask_is_input);
  EXPECT_EQ(g.pose.width, 16 + 4);
  EXPECT_EQ(cv::countNonZero(g.mask == 1), 40 * 16);
  EXPECT_EQ(cv::countNonZero(g.mask), 40 * 16);
  EXPECT_EQ(cv::countNonZero(mask == 255), 40 * 24);  // the caller's mask is untouched
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines[0], "std: 1.2346, std_rat: 0.5000, num_lb: 2");
  // The library's own keep-mask on an even box keeps every pixel.
  args.set("show_steps", false);
  const auto d = morvik::find_grip_loc(args, mask, depth_patch(mask, 3, 600, 500), "1");
  ASSERT_TRUE(d.found);
  EXPECT_EQ(cv::countNonZero(d.mask == 255), 40 * 24);
}

TEST(Morvik, StepImagesAndMessages) {
  const cv::Mat mask = box_mask(60, 40, 10, 10, 40, 20);
  TempDir dir;
  const fs::path steps = dir.path / "a" / "b";
  MapParams args = base_params();
  args.set("show_steps", true);
  args.set("out_steps", steps.string());
  args.set("angle_step", 45);
  {
    Lines out;
    const auto g = morvik::find_grip_loc(args, mask, depth_patch(mask, 3, 600, 500), "3");
    ASSERT_TRUE(g.found);
    // Plates (12, 31) and (12, 7), mapped into the patch with margin - 1: (14, 33) and (14, 9).
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], "depth1: 600, depth: 500, depth2: 600");
  }
  for (const char* name :
       {"3_in_mask.png", "3_org_mask.png", "3_0.00_bound.png", "3_45.00_bound_erode.png",
        "3_45.00_mask_color.png", "3_180.00_mask_color.png", "3_optimal_mask_color.png"})
    EXPECT_TRUE(fs::exists(steps / name)) << name;
  // The depth step image is rewritten with the two plate markers, 16-bit, red 1000.
  const cv::Mat d = cv::imread((steps / "3_depth_margin.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(d.type(), CV_16UC3);
  using Px = cv::Vec<uint16_t, 3>;
  EXPECT_EQ(d.at<Px>(14, 33), Px(0, 0, 1000));
  EXPECT_EQ(d.at<Px>(14, 9), Px(0, 0, 1000));
  EXPECT_EQ(d.at<Px>(20, 20), Px(500, 500, 500));
  const cv::Mat opt = cv::imread((steps / "3_optimal_mask_color.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(opt.size(), cv::Size(73, 73));  // the padded square

  // No grip: exactly one line; the depth image stays the raw patch.
  args.set("grip_w_max", 10);
  Lines out;
  const auto none = morvik::find_grip_loc(args, mask, depth_patch(mask, 3, 600, 500), "5");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(out.lines, std::vector<std::string>{"Cannot find grip pose"});
  EXPECT_EQ(cv::imread((steps / "5_depth_margin.png").string(), cv::IMREAD_UNCHANGED).type(), CV_16UC1);
  EXPECT_FALSE(fs::exists(steps / "5_optimal_mask_color.png"));

  // Without show_steps nothing is written or printed, and the result is the same.
  TempDir quiet;
  args = base_params();
  args.set("out_steps", quiet.path.string());
  Lines silent;
  const auto g = morvik::find_grip_loc(args, mask, depth_patch(mask, 3, 600, 500), "3");
  EXPECT_TRUE(g.found);
  EXPECT_TRUE(silent.lines.empty());
  EXPECT_FALSE(fs::exists(quiet.path));
}

TEST(Morvik, BadParametersAndInputs) {
  const cv::Mat mask = box_mask(60, 40, 10, 10, 40, 20);
  const cv::Mat depth = depth_patch(mask, 3, 600, 500);
  const struct { const char* key; Value value; } bad[] = {
      {"angle_step", 0}, {"angle_step", -5.0}, {"grip_h", 0}, {"close_size", 0}};
  for (const auto& k : bad) {
    MapParams args = base_params();
    args.set(k.key, k.value);
    try {
      morvik::find_grip_loc(args, mask, depth, "0");
      ADD_FAILURE() << k.key;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(k.key), std::string::npos) << e.what();
    }
  }
  MapParams args = base_params();
  args.set("center_prior", true);
  args.set("grip_d_sigma", 0.0);
  EXPECT_THROW(morvik::find_grip_loc(args, mask, depth, "0"), std::invalid_argument);
  // A key the road needs is missing: the set's own error, naming it.
  MapParams missing{{"show_steps", false}, {"min_size", 1}, {"max_size", 10}};
  try {
    morvik::find_grip_loc(missing, mask, depth, "0");
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key, "check_size");
  }
  // A region index that would leave the step folder is refused.
  args = base_params();
  args.set("show_steps", true);
  args.set("out_steps", (fs::temp_directory_path() / "morvik_never").string());
  EXPECT_THROW(morvik::find_grip_loc(args, mask, depth, "../x"), std::invalid_argument);
  // An empty mask: no grip, no crash.
  args = base_params();
  args.set("check_size", false);
  EXPECT_FALSE(morvik::find_grip_loc(args, cv::Mat(0, 5, CV_8U), depth, "0").found);
}

namespace {

struct InScratch {  // runs in <tmp>/run with <tmp>/results present
  TempDir dir;
  fs::path back = fs::current_path();
  InScratch() {
    fs::create_directories(dir.path / "run");
    fs::create_directories(dir.path / "results");
    fs::current_path(dir.path / "run");
  }
  ~InScratch() { fs::current_path(back); }
  cv::Mat result(const char* name) const {
    return cv::imread((dir.path / "results" / name).string(), cv::IMREAD_UNCHANGED);
  }
};

MapParams road_params() {
  MapParams p = base_params();
  for (const auto& [k, v] : std::vector<std::pair<std::string, Value>>{
           {"grip_w_margin", 5}, {"grip_w_max", 40}, {"crop_rect", std::vector<double>{0, 0, 120, 160}},
           {"crop_im", false}, {"depth_matting", false}, {"rpn_theta", 0.5},
           {"depth_matting_eps", 1e-3}, {"line_thick", 1}, {"show_mask", false}, {"text_scale", 0.5},
           {"text_thick", 1}, {"min_depth", 300}, {"max_depth", 1500}, {"max_bg_rate", 0.5},
           {"check_depth", true}})
    p.set(k, v);
  return p;
}

}  // namespace

TEST(Morvik, FrameRoadLabelsDrawingAndWorkspace) {
  // Two boxes (depth 500) on a table (600). Box 254 of the class covers
  // object A (rows 30..89, columns 20..43), box 255 object B; the 254 boxes
  // before them score too low, and the background class is skipped.
  morvik::Frame frame;
  frame.im = cv::Mat(120, 160, CV_8UC3, cv::Scalar(90, 90, 90));
  frame.depth = cv::Mat(120, 160, CV_16U, cv::Scalar(600));
  frame.depth(cv::Rect(20, 30, 24, 60)).setTo(500);
  frame.depth(cv::Rect(105, 25, 30, 40)).setTo(500);
  cv::Mat mask_a = cv::Mat::zeros(66, 30, CV_8U), mask_b = cv::Mat::zeros(50, 40, CV_8U);
  mask_a(cv::Rect(3, 3, 24, 60)).setTo(255);
  mask_b(cv::Rect(5, 5, 30, 40)).setTo(255);
  frame.detections.resize(2);
  frame.detections[0].boxes = (cv::Mat_<double>(1, 5) << 20, 30, 44, 90, 0.99);
  frame.detections[0].masks = {mask_a};
  cv::Mat boxes(256, 5, CV_64F, cv::Scalar(0));
  for (int i = 0; i < 254; ++i) boxes.at<double>(i, 4) = 0.1;
  const double a[5] = {17, 27, 47, 93, 0.9}, b[5] = {100, 20, 140, 70, 0.9};
  for (int k = 0; k < 5; ++k) boxes.at<double>(254, k) = a[k], boxes.at<double>(255, k) = b[k];
  frame.detections[1].boxes = boxes;
  frame.detections[1].masks.assign(254, cv::Mat());
  frame.detections[1].masks.push_back(mask_a);
  frame.detections[1].masks.push_back(mask_b);

  for (const auto& crop : std::vector<std::vector<double>>{{0, 0, 120, 160}, {-10, -7, 130, 170}}) {
    InScratch scratch;
    MapParams args = road_params();
    args.set("crop_rect", crop);
    args.set("crop_im", crop[0] != 0);
    std::vector<std::string> recorded;  // what the detector records as its workspace, in order
    morvik::FrameHooks hooks;
    hooks.classes = [] { return std::vector<std::string>{"__background__", "object"}; };
    hooks.take_crop_rect = [&] {
      recorded.push_back("args");
      return args.get("crop_rect");
    };
    hooks.whole_image = [&](const std::array<int, 4>& r) {
      recorded.push_back(cv::format("%d %d %d %d", r[0], r[1], r[2], r[3]));
    };
    Lines out;
    const auto res = morvik::find_grip_pose(args, frame, hooks);
    // A: gap 24 + 2 * 4 at 180, centre column (20 + 43 - 1) / 2, top searched row 30 + 2.
    ASSERT_EQ(res.widths.size(), 2u);
    EXPECT_EQ(res.widths[0].value, 32);
    EXPECT_EQ(res.centers[0][0].value, 31);
    EXPECT_EQ(res.centers[0][1].value, 32);
    EXPECT_TRUE(res.centers[0][0].is_int && res.widths[0].is_int);
    EXPECT_EQ(res.thetas[0].value, 180);
    EXPECT_EQ(res.scores[0], 0.9);
    EXPECT_EQ(res.widths[1].value, 30 + 8);
    // crop_rect is taken (and recorded as given) first, then replaced by the whole image when cropping is off.
    const std::vector<std::string> expected_record =
        crop[0] != 0 ? std::vector<std::string>{"args"} : std::vector<std::string>{"args", "0 0 120 160"};
    EXPECT_EQ(recorded, expected_record);
    ASSERT_EQ(out.lines.size(), 2u);  // banner and runtime only
    EXPECT_EQ(out.lines[0], "---------------------------->>>>>>>>>> Find Grip Pose");
    // Labels: box 254 is written, box 255 is not (255 stays "no region").
    const cv::Mat labels = scratch.result("all_masks.png");
    ASSERT_EQ(labels.type(), CV_8UC1);
    EXPECT_EQ(labels.at<uint8_t>(50, 30), 254);
    EXPECT_EQ(labels.at<uint8_t>(40, 120), 255);
    EXPECT_EQ(cv::countNonZero(labels == 254), 24 * 60);
    // The drawing: unchanged input, workspace in red, grip rectangles in the region colours.
    const cv::Mat drawn = scratch.result("grip_out.png");
    ASSERT_EQ(drawn.size(), frame.im.size());
    EXPECT_EQ(cv::norm(drawn, res.im, cv::NORM_INF), 0);
    EXPECT_EQ(frame.im.at<cv::Vec3b>(0, 0), cv::Vec3b(90, 90, 90));
    if (crop[0] == 0) EXPECT_EQ(res.im.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
    const proc::Color c0 = proc::get_color(0);
    // The first grip's plate sides: found at 180, its turned-back plates stand
    // 4 beyond the last object column 43 and 4 before the background column 19.
    EXPECT_EQ(res.im.at<cv::Vec3b>(32, 47), cv::Vec3b(c0[0], c0[1], c0[2]));
    EXPECT_EQ(res.im.at<cv::Vec3b>(32, 15), cv::Vec3b(c0[0], c0[1], c0[2]));
    for (const char* name : {"in.png", "depth.png", "depth_crop.png"})
      EXPECT_FALSE(scratch.result(name).empty()) << name;
  }
}
