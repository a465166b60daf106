#pragma once
// Vision utilities of the network runtime layer: patch transforms and the
// vision datasets (a CIFAR-10 reader of the standard binary format and a
// generated-data set). No network code lives here, so anything may use it.
//
// Images are cv::Mat of H x W with C channels (8-bit or floating point), in
// the caller's channel order. A "tensor" is a 3-dimensional single-channel
// CV_32F cv::Mat of sizes {C, H, W} (channel first).
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorvex::vision {

// True when m is a channel-first float tensor (3 dims, CV_32F, one channel).
bool is_tensor(const cv::Mat& m);
// A new tensor of the given sizes, filled with zeros.
cv::Mat make_tensor(int channels, int height, int width);

// A transform applied to one dataset item.
class Transform {
 public:
  virtual ~Transform() = default;
  virtual cv::Mat apply(const cv::Mat& input) const = 0;
  // Text shown by the host's repr().
  virtual std::string describe() const = 0;
};
using TransformPtr = std::shared_ptr<const Transform>;

// Image -> channel-first float tensor. 8-bit values are scaled to [0, 1];
// every other type is taken as it is. A tensor passes unchanged.
class ToTensor : public Transform {
 public:
  cv::Mat apply(const cv::Mat& input) const override;
  std::string describe() const override { return "ToTensor()"; }
};

// Per-channel (value - mean) / deviation on a tensor. One value per channel,
// or one value for every channel. A deviation of zero is refused.
class Normalize : public Transform {
 public:
  Normalize(std::vector<double> mean, std::vector<double> std);
  cv::Mat apply(const cv::Mat& input) const override;
  std::string describe() const override;
  const std::vector<double>& mean() const { return mean_; }
  const std::vector<double>& std() const { return std_; }

 private:
  std::vector<double> mean_, std_;
};

// Several transforms one after the other.
class Compose : public Transform {
 public:
  explicit Compose(std::vector<TransformPtr> steps);
  cv::Mat apply(const cv::Mat& input) const override;
  std::string describe() const override;
  const std::vector<TransformPtr>& steps() const { return steps_; }

 private:
  std::vector<TransformPtr> steps_;
};

// ToTensor then Normalize(mean, std): the classifier's input conversion.
TransformPtr normalising_transform(const std::vector<double>& mean, const std::vector<double>& std);

// ---- vision datasets --------------------------------------------------------

// One labelled image.
struct Sample {
  cv::Mat image;
  std::int64_t target = -1;
};

// CIFAR-10 in its standard binary form: <root>/cifar-10-batches-bin/
// data_batch_1.bin .. data_batch_5.bin (training) or test_batch.bin; every
// record is one label byte and 3072 bytes of red, green and blue planes of a
// 32 x 32 image. Images come out as 32 x 32 x 3 8-bit RGB.
class Cifar10 {
 public:
  static const std::array<const char*, 10> kClasses;
  static constexpr const char* kFolder = "cifar-10-batches-bin";

  // Reads every batch of the split; throws OSError naming the file that is
  // missing or cut short. `download` is refused: nothing is fetched here.
  Cifar10(const std::string& root, bool train, bool download);
  size_t size() const { return labels_.size(); }
  Sample get(size_t index) const;

  // Writes images (32 x 32 x 3 8-bit) and labels as one batch file in the
  // same format, so tests and tools can make small sets.
  static void write_batch(const std::string& path, const std::vector<cv::Mat>& images,
                          const std::vector<std::uint8_t>& labels);

 private:
  std::vector<std::uint8_t> pixels_;  // 3072 bytes per record, planes as stored
  std::vector<std::uint8_t> labels_;
};

// Generated images: item i is a random 8-bit image of the given channel-first
// size with a random class below num_classes, the same on every call (seeded
// by the index and random_offset).
class FakeData {
 public:
  FakeData(std::int64_t size, std::array<int, 3> image_size, int num_classes, std::int64_t random_offset);
  size_t size() const { return static_cast<size_t>(size_); }
  Sample get(size_t index) const;

 private:
  std::int64_t size_;
  std::array<int, 3> image_size_;
  int num_classes_;
  std::int64_t random_offset_;
};

// The refusal every dataset gives for download=True.
[[noreturn]] void refuse_download(const std::string& what);

}  // namespace zorvex::vision
