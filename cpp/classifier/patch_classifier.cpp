/*
 * Builds, runs and trains the patch classifier. A process-wide factory pointer, set by whichever
 * network runtime is linked, creates the PatchNet that load_params configures from the parameter
 * set. Predictions go from images or RGBD frames, through a registry dataset and a normalising
 * transform, into predict_dataset, which feeds float tensors to the network in batches and
 * rescales each probability row to sum to 1. trainval loads both splits as tensor blocks and
 * trains a fresh network with a cosine-decayed learning rate and random flips. It reports
 * per-epoch figures and a confusion matrix, then replaces the held network and saves weights when
 * a path is set. load_params must succeed before any member that goes through args() or net().
 */
#include "classifier/patch_classifier.h"

#include <sched.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include "classifier/classifier_config.h"
#include "core/errors.h"
#include "core/image_io.h"
#include "core/sink.h"

namespace zorvex {

namespace {
// Atomic so a runtime can store the factory while another thread reads it; it stays null until
// set_patch_net_factory is called.
std::atomic<PatchNetFactory> g_factory{nullptr};

// Formats one double with a printf pattern into a 64-byte buffer; snprintf cuts off anything
// longer.
std::string fmt(const char* f, double a) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), f, a);
  return buf;
}
}  // namespace

void set_patch_net_factory(PatchNetFactory factory) { g_factory.store(factory); }
bool have_patch_net_factory() { return g_factory.load() != nullptr; }

// Every network this file builds comes through here, so a missing runtime throws at load_params or
// trainval rather than at predict time.
std::unique_ptr<PatchNet> make_patch_net(const PatchNetSpec& spec) {
  PatchNetFactory f = g_factory.load();
  if (!f)
    throw std::runtime_error(
        "the patch classifier's network runtime is not loaded (link or import the classifier library)");
  return f(spec);
}

// Counts the CPUs in the calling thread's affinity mask, so a process started with taskset -c 0
// gets 1; a failed call or an empty count also gives 1.
int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

void check_input_area(double rows, double cols) {
  // Written as a negated <= so that a NaN product is refused along with areas above
  // kMaxPatchPixels.
  if (!(rows * cols <= double(kMaxPatchPixels))) {
    char text[160];
    std::snprintf(text, sizeof text, "input_shape (%.15g, %.15g) asks for patches of %.15g pixels, more than %lld",
                  rows, cols, rows * cols, static_cast<long long>(kMaxPatchPixels));
    throw std::invalid_argument(text);
  }
}

BasCifarClassfier::BasCifarClassfier(ParamsPtr args) { load_params(std::move(args)); }

std::shared_ptr<MapParams> BasCifarClassfier::read_config(const std::string& cfg_path) {
  return config_params(read_config_file(cfg_path));
}

// Throws AttributeError until load_params has stored a parameter set; every accessor below reads
// options through this.
const ParamsPtr& BasCifarClassfier::args() const {
  if (!args_) throw AttributeError("'BasCifarClassfier' object has no attribute 'args'");
  return args_;
}

PatchNet& BasCifarClassfier::net() const {
  if (!net_) throw AttributeError("the classifier has no network yet: call load_params first");
  return *net_;
}

