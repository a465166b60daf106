// How the region roads read a detection: which box rows hold a region at
// all, and which masks can belong to their box.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "search/region_road.h"

using namespace zorvex;

namespace {

// NaN corners all expect no region, and the box is not compared for them, because casting NaN to
// int is undefined.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One table case: the four corners are written into row 1 of a boxes matrix, with an optional
// frame size and whether detection_row should report a region.
struct RowCase {
  const char* name;
  double x1, y1, x2, y2;
  // Left empty, the frame is unknown, so a box lying off any frame still holds a region (compare
  // off_frame_unknown with off_a_one_pixel_frame).
  std::optional<cv::Size> frame;  // columns x rows
  bool holds_region;
};

const RowCase kRows[] = {
    {"plain", 10, 20, 30, 40, std::nullopt, true},
    {"fractions_dropped_toward_zero", 10.7, 20.2, 30.9, 40.5, cv::Size(640, 480), true},
    {"reversed", 30, 40, 10, 20, std::nullopt, false},
    {"reversed_columns_only", 30, 20, 10, 40, std::nullopt, false},
    {"reversed_rows_only", 10, 40, 30, 20, cv::Size(640, 480), false},
    {"no_column", 10, 20, 10, 40, std::nullopt, false},
    {"no_column_after_truncation", 10.2, 20, 10.9, 40, std::nullopt, false},
    {"nan_x1", kNaN, 20, 30, 40, std::nullopt, false},
    {"nan_y1", 10, kNaN, 30, 40, std::nullopt, false},
    {"nan_x2", 10, 20, kNaN, 40, cv::Size(640, 480), false},
    {"nan_y2", 10, 20, 30, kNaN, cv::Size(640, 480), false},
    {"off_a_one_pixel_frame", 100, 100, 140, 140, cv::Size(1, 1), false},
    {"off_frame_unknown", 100, 100, 140, 140, std::nullopt, true},
    {"covers_the_one_pixel", -10, -10, 1, 1, cv::Size(1, 1), true},
    {"right_of_the_frame", 640, 0, 700, 40, cv::Size(640, 480), false},
    {"last_column_of_the_frame", 639, 0, 700, 40, cv::Size(640, 480), true},
    {"below_the_frame", 0, 480, 40, 500, cv::Size(640, 480), false},
    {"left_of_the_frame", -40, 0, 0, 40, cv::Size(640, 480), false},
    {"above_the_frame", 0, -40, 40, 0, cv::Size(640, 480), false},
};

class DetectionRows : public ::testing::TestWithParam<RowCase> {};

}  // namespace

TEST_P(DetectionRows, HoldARegionOnlyWithPixelsOfTheirOwn) {
  const RowCase& c = GetParam();
  // a sixth column between the corners and the score is never read
  const cv::Mat boxes = (cv::Mat_<double>(2, 6) << 1, 2, 3, 4, 99, 0.5,  //
                         c.x1, c.y1, c.x2, c.y2, 99, 0.875);
  // Reading row 1 rather than row 0 checks that detection_row indexes by its row argument. The
  // score 0.875 comes from the sixth column, past the unread 99.
  const search::DetectionRow row = search::detection_row(boxes, 1, c.frame);
  EXPECT_EQ(row.holds_region, c.holds_region);
  EXPECT_EQ(row.score, 0.875);
  // Box equality is checked only when every corner is finite, since static_cast of NaN to int is
  // undefined behaviour.
  if (!std::isnan(c.x1) && !std::isnan(c.y1) && !std::isnan(c.x2) && !std::isnan(c.y2)) {
    EXPECT_EQ(row.box, (proc::Box{static_cast<int>(c.x1), static_cast<int>(c.y1), static_cast<int>(c.x2),
                                  static_cast<int>(c.y2)}));
  }
}

