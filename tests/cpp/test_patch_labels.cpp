// Labelling rules of the generated grip and suction patches, and the
// configuration values of the patch classifier.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <unistd.h>

#include "classifier/classifier_config.h"
#include "core/errors.h"
#include "scenes/patch_labels.h"
#include "scenes/scenes.h"

using namespace zorvex;

namespace {

// Object 1 fills columns 40..59 of rows 30..70, object 2 columns 75..85 of
// rows 0..99; everything else is table, and the whole picture is inside
// except its last ten columns.
struct BandFixture {
  // Each pixel holds its object number, with 0 for table.
  cv::Mat labels = cv::Mat::zeros(100, 120, CV_8U);
  // 255 marks pixels that count as inside the picture; the constructor then clears the last ten
  // columns to 0.
  cv::Mat inside = cv::Mat(100, 120, CV_8U, cv::Scalar(255));
  BandFixture() {
    // cv::Rect takes x, y, width, height: 20 columns from 40 give 40..59, and 41 rows from 30 give
    // 30..70.
    labels(cv::Rect(40, 30, 20, 41)).setTo(1);
    // Object 2 runs through all 100 rows, so no band can pass above or below it.
    labels(cv::Rect(75, 0, 11, 100)).setTo(2);
    inside(cv::Rect(110, 0, 10, 100)).setTo(0);
  }
};

// Every case uses the same fixture, and only the band changes, so each expectation isolates one
// rule of grip_label.
TEST(GripLabel, GapMustSpanTheObjectWithTableBesideBothPlates) {
  BandFixture f;
  struct Case {
    const char* what;
    patches::GripBand band;
    bool grip;
  };
  // The first two cases are the only positives; each other case changes one or two values of a
  // positive band so that exactly one condition fails.
  const Case cases[] = {
      {"edges on the object's sides", {50, 40, 59, 2, 3}, true},
      {"gap wider than the object", {50, 37, 63, 2, 4}, true},
      {"left plate cuts into the object", {50, 45, 59, 2, 3}, false},
      {"right plate cuts into the object", {50, 40, 55, 2, 3}, false},
      {"margin too small for free space", {50, 40, 59, 2, 2}, false},
      {"band reaches the neighbour", {50, 40, 59, 2, 17}, false},
      {"gap holds both objects", {50, 38, 88, 2, 3}, false},
      {"band slips over the object's end", {31, 40, 59, 3, 3}, false},
      {"band on bare table", {10, 10, 30, 2, 3}, false},
      {"band leaves the picture", {50, 95, 105, 2, 3}, false},
      {"band leaves the inside of the turned picture", {50, 88, 104, 2, 4}, false},
  };
  // The case text goes into the failure message, so a broken rule is named by the case it breaks.
  for (const auto& c : cases) EXPECT_EQ(patches::grip_label(f.labels, f.inside, c.band), c.grip) << c.what;
}

// Builds one scene with a box and a rod, and asks suction_label about pixels on a flat face, on an
// outline, on the rod's curved side, on bare table and outside the picture.
TEST(SuctionLabel, FlatFacesHoldEdgesAndCurvedSidesDoNot) {
  scenes::SceneOptions o;
  scenes::SceneObject box;
  box.kind = scenes::Kind::Box;
  box.x = -80;
  box.size = {90, 70, 60};
  scenes::SceneObject rod;
  rod.kind = scenes::Kind::Rod;
  rod.x = 110;
  rod.size = {140, 24, 24};
  // The order here is the order of s.objects below, and labels 1 and 2 follow it, as the two
  // assertions before the loop check.
  o.objects = {box, rod};
  const scenes::Scene s = scenes::make_scene(o);
  const auto& b = s.objects[0];
  const auto& r = s.objects[1];
  // The box's right outline on the centroid's row.
  int edge = static_cast<int>(b.centroid.x);
  while (s.labels.at<uchar>(static_cast<int>(b.centroid.y), edge + 1) == 1) ++edge;
  struct Case {
    const char* what;
    cv::Point px;
    bool holds;
  };
  // The outline pixel is the last label-1 column to the right of the box centroid on its row,
  // found by the loop above, so it moves with the box.
  const Case cases[] = {
      {"box top", cv::Point(static_cast<int>(b.centroid.x), static_cast<int>(b.centroid.y)), true},
      {"bare table", cv::Point(60, 440), true},
      {"box outline", cv::Point(edge, static_cast<int>(b.centroid.y)), false},
      {"lying rod", cv::Point(static_cast<int>(r.centroid.x), static_cast<int>(r.centroid.y)), false},
      {"outside the picture", cv::Point(-3, 10), false},
  };
  // These two guards fail first if the scene puts the objects elsewhere, so a failing case below
  // points at the labelling rule and not at the scene.
  ASSERT_EQ(s.labels.at<uchar>(cases[0].px), 1);
  ASSERT_EQ(s.labels.at<uchar>(cases[3].px), 2);
  for (const auto& c : cases) EXPECT_EQ(patches::suction_label(s, c.px.x, c.px.y), c.holds) << c.what;
}

TEST(ClassifierConfig, ValuesAreTypedAsWritten) {
  struct Case {
    const char* raw;
    ConfigValue::Kind kind;
    size_t items;
  };
  // Bool words match regardless of case ("Off"), but "nan" stays a string rather than a Real; a
  // comma makes a list unless the whole value is quoted, a trailing comma still gives a one-item
  // list, and "[]" gives an empty one.
  const Case cases[] = {
      {"true", ConfigValue::Bool, 0},     {"Off", ConfigValue::Bool, 0},   {"None", ConfigValue::None, 0},
      {"12", ConfigValue::Int, 0},        {"-3", ConfigValue::Int, 0},     {"0.5", ConfigValue::Real, 0},
      {"1e-3", ConfigValue::Real, 0},     {"nan", ConfigValue::Str, 0},    {"suction", ConfigValue::Str, 0},
      {"\"a, b\"", ConfigValue::Str, 0},  {"a, b", ConfigValue::List, 2},  {"(32, 32, 3)", ConfigValue::List, 3},
      {"[grip]", ConfigValue::List, 1},   {"grip,", ConfigValue::List, 1}, {"[]", ConfigValue::List, 0},
  };
  for (const auto& c : cases) {
    const ConfigValue v = parse_config_value(c.raw);
    EXPECT_EQ(v.kind, c.kind) << c.raw;
    EXPECT_EQ(v.items.size(), c.items) << c.raw;
  }
  // Parentheses set the tuple flag and square brackets do not, though both give a List.
  EXPECT_TRUE(parse_config_value("(1, 2)").tuple);
  EXPECT_FALSE(parse_config_value("[1, 2]").tuple);
  // Single quotes are stripped from a string value.
  EXPECT_EQ(parse_config_value("'quoted'").s, "quoted");
}

TEST(ClassifierConfig, FileGivesOneParameterSetWithPathsBesideTheFile) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the extra "configs" level lets "../models"
  // resolve to a sibling folder inside the temporary one.
  const fs::path dir = fs::temp_directory_path() / ("zorvex_cfg_test_" + std::to_string(::getpid())) / "configs";
  fs::create_directories(dir);
  const std::string path = (dir / "net.cfg").string();
  {
    std::ofstream f(path);
    f << "# comment\n[network]\nclasses = background, suction\ninput_shape = 32, 32, 3\n"
         "weights = ../models/net.zvw\n[train]\nepochs = 4\nlearning_rate = 0.01\nflip = yes\n"
         "dataset_root = /abs/patches\n";
  }
  // The file has two sections, yet config_params yields one set holding every key, which is why
  // later duplicate keys in different sections are refused.
  const auto p = config_params(read_config_file(path));
  EXPECT_EQ(p->get_str_list("classes"), (std::vector<std::string>{"background", "suction"}));
  EXPECT_EQ(p->get_list("input_shape"), (std::vector<double>{32, 32, 3}));
  EXPECT_EQ(p->get_int("epochs"), 4);
  EXPECT_DOUBLE_EQ(p->get_real("learning_rate"), 0.01);
  EXPECT_TRUE(p->get_bool("flip"));
  // A relative path is taken from the config file's folder: dir/../models/net.zvw becomes the
  // parent's models/net.zvw.
  EXPECT_EQ(p->get_str("weights"), (dir.parent_path() / "models" / "net.zvw").string());
  // An absolute path is kept as written.
  EXPECT_EQ(p->get_str("dataset_root"), "/abs/patches");

