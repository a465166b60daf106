/*
 * Builds the patch sets the classifier reads and writes the same on-disk layout. GraspCifar10's
 * constructor either fits patches handed in memory, which get target -1 and file "", or calls
 * read_folder on the split folder. read_folder takes the class names from the sorted sub-folders,
 * lists each class's PNGs in sorted order, then decodes all files in parallel and fits each to
 * im_shape. write_patch_files writes the inverse layout with the same colour swap, so written
 * patches read back unchanged. The registry maps three names to this one class.
 */
#include "classifier/patch_dataset.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "core/errors.h"
#include "core/image_io.h"

namespace fs = std::filesystem;

namespace zorvex {

// A function-local static, built once, so the returned reference stays valid for the whole
// program.
const std::vector<double>& GraspCifar10::db_mean() {
  static const std::vector<double> v{0.4986, 0.3103, 0.1510};
  return v;
}

const std::vector<double>& GraspCifar10::db_std() {
  static const std::vector<double> v{0.1734, 0.2252, 0.1173};
  return v;
}

namespace {

// The PNG's own colour order (BGR / BGRA in OpenCV) and ours (RGB / RGBA).
cv::Mat swap_red_blue(const cv::Mat& m) {
  // Only 3- and 4-channel images are swapped; a one-channel patch is returned as the same Mat,
  // sharing its pixels. The swap undoes itself, so applying it on both read and write keeps the
  // PNG's order on disk.
  cv::Mat out;
  if (m.channels() == 3)
    cv::cvtColor(m, out, cv::COLOR_BGR2RGB);
  else if (m.channels() == 4)
    cv::cvtColor(m, out, cv::COLOR_BGRA2RGBA);
  else
    out = m;
  return out;
}

void check_shape(const std::array<int, 3>& s) {
  if (s[0] < 1 || s[1] < 1 || s[2] < 1 || s[2] > 4)
    throw std::invalid_argument("im_shape must be (rows, columns, channels) with 1 to 4 channels");
}

}  // namespace

// A patch already of im_shape's rows and columns is returned as is, sharing its pixel data.
// Otherwise cv::Size takes columns first: a 48 x 64 patch with im_shape {32, 32, 3} becomes 32 x
// 32.
cv::Mat fit_patch(const cv::Mat& patch, const std::array<int, 3>& im_shape, const std::string& what) {
  if (patch.empty() || patch.dims != 2) throw std::invalid_argument(what + ": empty or not an image");
  if (patch.channels() != im_shape[2])
    throw std::invalid_argument(what + ": " + std::to_string(patch.channels()) + " channels, expected " +
                                std::to_string(im_shape[2]));
  if (patch.rows == im_shape[0] && patch.cols == im_shape[1]) return patch;
  cv::Mat out;
  cv::resize(patch, out, cv::Size(im_shape[1], im_shape[0]), 0, 0, cv::INTER_LINEAR);
  return out;
}

GraspCifar10::GraspCifar10(PatchDatasetSettings settings) : settings_(std::move(settings)) {
  // Settings are checked before anything is read. has_data wins over has_root, and with neither
  // the dataset stays empty.
  if (settings_.download) vision::refuse_download("GraspCifar10");
  check_shape(settings_.im_shape);
  check_file_part(settings_.base_folder, "base_folder");
  if (settings_.has_data) {
    images_.resize(settings_.data.size());
    for (size_t i = 0; i < settings_.data.size(); ++i)
      images_[i] = fit_patch(settings_.data[i], settings_.im_shape, "patch " + std::to_string(i));
    targets_.assign(images_.size(), -1);
    files_.assign(images_.size(), "");
  } else if (settings_.has_root) {
    read_folder();
  }
}

std::string GraspCifar10::split_folder() const {
  return join_path(join_path(settings_.root, settings_.base_folder), settings_.train ? "train" : "test");
}

void GraspCifar10::read_folder() {
  const std::string dir = split_folder();
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    throw OSError("GraspCifar10: no patch folder " + dir +
                  "; make the patches with: build/bin/make_patch_dataset --out " + settings_.root);
  // directory_iterator gives no fixed order, hence the sort: class folders "neg" and "pos" always
  // get indices 0 and 1.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory()) classes_.push_back(e.path().filename().string());
  std::sort(classes_.begin(), classes_.end());
  for (size_t c = 0; c < classes_.size(); ++c) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(join_path(dir, classes_[c]))) {
      // The extension test is case-sensitive, so ".PNG" files are skipped.
      if (e.is_regular_file() && e.path().extension() == ".png") names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
      files_.push_back(std::move(n));
      targets_.push_back(static_cast<std::int64_t>(c));
    }
  }
  images_.resize(files_.size());
  // Each task writes only its own slot in images_ and errors, so no lock is needed. After all
  // reads finish, the failing file with the lowest index is thrown as OSError.
  std::vector<std::string> errors(files_.size());
  tbb::parallel_for(size_t(0), files_.size(), [&](size_t i) {
    try {
      cv::Mat m = cv::imread(files_[i], cv::IMREAD_UNCHANGED);
      if (m.empty()) {
        errors[i] = "GraspCifar10: cannot read " + files_[i];
        return;
      }
      images_[i] = fit_patch(swap_red_blue(m), settings_.im_shape, files_[i]);
    } catch (const std::exception& e) {
      errors[i] = e.what();
    }
  });
  for (const auto& e : errors)
    if (!e.empty()) throw OSError(e);
}

