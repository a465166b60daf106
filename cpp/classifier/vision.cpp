/*
 * Converts images into channel-first float tensors, normalises them, chains such transforms, and
 * reads, writes or generates labelled image sets. Normalize only accepts the tensor form, so
 * ToTensor must run first. Compose passes each step's output to the next, and
 * normalising_transform builds exactly that pair. Cifar10 loads every record of a split into one
 * flat pixel buffer and one label buffer when it is constructed; get() rebuilds an interleaved
 * 8-bit image from the stored planes, and write_batch does the reverse. FakeData keeps no pixels
 * and regenerates each item from a seed on demand.
 */
#include "classifier/vision.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/errors.h"
#include "core/image_io.h"
#include "core/pyformat.h"

namespace zorvex::vision {

bool is_tensor(const cv::Mat& m) { return m.dims == 3 && m.type() == CV_32F; }

cv::Mat make_tensor(int channels, int height, int width) {
  const int sizes[3] = {channels, height, width};
  return cv::Mat(3, sizes, CV_32F, cv::Scalar(0));
}

// ---- transforms ---------------------------------------------------------------

cv::Mat ToTensor::apply(const cv::Mat& input) const {
  // A tensor is returned as is, sharing data with the input, so running ToTensor twice in a chain
  // never rescales.
  if (is_tensor(input)) return input;
  if (input.dims != 2 || input.empty())
    throw std::invalid_argument("ToTensor: expected an H x W x C image");
  const int h = input.rows, w = input.cols, c = input.channels();
  // Only 8-bit input is scaled, so 255 becomes 1.0. A 16-bit or float image keeps its values, so
  // 65535 stays 65535.0.
  const double scale = input.depth() == CV_8U ? 1.0 / 255.0 : 1.0;
  cv::Mat flt;
  input.convertTo(flt, CV_32F, scale);
  cv::Mat out = make_tensor(c, h, w);
  float* dst = out.ptr<float>();
  const size_t plane = static_cast<size_t>(h) * w;
  // Interleaved H x W x C becomes planar C x H x W: pixel (y, x), channel k lands at k*H*W + y*W +
  // x. In a 2 x 3 RGB image, for example, the blue value of (1, 2) goes to 2*6 + 1*3 + 2 = 17.
  for (int y = 0; y < h; ++y) {
    const float* row = flt.ptr<float>(y);
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < c; ++k) dst[k * plane + static_cast<size_t>(y) * w + x] = row[x * c + k];
  }
  return out;
}

Normalize::Normalize(std::vector<double> mean, std::vector<double> std)
    : mean_(std::move(mean)), std_(std::move(std)) {
  if (mean_.empty() || std_.empty() || mean_.size() != std_.size())
    throw std::invalid_argument("Normalize: mean and std need the same number of values");
  // The test !(abs(s) > 0) also refuses NaN, because every comparison with NaN is false. isfinite
  // then refuses infinities, which would flatten a channel to zero.
  for (double s : std_)
    if (!(std::abs(s) > 0.0) || !std::isfinite(s))
      throw std::invalid_argument("Normalize: std must be non-zero, got " + py_repr(s));
}

cv::Mat Normalize::apply(const cv::Mat& input) const {
  if (!is_tensor(input)) throw zorvex::TypeError("Normalize: expected a tensor, apply ToTensor first");
  const int c = input.size[0];
  const size_t plane = static_cast<size_t>(input.size[1]) * input.size[2];
  // A single mean/std pair is applied to every channel; otherwise the count must equal the
  // tensor's channel count.
  if (mean_.size() != 1 && static_cast<int>(mean_.size()) != c)
    throw std::invalid_argument("Normalize: " + std::to_string(mean_.size()) + " means for a tensor of " +
                                std::to_string(c) + " channels");
  // The clone keeps the input unchanged, since ToTensor may have passed it through shared with the
  // caller's data.
  cv::Mat out = input.clone();
  float* p = out.ptr<float>();
  for (int k = 0; k < c; ++k) {
    const size_t i = mean_.size() == 1 ? 0 : static_cast<size_t>(k);
    const float m = static_cast<float>(mean_[i]);
    // Each channel multiplies by a reciprocal instead of dividing every element. For example, std
    // 0.5 gives inv 2, so a value of 0.8 with mean 0.5 becomes 0.6.
    const float inv = static_cast<float>(1.0 / std_[i]);
    float* q = p + k * plane;
    for (size_t j = 0; j < plane; ++j) q[j] = (q[j] - m) * inv;
  }
  return out;
}