// Everything is checked and the network is built before args_, spec_ and net_ are assigned at the
// end, so a throw anywhere leaves the previous state untouched.
void BasCifarClassfier::load_params(ParamsPtr args) {
  if (!args) throw std::invalid_argument("load_params: a parameter set is needed");
  PatchNetSpec spec;
  const auto classes = args->get_str_list("classes");
  if (classes.empty()) throw std::invalid_argument("classes must name at least one class");
  spec.num_classes = static_cast<int>(classes.size());
  const auto shape = args->get_list("input_shape");
  if (shape.size() < 2) throw std::invalid_argument("input_shape must give at least rows and columns");
  // The area check runs only when both sizes are at least 1; other values are refused by the loop
  // below.
  if (shape[0] >= 1 && shape[1] >= 1) check_input_area(shape[0], shape[1]);
  // A missing third entry defaults to 3 channels: input_shape (32, 32) gives a 32 x 32 x 3 spec.
  for (size_t i = 0; i < 3; ++i) {
    const double v = i < shape.size() ? shape[i] : 3.0;
    // Each size must be a whole number of at least 1, and the channel count must be 1 to 4.
    if (!(v >= 1 && v == std::floor(v)) || (i == 2 && v > 4) || v > double(kMaxPatchPixels))
      throw std::invalid_argument("input_shape must hold whole sizes of at least 1 (and 1 to 4 channels)");
    spec.input_shape[i] = static_cast<int>(v);
  }
  // When given, net_channels replaces the spec's default block list; an empty list is refused.
  if (args->has("net_channels")) {
    spec.conv_channels.clear();
    for (double v : args->get_list("net_channels")) {
      if (!(v >= 1 && v == std::floor(v))) throw std::invalid_argument("net_channels must be whole numbers of at least 1");
      spec.conv_channels.push_back(static_cast<int>(v));
    }
    if (spec.conv_channels.empty()) throw std::invalid_argument("net_channels must name at least one block");
  }
  // Rows and columns must each be at least 2 to the power of the block count: 3 blocks need at
  // least 8 x 8, so 32 x 32 passes.
  const int shrink = 1 << spec.conv_channels.size();
  if (spec.input_shape[0] < shrink || spec.input_shape[1] < shrink)
    throw std::invalid_argument("input_shape is too small for " + std::to_string(spec.conv_channels.size()) +
                                " convolution blocks");
  if (args->has("net_hidden")) spec.hidden = static_cast<int>(args->get_int_at_least("net_hidden", 1));
  if (args->has("seed")) spec.seed = static_cast<std::uint64_t>(args->get_int("seed"));

  // A weights path that does not exist is only reported, and the network keeps its initial
  // weights; weights = None skips loading silently.
  auto net = std::shared_ptr<PatchNet>(make_patch_net(spec));
  if (args->has("weights")) {
    const Value w = args->get("weights");
    if (!w.is_none()) {
      const std::string path = args->get_str("weights");
      if (path_exists(path))
        net->load(path);
      else
        print_line("No weights at " + path + ": the network starts untrained");
    }
  }
  args_ = std::move(args);
  spec_ = spec;
  net_ = std::move(net);
}

// Read again from the parameter set on every call; the position of a name in this list is its
// output column.
std::vector<std::string> BasCifarClassfier::classes() const { return args()->get_str_list("classes"); }

int BasCifarClassfier::class_index(const std::string& name) const {
  const auto cls = classes();
  auto it = std::find(cls.begin(), cls.end(), name);
  if (it == cls.end()) throw std::invalid_argument("'" + name + "' is not in classes");
  return static_cast<int>(it - cls.begin());
}

namespace {
// A list of numbers, or one number standing for every channel.
std::vector<double> numbers(const Params& p, const std::string& key) {
  const Value v = p.get(key);
  // A single number stands for every channel: db_mean 0.5 becomes {0.5}.
  if (v.is_int() || v.is_real()) return {p.get_real(key)};
  return p.get_list(key);
}
}  // namespace

vision::TransformPtr BasCifarClassfier::default_transform() const {
  const auto& a = args();
  return vision::normalising_transform(numbers(*a, "db_mean"), numbers(*a, "db_std"));
}

std::int64_t BasCifarClassfier::parameter_count() const { return net().parameter_count(); }