const cv::Mat& GraspCifar10::image(size_t i) const {
  if (i >= images_.size()) throw std::out_of_range("GraspCifar10 index out of range");
  return images_[i];
}

cv::Mat GraspCifar10::item(size_t i) const {
  const cv::Mat& m = image(i);
  // Without a transform this returns a header sharing the stored pixels.
  return settings_.transform ? settings_.transform->apply(m) : m;
}

std::int64_t GraspCifar10::target(size_t i) const {
  if (i >= targets_.size()) throw std::out_of_range("GraspCifar10 index out of range");
  return targets_[i];
}

void write_patch_files(const std::string& root, const std::string& base_folder, const std::string& split,
                       const std::string& class_name, const std::vector<cv::Mat>& patches,
                       const std::string& prefix, std::int64_t first_index) {
  check_file_part(base_folder, "base_folder");
  check_file_part(split, "split");
  check_file_part(class_name, "class name");
  if (!prefix.empty()) check_file_part(prefix, "prefix");
  const std::string dir = join_path(join_path(join_path(root, base_folder), split), class_name);
  make_dirs(dir);
  for (size_t i = 0; i < patches.size(); ++i) {
    const cv::Mat& p = patches[i];
    // Two-channel and more-than-four-channel images are refused here, before any file of this call
    // is written.
    if (p.empty() || p.dims != 2 || p.channels() == 2 || p.channels() > 4)
      throw std::invalid_argument("write_patch_files: patch " + std::to_string(i) +
                                  " must be an image of 1, 3 or 4 channels");
    char num[32];
    // The number is zero-padded to six digits, so first_index 7 with i = 2 gives "000009". Larger
    // numbers widen rather than being cut off.
    std::snprintf(num, sizeof(num), "%06lld", static_cast<long long>(first_index + static_cast<std::int64_t>(i)));
    const std::string path = join_path(dir, prefix + num + ".png");
    if (!cv::imwrite(path, swap_red_blue(p))) throw OSError("write_patch_files: cannot write " + path);
  }
}

namespace {
class Registry : public DatasetFactory {
 public:
  std::shared_ptr<PatchDataset> create(const std::string& name,
                                       const PatchDatasetSettings& settings) const override {
    // All three accepted names build the same GraspCifar10 from the given settings.
    if (name != "GripCifar10" && name != "SuctionCifar10" && name != "GraspCifar10")
      throw std::invalid_argument("unknown patch dataset '" + name + "'");
    return std::make_shared<GraspCifar10>(settings);
  }
};
}  // namespace

const DatasetFactory& patch_dataset_registry() {
  static const Registry registry;
  return registry;
}

}  // namespace zorvex
