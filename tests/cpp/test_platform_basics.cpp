/*
 * Tests the core helpers: typed reads from a parameter map, the output sink, image writing and
 * path checks, Python-style number formatting, and the display hook. The sink and display hook are
 * process-wide, so each test that installs one resets it with an empty value before it ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "core/display.h"
#include "core/errors.h"
#include "core/image_io.h"
#include "core/params.h"
#include "core/pyformat.h"
#include "core/sink.h"

using namespace zorvex;
namespace fs = std::filesystem;

TEST(Params, TypedReadsAndErrors) {
  MapParams p{{"i", 3}, {"r", 2.5}, {"whole", 4.0}, {"b", false}, {"s", "x"}, {"none", Value()}};
  EXPECT_EQ(p.get_int("i"), 3);
  // A real with no fraction, such as 4.0, reads as an int; 2.5 does not and raises TypeError.
  EXPECT_EQ(p.get_int("whole"), 4);
  EXPECT_DOUBLE_EQ(p.get_real("i"), 3.0);
  EXPECT_FALSE(p.get_bool("b"));
  // A None value reads as false, while a non-empty string reads as true.
  EXPECT_FALSE(p.get_bool("none"));
  EXPECT_TRUE(p.get_bool("s"));
  EXPECT_TRUE(p.get_number("i").is_int);
  EXPECT_FALSE(p.get_number("r").is_int);
  EXPECT_THROW(p.get_int("r"), TypeError);
  EXPECT_THROW(p.get_str("i"), TypeError);
  EXPECT_THROW(p.get("missing"), KeyError);
  try {
    p.get_int_at_least("i", 5);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("i must be at least 5"), std::string::npos);
  }
  p.set("new", 7);
  EXPECT_TRUE(p.has("new"));
}

TEST(Sink, LinesReachTheInstalledSinkInOrder) {
  std::string got;
  set_sink([&](const std::string& t) { got += t; });
  print_line("one");
  write_out("two");
  // print_line adds a newline and write_out does not, so "two" and the empty line join into
  // "two\n".
  print_line("");
  set_sink({});
  EXPECT_EQ(got, "one\ntwo\n");
}

TEST(ImageIO, FailedWritesAreQuietAndNamesStayInTheirFolder) {
  const fs::path dir = fs::temp_directory_path() / ("zorvex_io_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  cv::Mat img(4, 5, CV_8U, cv::Scalar(9));
  // A write into a missing folder returns false rather than throwing, and an empty image does the
  // same.
  EXPECT_FALSE(write_image((dir / "missing" / "a.png").string(), img));
  make_dirs((dir / "a" / "b").string());
  EXPECT_TRUE(path_exists((dir / "a" / "b").string()));
  EXPECT_TRUE(write_image(join_path((dir / "a" / "b").string(), "x.png"), img));
  EXPECT_EQ(cv::imread((dir / "a" / "b" / "x.png").string(), cv::IMREAD_UNCHANGED).at<uint8_t>(0, 0), 9);
  EXPECT_FALSE(write_image((dir / "empty.png").string(), cv::Mat()));
  // Parent and current directory names and either separator are refused, so a joined name cannot
  // leave its folder.
  for (const char* bad : {"..", "../x", "a/b", "a\\b", "."}) EXPECT_THROW(check_file_part(bad), std::invalid_argument) << bad;
  EXPECT_EQ(check_file_part("12_"), "12_");
  EXPECT_EQ(join_path("../steps", "0_in_mask.png"), "../steps/0_in_mask.png");
  EXPECT_EQ(join_path("d/", "f"), "d/f");
  // a plain file in the way of a folder is an OS error
  EXPECT_TRUE(write_image((dir / "file.png").string(), img));
  EXPECT_THROW(make_dirs((dir / "file.png" / "sub").string()), OSError);
  fs::remove_all(dir);
}

TEST(PyFormat, MatchesPythonForms) {
  const struct { double x; const char* repr; const char* f2; } cases[] = {
      {0.1, "0.1", "0.10"},   {1.0, "1.0", "1.00"},       {2.675, "2.675", "2.67"},
      {1e16, "1e+16", "10000000000000000.00"}, {1.5e-5, "1.5e-05", "0.00"},
      {-0.0, "-0.0", "-0.00"}, {123.456, "123.456", "123.46"}, {0.125, "0.125", "0.12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_repr(c.x), c.repr);
    EXPECT_EQ(format_fixed(c.x, 2), c.f2);
  }
  EXPECT_EQ(py_round(2.675, 2), 2.67);  // 2.675 is 2.67499999... in binary
  // 0.125 is exact in binary, so the tie goes to the even digit, 2, and 0.375 likewise goes up to
  // 8.
  EXPECT_EQ(py_round(0.125, 2), 0.12);  // exact half: to even
  EXPECT_EQ(py_round(0.375, 2), 0.38);
}

TEST(Display, OffByDefaultAndEscEndsTheRun) {
  EXPECT_FALSE(display_enabled());
  EXPECT_EQ(display_wait_key(1), -1);
  int shown = 0;
  // The key hook returns 27, the Esc key code, so a wait on it ends the run with SystemExit.
  set_display_hook({[&](const std::string&, const cv::Mat&) { ++shown; }, [](int) { return 27; }});
  display_show("w", cv::Mat(2, 2, CV_8U, cv::Scalar(0)));
  EXPECT_EQ(shown, 1);
  EXPECT_THROW(display_wait_key_or_exit(0), SystemExit);
  set_display_hook({});
  EXPECT_FALSE(display_enabled());
}