// Returns an n x k matrix of doubles, where k is the class count. Items go through in chunks of
// predict_batch (512 by default): n = 1300 gives batches of 512, 512 and 276. An empty dataset
// returns a 0 x k matrix.
cv::Mat BasCifarClassfier::predict_dataset(const PatchDataset& dataset) {
  PatchNet& model = net();
  const int rows = spec_.input_shape[0], cols = spec_.input_shape[1], chans = spec_.input_shape[2];
  const int k = spec_.num_classes;
  const size_t item_size = static_cast<size_t>(rows) * cols * chans;
  const size_t n = dataset.size();
  std::int64_t chunk = 512;
  if (args()->has("predict_batch")) chunk = args()->get_int_at_least("predict_batch", 1);
  cv::Mat out(static_cast<int>(n), k, CV_64F);
  if (n == 0) return out;
  const size_t step = std::min<size_t>(static_cast<size_t>(chunk), n);
  // The buffers are sized for one chunk and reused, because step is capped at n.
  std::vector<float> input(step * item_size);
  std::vector<float> probs(step * static_cast<size_t>(k));
  for (size_t start = 0; start < n; start += step) {
    const size_t m = std::min(step, n - start);
    auto fill = [&](size_t j) {
      const cv::Mat t = dataset.item(start + j);
      // Each item must be a channels x rows x cols float tensor, channel first, matching the spec;
      // it fills slot j of the batch buffer.
      if (!vision::is_tensor(t) || t.size[0] != chans || t.size[1] != rows || t.size[2] != cols)
        throw std::invalid_argument("patch " + std::to_string(start + j) + ": the transform must give a " +
                                    std::to_string(chans) + " x " + std::to_string(rows) + " x " +
                                    std::to_string(cols) + " float tensor");
      // Non-continuous tensors are cloned so that memcpy reads one contiguous block.
      const cv::Mat c = t.isContinuous() ? t : t.clone();
      std::memcpy(input.data() + j * item_size, c.ptr<float>(), item_size * sizeof(float));
    };
    // Items are fetched in parallel only when the dataset allows concurrent access and the batch
    // holds more than 16 items; each j writes its own slot.
    if (dataset.concurrent_items() && m > 16)
      tbb::parallel_for(size_t(0), m, fill);
    else
      for (size_t j = 0; j < m; ++j) fill(j);
    model.predict(input.data(), static_cast<std::int64_t>(m), probs.data());
    for (size_t j = 0; j < m; ++j) {
      double* row = out.ptr<double>(static_cast<int>(start + j));
      double sum = 0.0;
      // Each row is rescaled to sum to 1: raw outputs 0.2 and 0.6 become 0.25 and 0.75.
      for (int c = 0; c < k; ++c) sum += row[c] = probs[j * k + c];
      for (int c = 0; c < k; ++c) row[c] /= sum;
    }
  }
  return out;
}

cv::Mat BasCifarClassfier::predict_arrays(const std::vector<cv::Mat>& ims, const DatasetFactory* dataset,
                                          vision::TransformPtr transform) {
  // The patches are wrapped in a test-mode dataset named by the dataset option (GraspCifar10 by
  // default). A dataset that changes the patch count is refused, so output row i stays patch i.
  const auto& a = args();
  PatchDatasetSettings s;
  s.train = false;
  s.has_data = true;
  s.data = ims;
  s.im_shape = spec_.input_shape;
  s.transform = transform ? std::move(transform) : default_transform();
  const std::string name = a->has("dataset") ? a->get_str("dataset") : "GraspCifar10";
  const DatasetFactory& factory = dataset ? *dataset : patch_dataset_registry();
  const auto ds = factory.create(name, s);
  if (!ds) throw std::runtime_error("the dataset factory gave no dataset");
  if (ds->size() != ims.size())
    throw std::runtime_error("the dataset holds " + std::to_string(ds->size()) + " patches for " +
                             std::to_string(ims.size()) + " handed in");
  return predict_dataset(*ds);
}

cv::Mat BasCifarClassfier::predict_frame_arrays(const std::vector<cv::Mat>& arrays) {
  return predict_arrays(arrays);
}

cv::Mat BasCifarClassfier::predict_rgbds(const std::vector<velcor::RGBD>& rgbds) {
  const auto& a = args();
  // The get_rgb, get_depth and depth2norm options pick which channels each resized frame
  // contributes.
  const bool rgb = a->get_bool("get_rgb"), depth = a->get_bool("get_depth"), norm = a->get_bool("depth2norm");
  std::vector<cv::Mat> arrays(rgbds.size());
  // Frames are resized to the spec's rows x cols and converted in parallel; each result goes to
  // its own index, so the order is kept.
  tbb::parallel_for(size_t(0), rgbds.size(), [&](size_t i) {
    arrays[i] = rgbds[i].resize(spec_.input_shape[0], spec_.input_shape[1]).array(rgb, depth, norm);
  });
  return predict_arrays(arrays);
}

