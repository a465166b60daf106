// The patch classifier from C++: predictions, a C++ subclass's override,
// training and the weights file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>


#include "classifier/torch/torch_runtime.h"
#include "core/errors.h"
#include "classifier/patch_classifier.h"

using namespace zorvex;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<MapParams> small_params() {
  torch_runtime_init();
  auto p = std::make_shared<MapParams>();
  p->set("classes", Value("dark,bright"));
  p->set("input_shape", Value(std::vector<double>{8, 8, 3}));
  p->set("net_channels", Value(std::vector<double>{4, 8}));
  p->set("net_hidden", Value(8));
  p->set("db_mean", Value(0.5));
  p->set("db_std", Value(0.3));
  p->set("get_rgb", Value(true));
  p->set("get_depth", Value(false));
  p->set("depth2norm", Value(false));
  return p;
}

// Patches around a grey level (OpenCV's own seeded generator: the same every run).
cv::Mat noisy_patch(double level, int rows = 8, int cols = 8) {
  cv::Mat m(rows, cols, CV_8UC3);
  cv::randn(m, level, 25);
  return m;
}

// A classifier whose network the test can reach.
struct Open : BasCifarClassfier {
  using BasCifarClassfier::BasCifarClassfier;
  using BasCifarClassfier::net;
};

// Scores by a fixed rule instead of the network.
class Scripted : public BasCifarClassfier {
 public:
  using BasCifarClassfier::BasCifarClassfier;
  cv::Mat predict_arrays(const std::vector<cv::Mat>& ims, const DatasetFactory*, vision::TransformPtr) override {
    cv::Mat out(static_cast<int>(ims.size()), 2, CV_64F);
    for (int i = 0; i < out.rows; ++i) {
      out.at<double>(i, 1) = cv::mean(ims[i])[0] / 255.0;
      out.at<double>(i, 0) = 1.0 - out.at<double>(i, 1);
    }
    ++calls;
    return out;
  }
  int calls = 0;
};

TEST(PatchClassifier, PredictionsAndOverrides) {
  BasCifarClassfier clf(small_params());
  std::vector<cv::Mat> ims;
  for (int i = 0; i < 21; ++i) ims.push_back(noisy_patch(10.0 * i));
  const cv::Mat probs = clf.predict_arrays(ims);
  ASSERT_EQ(probs.rows, 21);
  ASSERT_EQ(probs.cols, 2);
  for (int i = 0; i < probs.rows; ++i) EXPECT_NEAR(probs.at<double>(i, 0) + probs.at<double>(i, 1), 1.0, 1e-12);
  // Row i belongs to patch i: scoring one patch alone gives its row.
  const cv::Mat one = clf.predict_arrays({ims[13]});
  EXPECT_NEAR(one.at<double>(0, 1), probs.at<double>(13, 1), 1e-6);

  // Frames of any size go through their classifier arrays.
  std::vector<velcor::RGBD> frames{velcor::RGBD(noisy_patch(90, 5, 17), cv::Mat()),
                                   velcor::RGBD(noisy_patch(30, 8, 8), cv::Mat())};
  const cv::Mat fp = clf.predict_rgbds(frames);
  const cv::Mat ap = clf.predict_arrays({frames[0].resize(8, 8).array(true, false, false), frames[1].array(true, false, false)});
  EXPECT_LT(cv::norm(fp, ap, cv::NORM_INF), 1e-6);

  Scripted s(small_params());
  const auto scores = s.class_scores({cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(51))}, "bright");
  EXPECT_NEAR(scores.at(0), 0.2, 1e-12);
  EXPECT_EQ(s.predict_rgbd(frames[1]).rows, 1);
  EXPECT_EQ(s.calls, 2);
  EXPECT_THROW(s.class_scores(ims, "grip"), std::invalid_argument);
  BasCifarClassfier bare;
  EXPECT_THROW(bare.predict_arrays(ims), AttributeError);
}

