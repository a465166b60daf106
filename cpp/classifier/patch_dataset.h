#pragma once
// Patch datasets of the patch classifier.
//
// GraspCifar10 holds small labelled image patches, either handed in memory
// (`data`, unlabelled) or read from PNG files laid out as
//   <root>/<base_folder>/train/<class>/*.png   (training split)
//   <root>/<base_folder>/test/<class>/*.png    (held-out split)
// Class names are the sub-folder names in sorted order; the files of a class
// are read in sorted name order. Three-channel files hold RGB patches and
// four-channel files RGB plus a fourth channel, stored the way image viewers
// show them (the PNG's own colour order), so patches round-trip exactly.
// Every patch is brought to the dataset's im_shape (rows, columns, channels):
// a different size is resized bilinearly, a different channel count refused.
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "classifier/vision.h"

namespace zorvex {

// Anything the classifier can feed patches through.
class PatchDataset {
 public:
  virtual ~PatchDataset() = default;
  virtual size_t size() const = 0;
  // Item i with the dataset's transform applied (the raw patch without one).
  virtual cv::Mat item(size_t i) const = 0;
  // Class index of item i; -1 for unlabelled patches.
  virtual std::int64_t target(size_t i) const = 0;
  // Class names that the targets index.
  virtual std::vector<std::string> classes() const { return {}; }
  // False when items must be fetched one at a time from one thread.
  virtual bool concurrent_items() const { return true; }
};

// The nine settings of a patch dataset.
struct PatchDatasetSettings {
  bool has_root = false;
  std::string root;
  bool train = true;
  vision::TransformPtr transform;  // null: none
  bool download = false;
  std::array<int, 3> im_shape{32, 32, 3};
  bool has_data = false;
  std::vector<cv::Mat> data;
  bool indexing = false;
  std::string base_folder = "cifar10";
};

class GraspCifar10 : public PatchDataset {
 public:
  // Per-channel mean and deviation (values in [0, 1]) of the three-channel
  // patches of the default im_shape: the generated suction training patches
  // (surface normals), the figures suction_net.cfg normalises with. The grip
  // network's one-channel depth patches carry their own in grip_net.cfg.
  static const std::vector<double>& db_mean();
  static const std::vector<double>& db_std();

  // Reads the patches. download=True is refused (nothing is fetched here); a
  // base_folder that would leave root is refused; neither root nor data gives
  // an empty dataset. A root without the split's folder raises OSError.
  explicit GraspCifar10(PatchDatasetSettings settings);

  size_t size() const override { return images_.size(); }
  cv::Mat item(size_t i) const override;
  std::int64_t target(size_t i) const override;
  std::vector<std::string> classes() const override { return classes_; }

  // The patch as stored (im_shape, before the transform).
  const cv::Mat& image(size_t i) const;
  const std::vector<std::int64_t>& targets() const { return targets_; }
  // The file each patch came from ("" for patches handed in memory).
  const std::vector<std::string>& files() const { return files_; }
  const PatchDatasetSettings& settings() const { return settings_; }
  // The split folder read from disk: <root>/<base_folder>/<train|test>.
  std::string split_folder() const;

 private:
  void read_folder();
  PatchDatasetSettings settings_;
  std::vector<std::string> classes_;
  std::vector<cv::Mat> images_;
  std::vector<std::int64_t> targets_;
  std::vector<std::string> files_;
};

// Brings one patch to im_shape (bilinear resize; channel count must match).
cv::Mat fit_patch(const cv::Mat& patch, const std::array<int, 3>& im_shape, const std::string& what);

// Writes patches as <root>/<base_folder>/<split>/<class_name>/<prefix><i>.png,
// numbered from first_index, creating the folders. Every name part must stay
// inside its folder. Throws OSError when a file cannot be written.
void write_patch_files(const std::string& root, const std::string& base_folder, const std::string& split,
                       const std::string& class_name, const std::vector<cv::Mat>& patches,
                       const std::string& prefix = "", std::int64_t first_index = 0);

// What the classifier is handed to build the dataset it feeds patches through.
class DatasetFactory {
 public:
  virtual ~DatasetFactory() = default;
  virtual std::shared_ptr<PatchDataset> create(const std::string& name,
                                               const PatchDatasetSettings& settings) const = 0;
};

// The library's own patch dataset classes by name: "GripCifar10",
// "SuctionCifar10" and their base "GraspCifar10" (exact case). Any other name
// raises std::invalid_argument.
const DatasetFactory& patch_dataset_registry();

}  // namespace zorvex