namespace {
std::string tuple_text(const std::vector<double>& v) {
  std::string s = "(";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += py_repr(v[i]);
  }
  // A one-value tuple gets a trailing comma to match Python's repr: (0.5,) rather than (0.5).
  if (v.size() == 1) s += ",";
  return s + ")";
}
}  // namespace

std::string Normalize::describe() const {
  return "Normalize(mean=" + tuple_text(mean_) + ", std=" + tuple_text(std_) + ")";
}

// Null steps are refused here, so apply() and describe() can call every step without checking.
Compose::Compose(std::vector<TransformPtr> steps) : steps_(std::move(steps)) {
  for (const auto& s : steps_)
    if (!s) throw std::invalid_argument("Compose: a step is missing");
}

cv::Mat Compose::apply(const cv::Mat& input) const {
  // With no steps, the input is returned unchanged.
  cv::Mat cur = input;
  for (const auto& s : steps_) cur = s->apply(cur);
  return cur;
}

std::string Compose::describe() const {
  std::string s = "Compose(";
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (i) s += ", ";
    s += steps_[i]->describe();
  }
  return s + ")";
}

TransformPtr normalising_transform(const std::vector<double>& mean, const std::vector<double>& std) {
  return std::make_shared<Compose>(std::vector<TransformPtr>{
      std::make_shared<ToTensor>(), std::make_shared<Normalize>(mean, std)});
}

// ---- datasets ----------------------------------------------------------------------

void refuse_download(const std::string& what) {
  throw std::runtime_error(what +
                           ": download is not available (this library never fetches data); "
                           "place the files under root yourself and pass download=False");
}

const std::array<const char*, 10> Cifar10::kClasses = {
    "airplane", "automobile", "bird", "cat", "deer", "dog", "frog", "horse", "ship", "truck"};

namespace {
constexpr size_t kCifarImage = 32 * 32 * 3;
// Each record is one label byte followed by 3072 pixel bytes, 3073 bytes in all.
constexpr size_t kCifarRecord = 1 + kCifarImage;
}  // namespace

