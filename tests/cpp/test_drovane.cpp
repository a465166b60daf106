// The classifier grip detector: prior-slot table, set-up, the search as a
// configuration of the edge-pair core, ranking, messages and the step view.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/display.h"
#include "core/errors.h"
#include "core/sink.h"
#include "detectors/drovane.h"

using namespace zorvex;
using namespace zorvex::drovane;

namespace {

// Builds a grip whose centre x carries `tag` (centre y is 0 and both images are empty), so tests
// can tell which grip ended up in which slot or rank.
GripPtr tagged(int tag) {
  return std::make_shared<ombry::Grip>(ombry::GripCenter{tag, 0}, 0, cv::Mat(), cv::Mat(), 3, 50, 30);
}

// Maps each grip to its tag (centre x), or to -1 for a null entry, so the order of a table or
// ranking compares as plain integers.
std::vector<int> tags(const std::vector<GripPtr>& g) {
  std::vector<int> out;
  for (const auto& p : g) out.push_back(p ? p->im_center.x : -1);
  return out;
}

// The class list "background, grip" puts the grip probability in column 1, which is why the
// detector test expects `gidx()` to be 1.
std::shared_ptr<MapParams> detector_params() {
  auto p = std::make_shared<MapParams>(MapParams{
      {"classes", "background, grip"}, {"grad_rad", 2}, {"angle_step", 30}, {"npose", 16}, {"top_n", 5},
      {"depth_grad_thresh", 15}, {"erode_h", 5}, {"dy", 2}, {"grip_w_min", 5}, {"grip_w_max", 80},
      {"grip_h", 5}, {"grip_w_margin", 5}, {"grip_deep_max", 30}, {"show_steps", false},
      {"depth_scale_params", std::vector<double>{400, 1000}}});
  return p;
}

// Two boxes on a table (depth 800): a wide one and a narrow tall one.
cv::Mat two_boxes() {
  // The table stands at depth 800. The wide box covers columns 20 to 59 and rows 30 to 79 at depth
  // 740. The narrow box covers columns 100 to 119 and rows 40 to 89 at depth 700. The `on_wide`
  // and `on_narrow` bounds repeat these rectangles.
  cv::Mat d(120, 160, CV_16U, cv::Scalar(800));
  d(cv::Rect(20, 30, 40, 50)).setTo(740);
  d(cv::Rect(100, 40, 20, 50)).setTo(700);
  return d;
}

// Captures every message sent to the sink while it lives, with one trailing newline stripped from
// each. The destructor installs an empty sink, so each capture is scoped to a block.
struct Lines {
  std::vector<std::string> lines;
  Lines() {
    set_sink([this](const std::string& t) {
      std::string s = t;
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    });
  }
  ~Lines() { set_sink({}); }
};

// Row i gets p[i] in column 1 and 1 - p[i] in column 0. Rows follow frame order and ignore frame
// contents, so p is indexed by position. With grips tagged 0..n in order, position equals tag.
cv::Mat probs_by_tag(const std::vector<ombry::RGBD>& frames, const std::vector<double>& p) {
  cv::Mat out(static_cast<int>(frames.size()), 2, CV_64F);
  for (int i = 0; i < out.rows; ++i) {
    out.at<double>(i, 1) = p[static_cast<size_t>(i)];
    out.at<double>(i, 0) = 1 - p[static_cast<size_t>(i)];
  }
  return out;
}

}  // namespace