cv::Mat BasCifarClassfier::predict_rgbd(const velcor::RGBD& rgbd) { return predict_rgbds({rgbd}); }

std::vector<double> BasCifarClassfier::class_scores(const std::vector<cv::Mat>& ims, const std::string& class_name,
                                                    const DatasetFactory* dataset, vision::TransformPtr transform) {
  // The class is looked up before predicting, so an unknown name fails before any network work.
  const int col = class_index(class_name);
  const cv::Mat probs = predict_arrays(ims, dataset, std::move(transform));
  if (probs.rows != static_cast<int>(ims.size()) || probs.cols <= col)
    throw std::invalid_argument("predict_arrays gave a " + std::to_string(probs.rows) + " x " +
                                std::to_string(probs.cols) + " result for " + std::to_string(ims.size()) +
                                " patches");
  cv::Mat p;
  probs.convertTo(p, CV_64F);
  std::vector<double> out(ims.size());
  for (int i = 0; i < p.rows; ++i) out[i] = p.at<double>(i, col);
  return out;
}

namespace {

// All items of a dataset as one block of float tensors, plus targets mapped
// onto the classifier's class order.
struct TensorSet {
  // One item_size block per item, in dataset order; labels[i] is item i's target, already mapped
  // to the classifier's class order.
  std::vector<float> values;
  std::vector<std::int64_t> labels;
  size_t size() const { return labels.size(); }
};

// Items are copied in parallel into disjoint slots. class_map.at throws out_of_range for a target
// outside the dataset's class list.
TensorSet to_tensors(const PatchDataset& ds, const std::vector<int>& class_map, size_t item_size) {
  TensorSet set;
  set.values.resize(ds.size() * item_size);
  set.labels.resize(ds.size());
  tbb::parallel_for(size_t(0), ds.size(), [&](size_t i) {
    const cv::Mat t = ds.item(i);
    const cv::Mat c = t.isContinuous() ? t : t.clone();
    std::memcpy(set.values.data() + i * item_size, c.ptr<float>(), item_size * sizeof(float));
    set.labels[i] = class_map.at(static_cast<size_t>(ds.target(i)));
  });
  return set;
}

// Predicts in fixed chunks of 512 and takes each row's first maximum, so ties go to the lower
// class index.
std::vector<std::int64_t> argmax_rows(PatchNet& net, const TensorSet& set, size_t item_size, int k) {
  std::vector<std::int64_t> pred(set.size());
  const size_t step = 512;
  std::vector<float> probs(step * k);
  for (size_t start = 0; start < set.size(); start += step) {
    const size_t m = std::min(step, set.size() - start);
    net.predict(set.values.data() + start * item_size, static_cast<std::int64_t>(m), probs.data());
    for (size_t j = 0; j < m; ++j) {
      const float* row = probs.data() + j * k;
      pred[start + j] = std::max_element(row, row + k) - row;
    }
  }
  return pred;
}

// Tensors are channel-first planes. A horizontal flip reverses each row; a vertical flip swaps row
// y with row rows-1-y for the first half, leaving the middle row of an odd height in place.
void flip_tensor(float* t, int chans, int rows, int cols, bool horizontal, bool vertical) {
  for (int c = 0; c < chans; ++c) {
    float* plane = t + static_cast<size_t>(c) * rows * cols;
    if (horizontal)
      for (int y = 0; y < rows; ++y) std::reverse(plane + y * cols, plane + (y + 1) * cols);
    if (vertical)
      for (int y = 0; y < rows / 2; ++y)
        std::swap_ranges(plane + y * cols, plane + (y + 1) * cols, plane + (rows - 1 - y) * cols);
  }
}

}  // namespace