Cifar10::Cifar10(const std::string& root, bool train, bool download) {
  if (download) refuse_download("CIFAR10");
  std::vector<std::string> files;
  if (train) {
    for (int i = 1; i <= 5; ++i) files.push_back("data_batch_" + std::to_string(i) + ".bin");
  } else {
    files.push_back("test_batch.bin");
  }
  const std::string dir = join_path(root, kFolder);
  for (const auto& name : files) {
    const std::string path = join_path(dir, name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw zorvex::OSError("CIFAR10: cannot read " + path);
    // The whole file is read at once. Its size must be a positive multiple of 3073, so an empty or
    // truncated batch is refused before any of its records is kept.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() % kCifarRecord != 0)
      throw zorvex::OSError("CIFAR10: " + path + " is not a whole number of records");
    const size_t n = bytes.size() / kCifarRecord;
    for (size_t r = 0; r < n; ++r) {
      const auto* rec = reinterpret_cast<const std::uint8_t*>(bytes.data() + r * kCifarRecord);
      // Labels of 10 or more are refused, so every kept label indexes kClasses.
      if (rec[0] >= kClasses.size()) throw zorvex::OSError("CIFAR10: bad label in " + path);
      labels_.push_back(rec[0]);
      // Records from all batch files are appended in file order, so an index in get() counts
      // across the files.
      pixels_.insert(pixels_.end(), rec + 1, rec + kCifarRecord);
    }
  }
}

Sample Cifar10::get(size_t index) const {
  if (index >= labels_.size()) throw std::out_of_range("CIFAR10 index out of range");
  const std::uint8_t* src = pixels_.data() + index * kCifarImage;
  cv::Mat img(32, 32, CV_8UC3);
  // Stored planes are R, then G, then B, each 1024 bytes. Pixel (y, x), channel k, is at k*1024 +
  // y*32 + x; for example, the green value of (0, 1) is byte 1025.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      for (int k = 0; k < 3; ++k) img.ptr<std::uint8_t>(y)[x * 3 + k] = src[k * 1024 + y * 32 + x];
  return {img, labels_[index]};
}

void Cifar10::write_batch(const std::string& path, const std::vector<cv::Mat>& images,
                          const std::vector<std::uint8_t>& labels) {
  if (images.size() != labels.size())
    throw std::invalid_argument("write_batch: one label per image is needed");
  std::vector<char> out;
  out.reserve(images.size() * kCifarRecord);
  for (size_t i = 0; i < images.size(); ++i) {
    const cv::Mat& im = images[i];
    if (im.rows != 32 || im.cols != 32 || im.type() != CV_8UC3)
      throw std::invalid_argument("write_batch: images must be 32 x 32 x 3 8-bit");
    if (labels[i] >= kClasses.size()) throw std::invalid_argument("write_batch: label out of range");
    out.push_back(static_cast<char>(labels[i]));
    // Images are written plane by plane, the inverse of get(), so a written batch reads back as
    // the same images and labels.
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) out.push_back(static_cast<char>(im.ptr<std::uint8_t>(y)[x * 3 + k]));
  }
  std::ofstream f(path, std::ios::binary);
  // The buffer is fully built before the file is opened, so an invalid image throws before the
  // file is touched. Failure to open or to write raises OSError.
  if (!f || !f.write(out.data(), static_cast<std::streamsize>(out.size())))
    throw zorvex::OSError("write_batch: cannot write " + path);
}

FakeData::FakeData(std::int64_t size, std::array<int, 3> image_size, int num_classes,
                   std::int64_t random_offset)
    : size_(size), image_size_(image_size), num_classes_(num_classes), random_offset_(random_offset) {
  if (size < 0) throw std::invalid_argument("FakeData: size must not be negative");
  for (int s : image_size)
    if (s < 1) throw std::invalid_argument("FakeData: image_size entries must be at least 1");
  // An OpenCV matrix holds at most CV_CN_MAX channels, so a larger count is refused here rather
  // than failing later in get().
  if (image_size[0] > CV_CN_MAX)
    throw std::invalid_argument("FakeData: image_size has " + std::to_string(image_size[0]) +
                                " channels, at most " + std::to_string(CV_CN_MAX) + " are possible");
  if (num_classes < 1) throw std::invalid_argument("FakeData: num_classes must be at least 1");
}

Sample FakeData::get(size_t index) const {
  if (index >= size()) throw std::out_of_range("FakeData index out of range");
  // The seed depends only on index and random_offset, so an item comes out identical on every
  // call.
  std::mt19937_64 rng(static_cast<std::uint64_t>(index) + static_cast<std::uint64_t>(random_offset_) * 1000003ULL);
  const int c = image_size_[0], h = image_size_[1], w = image_size_[2];
  cv::Mat img(h, w, CV_MAKETYPE(CV_8U, c));
  std::uniform_int_distribution<int> byte(0, 255);
  auto* p = img.ptr<std::uint8_t>();
  // Every byte of the continuous image is filled: total() counts pixels, multiplied by c channels.
  for (size_t i = 0; i < img.total() * static_cast<size_t>(c); ++i) p[i] = static_cast<std::uint8_t>(byte(rng));
  std::uniform_int_distribution<int> cls(0, num_classes_ - 1);
  // The class is drawn after the pixels from the same generator, so it is fixed for each item too.
  return {img, cls(rng)};
}

}  // namespace zorvex::vision