  {
    std::ofstream f(path);
    f << "[a]\nepochs = 1\n[b]\nepochs = 2\n";
  }
  // The same key in two sections is an error, not an override.
  EXPECT_THROW(read_config_file(path), std::invalid_argument);
  {
    std::ofstream f(path);
    f << "[a]\nthis line has no equals sign\n";
  }
  EXPECT_THROW(read_config_file(path), std::invalid_argument);
  // A missing file raises OSError, distinct from the invalid_argument for bad content.
  EXPECT_THROW(read_config_file((dir / "missing.cfg").string()), OSError);
}

}  // namespace

// A set that mixes in realistic frames keeps the clean scenes' patches bit
// for bit and cuts patches from the realistic ones too.
TEST(PatchSets, RealisticScenesMixInWithoutMovingTheCleanOnes) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("zorvex_patch_mix_" + std::to_string(::getpid()));
  patches::PatchSetOptions o;
  o.scenes = 2;
  o.per_class = 3;
  o.test_every = 5;
  // Maps each regular file's path relative to the set's root to its full contents, so two runs can
  // be compared name by name.
  auto files = [](const fs::path& dir) {
    std::map<std::string, std::string> out;  // relative name -> bytes
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) {
        std::ifstream f(e.path(), std::ios::binary);
        out[fs::relative(e.path(), dir).string()] =
            std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      }
    return out;
  };
  // Both runs use the same options except realistic_every, so any byte change in scene 0 would
  // come from mixing alone.
  const auto clean_counts = patches::make_patch_sets((root / "clean").string(), o);
  o.realistic_every = 2;  // scene 1 realistic
  const auto mixed_counts = patches::make_patch_sets((root / "mixed").string(), o);
  const auto clean = files(root / "clean"), mixed = files(root / "mixed");
  int scene0 = 0, scene1 = 0;
  for (const auto& [name, bytes] : clean) {
    if (name.find("s00000_") == std::string::npos) continue;
    ++scene0;
    ASSERT_TRUE(mixed.count(name)) << name;
    EXPECT_EQ(mixed.at(name), bytes) << name;
  }
  for (const auto& [name, bytes] : mixed) {
    if (name.find("s00001_") == std::string::npos) continue;
    ++scene1;
    // Only names present in both runs are compared; a realistic scene may also add names of its
    // own.
    if (clean.count(name)) EXPECT_NE(clean.at(name), bytes) << name;  // other frames, other patches
  }
  EXPECT_GT(scene0, 0);
  EXPECT_GT(scene1, 0);
  // The count at suction[0][1] is 2 * per_class = 6 in both runs, so mixing does not change it.
  EXPECT_EQ(mixed_counts.suction[0][1], 2 * o.per_class);
  EXPECT_EQ(clean_counts.suction[0][1], 2 * o.per_class);
  // A negative realistic_every is refused before any file is written.
  o.realistic_every = -1;
  EXPECT_THROW(patches::make_patch_sets((root / "bad").string(), o), std::invalid_argument);
  fs::remove_all(root);
}