// Each instantiation is named after its case, so a failure reads like
// Table/DetectionRows.HoldARegionOnlyWithPixelsOfTheirOwn/reversed.
INSTANTIATE_TEST_SUITE_P(Table, DetectionRows, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DetectionMasks, LargerThanTheirBoxByMoreThanARoundedCornerAreRefused) {
  const proc::Box box{300, 200, 360, 240};  // 40 rows, 60 columns
  // Taken: the box's size, shorter (the road stops or pads), empty, and one
  // row or column more (a fractional corner rounded up).
  for (const cv::Size cols_rows : {cv::Size(60, 40), cv::Size(59, 40), cv::Size(60, 1), cv::Size(0, 0),
                                   cv::Size(61, 40), cv::Size(60, 41), cv::Size(61, 41)}) {
    // cv::Size takes columns first, so Size(61, 41) is 41 rows by 61 columns: one extra row and
    // one extra column together are still accepted.
    const cv::Mat mask(cols_rows, CV_8U, cv::Scalar(255));
    EXPECT_NO_THROW(search::check_mask_within_box(mask, box, "m")) << cols_rows;
  }
  struct Refused {
    cv::Size cols_rows;
    const char* text;
  };
  // A mask is refused at two or more extra in either dimension. The message gives rows x columns
  // for both mask and box, so Size(200, 40) appears as 40 x 200.
  const Refused refused[] = {
      {cv::Size(200, 40), "mask 3 of class 'cup' is 40 x 200 (rows x columns) where its box is 40 x 60: "
                          "a detection mask cannot be larger than its box"},
      {cv::Size(60, 42), "mask 3 of class 'cup' is 42 x 60 (rows x columns) where its box is 40 x 60: "
                         "a detection mask cannot be larger than its box"},
      {cv::Size(62, 10), "mask 3 of class 'cup' is 10 x 62 (rows x columns) where its box is 40 x 60: "
                         "a detection mask cannot be larger than its box"},
      // a transposed mask is larger in one of the two
      {cv::Size(40, 60), "mask 3 of class 'cup' is 60 x 40 (rows x columns) where its box is 40 x 60: "
                         "a detection mask cannot be larger than its box"},
      // the whole frame's mask handed for the box
      {cv::Size(640, 480), "mask 3 of class 'cup' is 480 x 640 (rows x columns) where its box is 40 x 60: "
                           "a detection mask cannot be larger than its box"},
  };
  for (const Refused& r : refused) {
    try {
      // mask_name(3, "cup") supplies the "mask 3 of class 'cup'" prefix that the expected message
      // begins with.
      search::check_mask_within_box(cv::Mat(r.cols_rows, CV_8U, cv::Scalar(255)), box,
                                    search::mask_name(3, "cup"));
      // This is reached only if check_mask_within_box returned without throwing.
      ADD_FAILURE() << "taken: " << r.cols_rows;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), r.text);
    }
  }
}

// The box 10..30 by 10..40 is 20 columns and 30 rows. Mask 0 has one rounded row more (31 x 20),
// and mask 1 is 200 columns wide.
TEST(DetectionMasks, CutRegionRefusesBeforeCuttingAndDropsTheRoundedRow) {
  search::ClassBoxes cls;
  cls.boxes = (cv::Mat_<double>(2, 5) << 10, 10, 30, 40, 0.9,  //
               10, 10, 30, 40, 0.9);
  cls.masks = {cv::Mat(31, 20, CV_8U, cv::Scalar(255)), cv::Mat(30, 200, CV_8U, cv::Scalar(255))};
  const proc::Box box{10, 10, 30, 40};
  const proc::CropRect whole{0, 0, 100, 100};
  for (const bool pad : {false, true}) {
    // the row more is dropped by the cut to the box: 30 x 20 of the region
    const search::Region r = search::cut_region(cls, 0, box, whole, 2, pad, "mask 0");
    EXPECT_EQ(r.mask.size(), cv::Size(20, 30));
    EXPECT_EQ(r.loc1.size(), 600u);
    // Mask 1 is too wide for its box, so cut_region must throw for either pad value.
    EXPECT_THROW(search::cut_region(cls, 1, box, whole, 2, pad, "mask 1"), std::invalid_argument);
  }
}