TrainReport BasCifarClassfier::trainval() {
  const auto& a = args();
  const std::string name = a->has("dataset") ? a->get_str("dataset") : "GraspCifar10";
  // Epochs and batch size must be at least 1 and the learning rate positive; weight decay defaults
  // to 5e-4, horizontal flips to on and vertical flips to off.
  const std::int64_t epochs = a->get_int_at_least("epochs", 1);
  const std::int64_t batch = a->get_int_at_least("batch_size", 1);
  const double lr = a->get_real_positive("learning_rate");
  const double wd = a->has("weight_decay") ? a->get_real("weight_decay") : 5e-4;
  const bool hflip = a->has("train_hflip") ? a->get_bool("train_hflip") : true;
  const bool vflip = a->has("train_vflip") ? a->get_bool("train_vflip") : false;

  PatchDatasetSettings s;
  s.has_root = true;
  s.root = a->get_str("dataset_root");
  s.base_folder = a->has("base_folder") ? a->get_str("base_folder") : "cifar10";
  s.im_shape = spec_.input_shape;
  s.transform = default_transform();
  s.train = true;
  const auto train_ds = patch_dataset_registry().create(name, s);
  s.train = false;
  const auto test_ds = patch_dataset_registry().create(name, s);
  // Only the training split must be non-empty; an empty held-out split leaves every accuracy NaN.
  if (train_ds->size() == 0) throw std::invalid_argument("no training patches under " + s.root);

  TrainReport rep;
  rep.classes = classes();
  const int k = spec_.num_classes;
  auto class_map = [&](const PatchDataset& ds) {
    std::vector<int> m;
    // Maps each dataset class name to its classifier index; a name missing from classes throws.
    for (const auto& c : ds.classes()) m.push_back(class_index(c));
    return m;
  };
  const int chans = spec_.input_shape[2], rows = spec_.input_shape[0], cols = spec_.input_shape[1];
  const size_t item_size = static_cast<size_t>(rows) * cols * chans;
  const TensorSet train = to_tensors(*train_ds, class_map(*train_ds), item_size);
  const TensorSet test = to_tensors(*test_ds, class_map(*test_ds), item_size);
  rep.train_size = static_cast<std::int64_t>(train.size());
  rep.test_size = static_cast<std::int64_t>(test.size());

  // Train a fresh network of the configured shape and seed.
  auto model = std::shared_ptr<PatchNet>(make_patch_net(spec_));
  rep.parameter_count = model->parameter_count();
  print_line("training " + std::to_string(rep.parameter_count) + " weights on " + std::to_string(train.size()) +
             " patches, " + std::to_string(test.size()) + " held out, " + std::to_string(epochs) + " epochs");
  // Seeded from the spec seed, so shuffles and flips repeat run to run for the same seed.
  std::mt19937_64 rng(spec_.seed + 1);
  std::vector<size_t> order(train.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::vector<float> xb(static_cast<size_t>(batch) * item_size);
  std::vector<std::int64_t> yb(static_cast<size_t>(batch));
  std::bernoulli_distribution coin(0.5);
  model->begin_training(lr, wd);
  for (std::int64_t e = 0; e < epochs; ++e) {
    // Cosine decay over the epochs. With lr 0.1 and 4 epochs, the rates are 0.1, 0.0854, 0.05 and
    // 0.0146; the last epoch never reaches 0.
    const double lr_e = lr * 0.5 * (1.0 + std::cos(M_PI * static_cast<double>(e) / static_cast<double>(epochs)));
    model->set_learning_rate(lr_e);
    std::shuffle(order.begin(), order.end(), rng);
    double loss_sum = 0.0;
    std::int64_t correct = 0;
    for (size_t start = 0; start < order.size(); start += static_cast<size_t>(batch)) {
      // The last batch of an epoch may be short: 1000 patches in batches of 64 give 15 full
      // batches and one of 40.
      const size_t m = std::min(static_cast<size_t>(batch), order.size() - start);
      for (size_t j = 0; j < m; ++j) {
        const size_t idx = order[start + j];
        float* dst = xb.data() + j * item_size;
        std::memcpy(dst, train.values.data() + idx * item_size, item_size * sizeof(float));
        // Flips are drawn per patch and only for enabled directions, so turning a flip option on
        // changes the random sequence that follows.
        const bool h = hflip && coin(rng), v = vflip && coin(rng);
        if (h || v) flip_tensor(dst, chans, rows, cols, h, v);
        yb[j] = train.labels[idx];
      }
      std::int64_t ok = 0;
      // The step's loss is scaled by the batch size m and later divided by the patch count, so a
      // short final batch weighs by its size.
      loss_sum += model->train_step(xb.data(), yb.data(), static_cast<std::int64_t>(m), &ok) * static_cast<double>(m);
      correct += ok;
    }
    const double loss = loss_sum / static_cast<double>(train.size());
    const double train_acc = static_cast<double>(correct) / static_cast<double>(train.size());
    double test_acc = std::numeric_limits<double>::quiet_NaN();
    if (test.size() > 0) {
      const auto pred = argmax_rows(*model, test, item_size, k);
      std::int64_t ok = 0;
      for (size_t i = 0; i < pred.size(); ++i) ok += pred[i] == test.labels[i];
      test_acc = static_cast<double>(ok) / static_cast<double>(test.size());
    }
    rep.epoch_loss.push_back(loss);
    rep.epoch_train_accuracy.push_back(train_acc);
    rep.epoch_test_accuracy.push_back(test_acc);
    print_line("epoch " + std::to_string(e + 1) + "/" + std::to_string(epochs) + "  loss " + fmt("%.4f", loss) +
               "  train " + fmt("%.2f%%", 100.0 * train_acc) + "  held-out " +
               (test.size() ? fmt("%.2f%%", 100.0 * test_acc) : std::string("-")) + "  lr " + fmt("%.6f", lr_e));
  }
  model->end_training();

  // Final evaluation on the held-out split.
  rep.confusion.assign(k, std::vector<std::int64_t>(k, 0));
  rep.class_accuracy.assign(k, std::numeric_limits<double>::quiet_NaN());
  rep.test_accuracy = std::numeric_limits<double>::quiet_NaN();
  if (test.size() > 0) {
    const auto pred = argmax_rows(*model, test, item_size, k);
    std::int64_t ok = 0;
    for (size_t i = 0; i < pred.size(); ++i) {
      ++rep.confusion[test.labels[i]][pred[i]];
      ok += pred[i] == test.labels[i];
    }
    rep.test_accuracy = static_cast<double>(ok) / static_cast<double>(test.size());
    print_line("held-out accuracy " + fmt("%.2f%%", 100.0 * rep.test_accuracy) + " on " +
               std::to_string(test.size()) + " patches");
    for (int c = 0; c < k; ++c) {
      std::int64_t total = 0;
      std::string line = "  " + rep.classes[c] + ":";
      for (int p = 0; p < k; ++p) {
        total += rep.confusion[c][p];
        line += " " + std::to_string(rep.confusion[c][p]);
      }
      // Per-class accuracy is the diagonal count over the row total.
      if (total > 0) rep.class_accuracy[c] = static_cast<double>(rep.confusion[c][c]) / static_cast<double>(total);
      print_line(line + (total ? "  (" + fmt("%.2f%%", 100.0 * rep.class_accuracy[c]) + ")" : std::string()));
    }
  } else {
    print_line("no held-out patches: nothing to evaluate");
  }
  // The held network is replaced only after training completes, so an earlier throw keeps the old
  // one.
  net_ = model;
  if (a->has("weights") && !a->get("weights").is_none()) {
    rep.weights_path = a->get_str("weights");
    const std::string dir = std::filesystem::path(rep.weights_path).parent_path().string();
    // Creates the weights file's folder first when the path names one.
    if (!dir.empty()) make_dirs(dir);
    model->save(rep.weights_path);
    print_line("weights written to " + rep.weights_path);
  }
  return rep;
}

}  // namespace zorvex
