#pragma once
// The patch classifier: class probabilities for small image patches, with its
// training and evaluation.
//
// BasCifarClassfier holds the parameter set and the network; detectors derive
// from it. The network itself (PatchNet) runs on libtorch and lives in the
// separate library zorvex_torch, which installs its factory when it is loaded;
// this header and everything deriving from the classifier stay free of torch.
//
// Parameter set (read by load_params, trainval and the predictions):
//   classes        class names, one output column each, in this order
//   input_shape    patch rows, columns, channels (first three entries)
//   get_rgb, get_depth, depth2norm   how a frame makes its classifier array
//   db_mean, db_std   per-channel mean and deviation (values in [0, 1]) of the
//                  default input transform: ToTensor then Normalize
//   net_channels   output channels of the three convolution blocks (16, 32, 64)
//   net_hidden     width of the hidden fully connected layer (64)
//   seed           seed of the initial weights and of the training order (0)
//   weights        weights file, read by load_params when it exists and
//                  written by trainval
//   dataset        patch dataset class name (default "GraspCifar10")
//   dataset_root, base_folder   where trainval reads <root>/<base_folder>/{train,test}
//   epochs, batch_size, learning_rate   training; optional: weight_decay
//                  (0.0005), train_hflip (true), train_vflip (false),
//                  predict_batch (512, patches per network pass)
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/params.h"
#include "classifier/patch_dataset.h"
#include "platform/velcor/rgbd.h"
#include "classifier/vision.h"

namespace zorvex {

// The most pixels (rows x columns) of one classifier patch. Patches are small
// cuts of a frame (32 x 32 in the shipped networks); a batch of 512 patches
// of this size already takes about 400 MB of network input, and a larger
// input_shape would only exhaust memory in the network or the patch arrays.
inline constexpr std::int64_t kMaxPatchPixels = 256 * 256;
// Refuses (std::invalid_argument naming input_shape) a patch of more pixels.
void check_input_area(double rows, double cols);

// Shape of the network.
struct PatchNetSpec {
  int num_classes = 2;
  std::array<int, 3> input_shape{32, 32, 3};  // rows, columns, channels
  std::vector<int> conv_channels{16, 32, 64};
  int hidden = 64;
  std::uint64_t seed = 0;
};

// The network runtime's side of the classifier.
class PatchNet {
 public:
  virtual ~PatchNet() = default;
  // Probabilities (n x classes, row-major) of n channel-first float inputs
  // (n x channels x rows x columns). Safe to call from several threads.
  virtual void predict(const float* input, std::int64_t n, float* probs) = 0;
  // Starts training with an optimiser at the given learning rate.
  virtual void begin_training(double learning_rate, double weight_decay) = 0;
  virtual void set_learning_rate(double learning_rate) = 0;
  // One optimiser step on a batch; returns the mean loss and counts the
  // batch's correct predictions (taken before the step) into *correct.
  virtual double train_step(const float* input, const std::int64_t* labels, std::int64_t n,
                            std::int64_t* correct) = 0;
  virtual void end_training() = 0;
  // Weights in the library's own binary format (names, shapes, float32 values).
  virtual void save(const std::string& path) const = 0;
  virtual void load(const std::string& path) = 0;
  virtual std::int64_t parameter_count() const = 0;
};

using PatchNetFactory = std::unique_ptr<PatchNet> (*)(const PatchNetSpec& spec);
// Installed by zorvex_torch when it is loaded.
void set_patch_net_factory(PatchNetFactory factory);
bool have_patch_net_factory();
std::unique_ptr<PatchNet> make_patch_net(const PatchNetSpec& spec);

// Figures of one training run.
struct TrainReport {
  std::vector<std::string> classes;
  std::int64_t train_size = 0, test_size = 0;
  std::vector<double> epoch_loss, epoch_train_accuracy, epoch_test_accuracy;
  double test_accuracy = 0.0;                      // final, in [0, 1]
  std::vector<double> class_accuracy;              // per class, NaN when absent
  std::vector<std::vector<std::int64_t>> confusion;  // [true][predicted]
  std::string weights_path;
  std::int64_t parameter_count = 0;
};

class BasCifarClassfier {
 public:
  BasCifarClassfier() = default;
  explicit BasCifarClassfier(ParamsPtr args);
  virtual ~BasCifarClassfier() = default;
  BasCifarClassfier(const BasCifarClassfier&) = delete;
  BasCifarClassfier& operator=(const BasCifarClassfier&) = delete;

  // The parameter set of a configuration file (see classifier_config.h).
  static std::shared_ptr<MapParams> read_config(const std::string& cfg_path);

  // Keeps the parameter set and readies the network (weights loaded when the
  // `weights` file exists).
  virtual void load_params(ParamsPtr args);
  // The parameter set; AttributeError "args" before load_params.
  const ParamsPtr& args() const;
  bool has_args() const { return static_cast<bool>(args_); }

  // One row per patch in the order of ims, one column per class, rows summing
  // to 1. The patches go through the dataset that `dataset` builds (the
  // library's registry when null) under the name of the `dataset` option,
  // converted by `transform` (ToTensor then Normalize(db_mean, db_std) when
  // null), and through the network in batches.
  virtual cv::Mat predict_arrays(const std::vector<cv::Mat>& ims, const DatasetFactory* dataset = nullptr,
                                 vision::TransformPtr transform = nullptr);
  // The probabilities of classifier arrays cut from frames of any size: each
  // is brought to input_shape first.
  virtual cv::Mat predict_frame_arrays(const std::vector<cv::Mat>& arrays);
  // The probabilities of frames of any size (patches cut from a frame), one
  // row per frame: each frame is resized to input_shape (the frame's own
  // nearest-neighbour resize) and made into its classifier array with
  // get_rgb, get_depth and depth2norm, then scored through predict_arrays.
  virtual cv::Mat predict_rgbds(const std::vector<velcor::RGBD>& rgbds);
  // predict_rgbds of one frame: a 1 x classes matrix.
  cv::Mat predict_rgbd(const velcor::RGBD& rgbd);
  // The column of one class from predict_arrays (so a subclass's
  // predict_arrays is the one used).
  std::vector<double> class_scores(const std::vector<cv::Mat>& ims, const std::string& class_name,
                                   const DatasetFactory* dataset = nullptr,
                                   vision::TransformPtr transform = nullptr);

  // Trains on the training split of the configured dataset, evaluates on its
  // held-out split after every epoch, prints the figures and writes the weights.
  virtual TrainReport trainval();

  // Probabilities of every item of a dataset (items must be tensors of the
  // network's input shape).
  cv::Mat predict_dataset(const PatchDataset& dataset);
  // Position of a class name in `classes`; ValueError when absent.
  int class_index(const std::string& name) const;
  std::vector<std::string> classes() const;
  vision::TransformPtr default_transform() const;
  const PatchNetSpec& spec() const { return spec_; }
  std::int64_t parameter_count() const;

 protected:
  PatchNet& net() const;

 private:
  ParamsPtr args_;
  PatchNetSpec spec_;
  std::shared_ptr<PatchNet> net_;
};

// Cores this process may run on (its CPU affinity), at least 1.
int available_cores();

}  // namespace zorvex