TEST(DrovaneSlots, PriorTableFollowsTheAdmissionAndReplacementRules) {
  SlotTable t(3);
  const double priors[] = {0.5, 0.2, 0.9, 0.3, 0.2};
  const std::int64_t slots[] = {0, 1, 2, 1, -1};
  const std::vector<std::vector<double>> tables = {{0.5}, {0.5, 0.2}, {0.5, 0.2, 0.9}, {0.5, 0.3, 0.9}, {0.5, 0.3, 0.9}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t.offer(priors[i], tagged(i)), slots[i]) << i;
    EXPECT_EQ(t.priors(), tables[static_cast<size_t>(i)]) << i;
  }
  EXPECT_EQ(t.offer(0.3, tagged(5)), 1);  // equal to the lowest: the later one wins
  EXPECT_EQ(tags(t.filled()), (std::vector<int>{0, 5, 2}));

  // The first 0.0 takes slot 0 of the empty table, and the second 0.0 replaces it. Then 0.4
  // replaces the 0 in slot 0, and 0.1 takes slot 1. That leaves tags {4, 5}.
  SlotTable zero(4);
  EXPECT_EQ(zero.offer(0.0, tagged(1)), 0);
  EXPECT_EQ(zero.offer(0.0, tagged(2)), 0);  // a kept 0 counts like an empty slot
  EXPECT_EQ(zero.offer(-0.1, tagged(3)), -1);  // a negative prior never enters
  EXPECT_EQ(zero.offer(0.4, tagged(4)), 0);   // the first slot holding the lowest prior
  EXPECT_EQ(zero.offer(0.1, tagged(5)), 1);
  EXPECT_EQ(tags(zero.filled()), (std::vector<int>{4, 5}));

  // storage follows the slots filled, not npose
  SlotTable huge(1000000000);
  for (int i = 0; i < 100; ++i) huge.offer(0.01 * (i + 1), tagged(i));
  EXPECT_EQ(huge.filled().size(), 100u);
  // With only 100 of its slots filled, `lowest()` reports 0.0: unfilled slots count as prior 0.
  EXPECT_EQ(huge.lowest(), 0.0);
  EXPECT_THROW(SlotTable(0), std::invalid_argument);
}

TEST(DrovaneSetUp, OddSquareMaskAndAngles) {
  auto p = detector_params();
  p->set("grad_rad", 3);
  const ombry::RGBD f(cv::Mat(), cv::Mat(480, 640, CV_16U, cv::Scalar(800)));
  const drovane::SetUp s = set_up(*p, f);
  // The frame diagonal of 480 by 640 is 800, padded to the odd size 801. Top is (801 - 480) / 2 =
  // 160 with the extra row at the bottom (161). Left is (801 - 640) / 2 = 80, with 81 on the
  // right. The centre is (801 - 1) / 2 = 400.
  EXPECT_EQ(s.pad.diag, 801);
  EXPECT_EQ((std::array<int, 4>{s.pad.top, s.pad.bottom, s.pad.left, s.pad.right}),
            (std::array<int, 4>{160, 161, 80, 81}));
  EXPECT_EQ(s.center.x, 400);  // the middle pixel
  EXPECT_EQ(s.center.y, 400);
  EXPECT_EQ(s.rgbd_pad.size(), (std::array<int, 2>{801, 801}));
  EXPECT_EQ(s.rgbd_pad.depth().at<std::uint16_t>(160, 80), 800);
  EXPECT_EQ(s.rgbd_pad.depth().at<std::uint16_t>(159, 80), 0);
  const cv::Mat zero = s.pad_mask == 0;
  // The cleared rectangle is the frame shrunk by 2 * grad_rad = 6 on each side. In x it runs from
  // 80 + 6 = 86 to 80 + 639 - 6 = 713. In y it runs from 160 + 6 = 166 to 160 + 479 - 6 = 633.
  EXPECT_EQ(cv::boundingRect(zero), cv::Rect(86, 166, 713 - 86 + 1, 633 - 166 + 1));
  EXPECT_EQ(cv::countNonZero(zero), (713 - 86 + 1) * (633 - 166 + 1));
  EXPECT_EQ(s.thetas.values, (std::vector<double>{0, 30, 60, 90, 120, 150, 180}));
  p->set("angle_step", 7);
  // Angles run in steps to the first value at or past 180. With step 7 that is 26 * 7 = 182.
  EXPECT_EQ(set_up(*p, f).thetas.values.back(), 182);
  // a frame at most 4 grad_rad high keeps no cleared rectangle
  const ombry::RGBD flat(cv::Mat(), cv::Mat(12, 640, CV_16U, cv::Scalar(800)));
  EXPECT_EQ(cv::countNonZero(set_up(*p, flat).pad_mask == 0), 0);
  // A zero step or radius is refused before any padding or rotation is done.
  for (const char* key : {"angle_step", "grad_rad"}) {
    auto bad = detector_params();
    bad->set(key, 0);
    EXPECT_THROW(set_up(*bad, f), std::invalid_argument) << key;
  }
}

