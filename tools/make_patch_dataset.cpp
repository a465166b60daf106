// make_patch_dataset: cuts labelled grip and suction patches from generated
// scenes for training and evaluating the patch classifiers.
//
//   make_patch_dataset [--out DIR] [--scenes N] [--per-class N] [--seed N] [--test-every N]
//                      [--realistic-every N]
//
// --realistic-every N makes every N-th scene a realistic frame (see
// scenes::realistic_options; 1: all of them); the labels still come from the
// exact geometry.
// Writes DIR/suction/{train,test}/{background,suction}/*.png and
// DIR/grip/{train,test}/{background,grip}/*.png (see scenes/patch_labels.h
// for the labelling rules). Every test_every-th scene is held out whole.
#include <cstdlib>
#include <iostream>
#include <string>

#include "scenes/patch_labels.h"

using namespace zorvex;

namespace {
int usage(const std::string& why) {
  std::cerr << "make_patch_dataset: " << why << "\n"
            << "usage: make_patch_dataset [--out DIR] [--scenes N] [--per-class N] [--seed N] [--test-every N]\n"
            << "                          [--realistic-every N]\n";
  return 2;
}
void progress(const std::string& line) { std::cout << line << "\n" << std::flush; }
}  // namespace

int main(int argc, char** argv) {
  std::string out = "data/patches";
  patches::PatchSetOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + a);
    const std::string v = argv[++i];
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    const bool number = !v.empty() && end && *end == '\0' && n >= 1;
    if (a == "--out") {
      out = v;
    } else if (a == "--realistic-every" && v == "0") {
      o.realistic_every = 0;
    } else if (!number) {
      return usage(a + " needs a whole number of at least 1");
    } else if (a == "--scenes") {
      o.scenes = static_cast<int>(n);
    } else if (a == "--per-class") {
      o.per_class = static_cast<int>(n);
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint64_t>(n);
    } else if (a == "--test-every") {
      o.test_every = static_cast<int>(n);
    } else if (a == "--realistic-every") {
      o.realistic_every = static_cast<int>(n);
    } else {
      return usage("unknown option " + a);
    }
  }
  try {
    const auto c = patches::make_patch_sets(out, o, &progress);
    std::cout << "suction: train " << c.suction[0][1] << "+/" << c.suction[0][0] << "-, test " << c.suction[1][1]
              << "+/" << c.suction[1][0] << "-\n"
              << "grip: train " << c.grip[0][1] << "+/" << c.grip[0][0] << "-, test " << c.grip[1][1] << "+/"
              << c.grip[1][0] << "-\n";
  } catch (const std::exception& e) {
    std::cerr << "make_patch_dataset: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
