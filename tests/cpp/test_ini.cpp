// INI reader: file layout, name matching and configparser's typed reads.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "classifier/classifier_config.h"
#include "core/errors.h"
#include "core/ini.h"

using namespace zorvex;
namespace fs = std::filesystem;

namespace {

fs::path write_file(const std::string& text) {
  static int n = 0;
  const fs::path p = fs::temp_directory_path() / ("zorvex_ini_" + std::to_string(getpid()) + "_" +
                                                  std::to_string(n++) + ".cfg");
  std::ofstream(p) << text;
  return p;
}

}  // namespace

TEST(Ini, SectionsOptionsAndRawValues) {
  const fs::path p = write_file(
      "# comment\n[disp]\nbool_Show_BBox = yes\n; another\ncrop_rect =  10, 20 ,30, 40  \n"
      "[Grip]\nmargin: 6\n");
  const IniFile f = IniFile::read(p.string());
  EXPECT_TRUE(f.has_section("disp"));
  EXPECT_FALSE(f.has_section("Disp"));  // sections match exactly
  EXPECT_TRUE(f.get_bool("disp", "BOOL_SHOW_BBOX"));  // options in any case
  EXPECT_EQ(f.get("disp", "crop_rect"), "10, 20 ,30, 40");
  EXPECT_EQ(f.get_int("Grip", "margin"), 6);
  try {
    f.get("grip", "margin");
    FAIL();
  } catch (const IniLookupError& e) {
    EXPECT_EQ(std::string(e.what()), "No section: 'grip'");
  }
  try {
    f.get("disp", "Missing");
    FAIL();
  } catch (const IniLookupError& e) {
    EXPECT_EQ(std::string(e.what()), "No option 'missing' in section: 'disp'");
    EXPECT_EQ(e.section, "disp");
  }
  fs::remove(p);
  // The options of [DEFAULT] belong to every section that exists; a section's own option wins.
  const fs::path defaults = write_file("[DEFAULT]\nrpn_theta = 0.5\nmask_theta = 0.7\n[maskrcnn]\nmask_theta = 0.3\n");
  const IniFile d = IniFile::read(defaults.string());
  EXPECT_EQ(d.get_float("maskrcnn", "rpn_theta"), 0.5);
  EXPECT_EQ(d.get_float("maskrcnn", "mask_theta"), 0.3);
  EXPECT_TRUE(d.has_option("maskrcnn", "RPN_theta"));
  EXPECT_FALSE(d.has_section("DEFAULT"));
  EXPECT_FALSE(d.has_option("disp", "rpn_theta"));
  EXPECT_THROW(d.get("disp", "rpn_theta"), IniLookupError);  // no such section
  fs::remove(defaults);
  // Comment lines of any length are comments; an option line too long to read is refused.
  const std::string long_comment = "# " + std::string(500, 'c') + "\n  ; " + std::string(300, 'd') + "\n";
  const fs::path commented = write_file("[a]\n" + long_comment + "x = 1\n[b]\ny = 2\n");
  const IniFile c = IniFile::read(commented.string());
  EXPECT_EQ(c.get_int("a", "x"), 1);
  EXPECT_EQ(c.get_int("b", "y"), 2);
  fs::remove(commented);
  const fs::path long_value = write_file("[a]\nx = " + std::string(400, '1') + "\n");
  EXPECT_THROW(IniFile::read(long_value.string()), std::invalid_argument);
  fs::remove(long_value);
  // Indented lines go on the value before them, joined by line ends.
  const fs::path multi = write_file("[preprocess]\ncrop_rect = 10, 20,\n   300, 400\nbool_crop_im = on\n");
  EXPECT_EQ(IniFile::read(multi.string()).get("preprocess", "crop_rect"), "10, 20,\n300, 400");
  fs::remove(multi);
  // A file that cannot be opened or read (a folder) reads as empty; a repeated option is refused.
  const fs::path folder = write_file("");
  fs::remove(folder);
  fs::create_directory(folder);
  for (const std::string unreadable : {std::string("/nonexistent/zorvex.cfg"), folder.string()})
    EXPECT_FALSE(IniFile::read(unreadable).has_section("disp")) << unreadable;
  fs::remove(folder);
  const fs::path twice = write_file("[a]\nx = 1\nX = 2\n");
  EXPECT_THROW(IniFile::read(twice.string()), std::invalid_argument);
  fs::remove(twice);
}

TEST(Ini, TypedReadsAsConfigparser) {
  struct Bool {
    const char* text;
    int want;  // -1: refused
  } bools[] = {{"1", 1}, {"yes", 1}, {"TRUE", 1}, {"On", 1}, {"0", 0}, {"no", 0},
               {"False", 0}, {"off", 0}, {"y", -1}, {"2", -1}, {"", -1}, {"truth", -1}};
  for (const Bool& b : bools) {
    if (b.want < 0) {
      EXPECT_THROW(ini_bool(b.text), std::invalid_argument) << b.text;
    } else {
      EXPECT_EQ(ini_bool(b.text), b.want == 1) << b.text;
    }
  }
  EXPECT_EQ(ini_int("42"), 42);
  EXPECT_EQ(ini_int(" -7 "), -7);
  EXPECT_EQ(ini_int("+1_000"), 1000);
  EXPECT_EQ(ini_int("007"), 7);
  for (const char* bad : {"1.0", "1e3", "", "_1", "1__0", "1_", "0x10", "12a", "- 1", "99999999999999999999"})
    EXPECT_THROW(ini_int(bad), std::invalid_argument) << bad;
  try {
    ini_int("1.5");
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "invalid literal for int() with base 10: '1.5'");
  }
  EXPECT_DOUBLE_EQ(ini_float("0.5"), 0.5);
  EXPECT_DOUBLE_EQ(ini_float(" -2.5e-3 "), -2.5e-3);
  EXPECT_DOUBLE_EQ(ini_float(".5"), 0.5);
  EXPECT_DOUBLE_EQ(ini_float("5."), 5.0);
  EXPECT_DOUBLE_EQ(ini_float("1_0.2_5"), 10.25);
  EXPECT_TRUE(std::isinf(ini_float("-Infinity")));
  EXPECT_TRUE(std::isnan(ini_float("nan")));
  for (const char* bad : {"", ".", "e5", "1e", "0x1p3", "1,5", "inf1", "1._5"})
    EXPECT_THROW(ini_float(bad), std::invalid_argument) << bad;
}

// The classifier's configuration reads its files through the same reader.
TEST(Ini, ClassifierConfigurationSharesTheReader) {
  const fs::path p = write_file("[net]\nim_shape = (32, 32, 3)\n[data]\nflag = on\nim_shape = 1\n");
  EXPECT_THROW(read_config_file(p.string()), std::invalid_argument);  // one name in two sections
  std::ofstream(p) << "[net]\nim_shape = (32, 32, 3)\n[data]\nflag = on\n";
  const auto entries = read_config_file(p.string());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].section, "net");
  EXPECT_EQ(entries[0].value.items.size(), 3u);
  EXPECT_TRUE(entries[1].value.b);
  fs::remove(p);
  EXPECT_THROW(read_config_file("/nonexistent/zorvex.cfg"), OSError);
  // A folder is a file that cannot be read, not a stream failure.
  fs::create_directory(p);
  EXPECT_THROW(read_config_file(p.string()), OSError);
  fs::remove(p);
}