TEST(DrovaneSearch, GripsStraddleBothBoxes) {
  auto p = detector_params();
  const ombry::RGBD f(cv::Mat(), two_boxes());
  const drovane::SetUp s = set_up(*p, f);
  SlotTable table(100000);  // room for every candidate
  search(*p, s, f, table);
  const auto grips = table.filled();
  ASSERT_GT(grips.size(), 4u);
  bool wide = false, narrow = false;
  int good = 0;
  for (const auto& g : grips) {
    const auto pts = g->getpts();
    // the centre on a box, the plates beside it
    const bool on_wide = g->im_center.x >= 20 && g->im_center.x < 60 && g->im_center.y >= 30 && g->im_center.y < 80;
    const bool on_narrow = g->im_center.x >= 100 && g->im_center.x < 120 && g->im_center.y >= 40 && g->im_center.y < 90;
    EXPECT_TRUE(on_wide || on_narrow) << g->im_center.x << "," << g->im_center.y;
    wide = wide || on_wide;
    narrow = narrow || on_narrow;
    good += g->eval() > 0.5;
    EXPECT_EQ(g->depth_im.rows, 5);
    EXPECT_GE(g->width(), 5);
    EXPECT_LE(g->width(), 80);
    (void)pts;
  }
  EXPECT_TRUE(wide);
  EXPECT_TRUE(narrow);
  EXPECT_GT(good, 4);  // bands with the plates on the table
}

TEST(DrovaneSearch, HolesOnTheTableMakeNoGrips) {
  auto p = detector_params();
  cv::Mat d(120, 160, CV_16U, cv::Scalar(800));
  // The six zero-depth rectangles give steep depth changes but straddle no raised object, and the
  // test expects the table to stay empty.
  for (int i = 0; i < 6; ++i) d(cv::Rect(15 + 22 * i, 20 + 12 * i, 10, 30)).setTo(0);
  const ombry::RGBD f(cv::Mat(), d);
  SlotTable table(64);
  search(*p, set_up(*p, f), f, table);
  EXPECT_TRUE(table.filled().empty());
}

TEST(DrovaneSearch, StepViewShowsEachAdmittedCandidateAndEscEnds) {
  auto p = detector_params();
  p->set("show_steps", true);
  const ombry::RGBD f(cv::Mat(), two_boxes());
  const drovane::SetUp s = set_up(*p, f);
  int shown = 0, waits = 0;
  // The first hook checks each shown image, which has the frame size. The second hook stands in
  // for key waits.
  set_display_hook({[&](const std::string& t, const cv::Mat& im) {
                      EXPECT_EQ(t, "rgbd");
                      EXPECT_EQ(im.size(), cv::Size(160, 120));
                      ++shown;
                    },
                    [&](int delay) {
                      EXPECT_EQ(delay, 0);
                      // The first two waits return 32 and the third returns 27 (Esc), which ends
                      // the search with `SystemExit`.
                      return ++waits == 3 ? 27 : 32;
                    }});
  Lines out;
  SlotTable table(64);
  EXPECT_THROW(search(*p, s, f, table), SystemExit);
  set_display_hook({});
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(out.lines.size(), 3u);  // one prior per admitted candidate
  // Esc came before the third admitted candidate was written: the table is
  // that of the first two
  SlotTable two(64);
  // Replaying the two printed priors into a fresh table shows that the third candidate never
  // reached the table before the exit.
  two.offer(std::stod(out.lines[0]), tagged(0));
  two.offer(std::stod(out.lines[1]), tagged(1));
  EXPECT_EQ(table.priors(), two.priors());
}