// The folded, chunked inference form gives the network's own probabilities:
// the shipped networks and a small non-square one, for batch sizes around the
// chunk boundary.
TEST(PatchClassifier, InferenceFormMatchesTheNetwork) {
  torch_runtime_init();
  std::vector<std::shared_ptr<MapParams>> sets;
  for (const char* cfg : {"suction_net.cfg", "grip_net.cfg"})
    sets.push_back(BasCifarClassfier::read_config(std::string(ZORVEX_SOURCE_DIR) + "/configs/belmarch/" + cfg));
  auto odd = small_params();
  odd->set("input_shape", Value(std::vector<double>{8, 12, 3}));
  sets.push_back(odd);
  for (const auto& p : sets) {
    Open clf(p);
    const auto shape = p->get_list("input_shape");
    const int item = static_cast<int>(shape[0] * shape[1] * (shape.size() > 2 ? shape[2] : 3));
    for (int n : {1, 63, 64, 65, 200}) {
      cv::Mat in(n, item, CV_32F);
      cv::randn(in, 0.0, 1.5);
      cv::Mat fast(n, 2, CV_32F), ref(n, 2, CV_32F);
      clf.net().predict(in.ptr<float>(), n, fast.ptr<float>());
      ASSERT_TRUE(predict_reference(clf.net(), in.ptr<float>(), n, ref.ptr<float>()));
      EXPECT_LT(cv::norm(fast, ref, cv::NORM_INF), 1e-5) << "batch of " << n;
    }
  }
}

TEST(PatchClassifier, TrainsEvaluatesAndReloadsItsWeights) {
  const fs::path root = fs::temp_directory_path() / ("zorvex_torch_train_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* split : {"train", "test"}) {
    const int n = std::string(split) == "train" ? 40 : 12;
    for (auto [name, level] : {std::pair<const char*, double>{"dark", 60}, {"bright", 190}}) {
      std::vector<cv::Mat> arrays;
      for (int i = 0; i < n; ++i) arrays.push_back(noisy_patch(level));
      write_patch_files(root.string(), "set", split, name, arrays);
    }
  }
  auto p = small_params();
  p->set("dataset_root", Value(root.string()));
  p->set("base_folder", Value("set"));
  p->set("epochs", Value(4));
  p->set("batch_size", Value(16));
  p->set("learning_rate", Value(0.01));
  p->set("weights", Value((root / "models" / "net.zvw").string()));
  Open clf(p);
  const TrainReport r = clf.trainval();
  EXPECT_EQ(r.train_size, 80);
  EXPECT_EQ(r.test_size, 24);
  EXPECT_GE(r.test_accuracy, 0.9);
  EXPECT_EQ(r.epoch_test_accuracy.size(), 4u);
  ASSERT_TRUE(fs::exists(root / "models" / "net.zvw"));

  BasCifarClassfier again(p);  // loads the weights just written
  std::vector<cv::Mat> probe{noisy_patch(100), noisy_patch(170)};
  EXPECT_LT(cv::norm(again.predict_arrays(probe), clf.predict_arrays(probe), cv::NORM_INF), 1e-6);
  // Predictions follow the trained weights, not a form made before training.
  cv::Mat in(5, 8 * 8 * 3, CV_32F), fast(5, 2, CV_32F), ref(5, 2, CV_32F);
  cv::randn(in, 0.0, 1.0);
  clf.net().predict(in.ptr<float>(), 5, fast.ptr<float>());
  ASSERT_TRUE(predict_reference(clf.net(), in.ptr<float>(), 5, ref.ptr<float>()));
  EXPECT_LT(cv::norm(fast, ref, cv::NORM_INF), 1e-5);

  p->set("classes", Value("dark,bright,grey"));  // a network of another shape
  EXPECT_THROW(BasCifarClassfier{p}, std::invalid_argument);
  p->set("classes", Value("dark,bright"));
  p->set("dataset_root", Value((root / "nowhere").string()));
  EXPECT_THROW(clf.trainval(), OSError);
  fs::remove_all(root);
}

}  // namespace