TEST(DrovaneRank, OneEvaluatorCallOrdersAndScoresTheBest) {
  std::vector<GripPtr> grips;
  for (int i = 0; i < 5; ++i) grips.push_back(tagged(i));
  const std::vector<double> p = {0.2, 0.9, 0.5, 0.9, 0.1};
  int calls = 0;
  const Evaluator ev = [&](const std::vector<ombry::RGBD>& frames) {
    ++calls;
    EXPECT_EQ(frames.size(), 5u);
    return probs_by_tag(frames, p);
  };
  // For column 1 and top 3: 0.9 (tag 1), 0.9 (tag 3), then 0.5 (tag 2). A tie keeps input order.
  const auto best = rank(grips, ev, 1, 3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(tags(best), (std::vector<int>{1, 3, 2}));  // equal probabilities keep slot order
  EXPECT_EQ(*best[0]->score, 0.9);
  EXPECT_EQ(*best[2]->score, 0.5);
  EXPECT_FALSE(grips[0]->score.has_value());  // not selected: no score
  EXPECT_EQ(rank(grips, ev, 1, 0).size(), 0u);
  EXPECT_EQ(calls, 2);  // top_n 0 still asks the classifier
  EXPECT_EQ(tags(rank(grips, ev, 1, 99)), (std::vector<int>{1, 3, 2, 0, 4}));
  // Column 0 holds 1 - p = {0.8, 0.1, 0.5, 0.1, 0.9}, so the top two are tag 4 (0.9) and then tag
  // 0 (0.8).
  EXPECT_EQ(tags(rank(grips, ev, 0, 2)), (std::vector<int>{4, 0}));  // column 0: background
  const Evaluator short_rows = [](const std::vector<ombry::RGBD>&) { return cv::Mat(2, 2, CV_64F, cv::Scalar(0)); };
  // Two result rows for five grips do not match, so ranking is refused.
  EXPECT_THROW(rank(grips, short_rows, 1, 3), std::invalid_argument);
}

TEST(DrovaneDetector, MessagesAndResults) {
  auto p = detector_params();
  GripDetector det(p);
  EXPECT_EQ(det.gidx(), 1);
  int calls = 0;
  const Evaluator ev = [&](const std::vector<ombry::RGBD>& frames) {
    ++calls;
    std::vector<double> s;
    // Probabilities rise with frame index (0.01 * i), so the ranking must reverse the candidate
    // order for the scores to come out non-increasing.
    for (size_t i = 0; i < frames.size(); ++i) s.push_back(0.01 * static_cast<double>(i));
    return probs_by_tag(frames, s);
  };
  {
    Lines out;
    const auto r = det.predict(two_boxes(), cv::Mat(), ev);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 5u);
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[0].rfind("Candidate selection elapsed: ", 0), 0u);
    EXPECT_EQ(out.lines[1].rfind("Number of candidates: ", 0), 0u);
    EXPECT_EQ(out.lines[2].rfind(">>> Detect grip-pose elapsed: ", 0), 0u);
    EXPECT_EQ(out.lines[2].substr(out.lines[2].size() - 2), " s");
    for (size_t i = 1; i < r->size(); ++i) EXPECT_GE(*(*r)[i - 1]->score, *(*r)[i]->score);
  }
  {
    Lines out;
    const auto r = det.predict(cv::Mat(120, 160, CV_16U, cv::Scalar(800)), cv::Mat(), ev);
    EXPECT_FALSE(r.has_value());
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[1], "No grip candidates found ...");
  }
  EXPECT_EQ(calls, 1);  // the empty frame never reached the classifier
  auto no_grip = detector_params();
  no_grip->set("classes", "background, object");
  // A class list without "grip" is refused at construction. A zero `npose` is refused only once
  // `predict` runs.
  EXPECT_THROW(GripDetector{no_grip}, std::invalid_argument);
  auto bad = detector_params();
  bad->set("npose", 0);
  EXPECT_THROW(GripDetector(bad).predict(two_boxes(), cv::Mat(), ev), std::invalid_argument);
}

TEST(DrovaneDetector, AbsurdParametersNeitherHangNorAllocate) {
  auto p = detector_params();
  // A billion poses must not pre-allocate slots, because the table grows only with the slots it
  // fills.
  p->set("npose", 1000000000);
  p->set("grip_h", 1000000);  // every band leaves the frame
  GripDetector det(p);
  const Evaluator ev = [](const std::vector<ombry::RGBD>& frames) { return cv::Mat(static_cast<int>(frames.size()), 2, CV_64F, cv::Scalar(0.5)); };
  Lines out;
  EXPECT_FALSE(det.predict(two_boxes(), cv::Mat(), ev).has_value());
  p->set("grip_h", 5);
  p->set("erode_h", 1000000);
  EXPECT_FALSE(det.predict(two_boxes(), cv::Mat(), ev).has_value());
  p->set("erode_h", 5);
  // A step this small would list billions of angles, so `predict` refuses it instead of running.
  p->set("angle_step", 1e-9);
  EXPECT_THROW(det.predict(two_boxes(), cv::Mat(), ev), std::invalid_argument);
}
