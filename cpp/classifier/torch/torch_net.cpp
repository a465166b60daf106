// The patch network on libtorch: a small convolutional network (blocks of
// 3x3 convolution, batch normalisation, ReLU and 2x2 max pooling, then one
// hidden fully connected layer), trained with AdamW, run on the CPU.
#include <ATen/Config.h>
#include <ATen/Parallel.h>
#include <omp.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <torch/torch.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "classifier/torch/torch_runtime.h"
#include "core/errors.h"
#include "core/pool.h"
#include "classifier/patch_classifier.h"

namespace zorvex {

namespace {

struct NetImpl : torch::nn::Module {
  explicit NetImpl(const PatchNetSpec& spec) {
    int in = spec.input_shape[2];
    int rows = spec.input_shape[0], cols = spec.input_shape[1];
    for (size_t i = 0; i < spec.conv_channels.size(); ++i) {
      const int out = spec.conv_channels[i];
      torch::nn::Sequential block(
          torch::nn::Conv2d(torch::nn::Conv2dOptions(in, out, 3).padding(1).bias(false)),
          torch::nn::BatchNorm2d(out), torch::nn::ReLU(), torch::nn::MaxPool2d(torch::nn::MaxPool2dOptions(2)));
      blocks.push_back(register_module("block" + std::to_string(i), block));
      in = out;
      rows /= 2;
      cols /= 2;
    }
    fc1 = register_module("fc1", torch::nn::Linear(in * rows * cols, spec.hidden));
    drop = register_module("drop", torch::nn::Dropout(0.2));
    fc2 = register_module("fc2", torch::nn::Linear(spec.hidden, spec.num_classes));
  }

  torch::Tensor forward(torch::Tensor x) {
    for (auto& b : blocks) x = b->forward(x);
    x = torch::relu(fc1->forward(x.flatten(1)));
    return fc2->forward(drop->forward(x));
  }

  std::vector<torch::nn::Sequential> blocks;
  torch::nn::Linear fc1{nullptr}, fc2{nullptr};
  torch::nn::Dropout drop{nullptr};
};
TORCH_MODULE(Net);

constexpr char kMagic[8] = {'Z', 'V', 'X', 'W', 'G', 'T', 'S', '1'};

// Every floating-point tensor of the module (parameters, then buffers), by name.
std::vector<std::pair<std::string, torch::Tensor>> state_of(const torch::nn::Module& m) {
  std::vector<std::pair<std::string, torch::Tensor>> out;
  for (const auto& p : m.named_parameters()) out.emplace_back(p.key(), p.value());
  for (const auto& b : m.named_buffers())
    if (b.value().is_floating_point()) out.emplace_back(b.key(), b.value());
  return out;
}

template <class T>
void put(std::ostream& o, T v) {
  o.write(reinterpret_cast<const char*>(&v), sizeof(T));
}
template <class T>
T take(std::istream& in, const std::string& path) {
  T v{};
  if (!in.read(reinterpret_cast<char*>(&v), sizeof(T))) throw OSError("weights file " + path + " is cut short");
  return v;
}

std::string shape_text(at::IntArrayRef s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

// The network as inference runs it: each batch normalisation folded into the
// convolution before it (scale into the weights, shift into a bias), and, where
// libtorch has oneDNN, the weights reordered once into oneDNN's blocked layout
// so a call only reorders its input. Made from the module's current weights;
// thrown away whenever they change.
struct InferenceNet {
  bool onednn = false;
  std::vector<torch::Tensor> conv_w, conv_b;
  torch::Tensor fc1_w, fc1_b, fc2_w, fc2_b;
};

InferenceNet make_inference_net(Net& net) {
  InferenceNet inf;
  inf.onednn = at::hasMKLDNN();
  torch::NoGradGuard nograd;
  for (auto& block : net->blocks) {
    auto conv = std::dynamic_pointer_cast<torch::nn::Conv2dImpl>(block->ptr(0));
    auto bn = std::dynamic_pointer_cast<torch::nn::BatchNorm2dImpl>(block->ptr(1));
    const auto scale = bn->weight / torch::sqrt(bn->running_var + bn->options.eps());
    auto w = (conv->weight * scale.view({-1, 1, 1, 1})).contiguous();
    auto b = (bn->bias - bn->running_mean * scale).contiguous();
    if (inf.onednn) w = at::mkldnn_reorder_conv2d_weight(w.to_mkldnn(), {1, 1}, {1, 1}, {1, 1}, 1);
    inf.conv_w.push_back(w);
    inf.conv_b.push_back(b);
  }
  inf.fc1_w = net->fc1->weight.detach().contiguous();
  if (inf.onednn) inf.fc1_w = inf.fc1_w.to_mkldnn();
  inf.fc1_b = net->fc1->bias.detach().contiguous();
  inf.fc2_w = net->fc2->weight.detach().contiguous();
  inf.fc2_b = net->fc2->bias.detach().contiguous();
  return inf;
}

// Class probabilities of one chunk of patches (N x C x H x W floats).
//
// Each layer gives a fresh tensor (torch's oneDNN operators cannot write into
// a kept buffer), so a chunk keeps its memory small: ReLU runs in place on the
// convolution's output and each block lets go of its input once the
// convolution has read it. A chunk then needs about one and a half times its
// first convolution's output, and malloc keeps that much free at the top of
// its heap for the next chunk (it hands memory back only past twice the
// largest block it has mapped). With a copy for every ReLU a chunk needed
// more than that, so every chunk's memory went back to the system and was
// faulted in again by the next.
torch::Tensor infer(const InferenceNet& inf, torch::Tensor x) {
  torch::Tensor h;
  if (inf.onednn) {
    auto m = x.to_mkldnn();
    for (size_t i = 0; i < inf.conv_w.size(); ++i) {
      auto y = at::mkldnn_convolution(m, inf.conv_w[i], inf.conv_b[i], {1, 1}, {1, 1}, {1, 1}, 1);
      m.reset();
      m = at::max_pool2d(y.relu_(), {2, 2});
    }
    h = at::mkldnn_linear(m.to_dense().flatten(1).to_mkldnn(), inf.fc1_w, inf.fc1_b).relu_().to_dense();
  } else {
    for (size_t i = 0; i < inf.conv_w.size(); ++i) {
      auto y = torch::conv2d(x, inf.conv_w[i], inf.conv_b[i], 1, 1);
      x.reset();
      x = torch::max_pool2d(y.relu_(), 2);
    }
    h = torch::linear(x.flatten(1), inf.fc1_w, inf.fc1_b).relu_();
  }
  return torch::softmax(torch::linear(h, inf.fc2_w, inf.fc2_b), 1).contiguous();
}

// Patches per network pass: small enough that every layer's temporaries stay
// in cache.
constexpr std::int64_t kChunk = 64;

int g_threads = 0;

// Inference runs its chunks side by side on the task scheduler, each chunk on
// one thread. Parallel regions inside each layer would make every layer wait
// for its slowest thread, which on a busy machine (other processes, the
// worker pool) costs a scheduler time slice per layer; whole chunks per thread
// need no such waits. Called on the thread that runs a chunk.
void one_thread_per_chunk() {
  (void)at::get_num_threads();  // torch's own per-thread set-up first
  if (omp_get_max_threads() != 1) omp_set_num_threads(1);
}

class TorchPatchNet : public PatchNet {
 public:
  explicit TorchPatchNet(const PatchNetSpec& spec) : spec_(spec) {
    torch::manual_seed(spec.seed);
    net_ = Net(spec);
    net_->eval();
  }

  void predict(const float* input, std::int64_t n, float* probs) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (n == 0) return;
    c10::InferenceMode guard;
    if (!inference_) inference_ = std::make_unique<InferenceNet>(make_inference_net(net_));
    const std::int64_t c = spec_.input_shape[2], h = spec_.input_shape[0], w = spec_.input_shape[1];
    const std::int64_t k = spec_.num_classes;
    const std::int64_t threads = std::max(1, g_threads);
    // Chunks of up to kChunk patches, at least one per thread when there are enough.
    const std::int64_t chunk = std::clamp<std::int64_t>((n + threads - 1) / threads, 8, kChunk);
    const std::int64_t chunks = (n + chunk - 1) / chunk;
    auto run = [&](std::int64_t i) {
      one_thread_per_chunk();
      c10::InferenceMode chunk_guard;
      const std::int64_t start = i * chunk, m = std::min(chunk, n - start);
      auto x = torch::from_blob(const_cast<float*>(input) + start * c * h * w, {m, c, h, w}, torch::kFloat32);
      auto p = infer(*inference_, x);
      std::memcpy(probs + start * k, p.data_ptr<float>(), static_cast<size_t>(m * k) * sizeof(float));
    };
    if (chunks == 1) {
      run(0);
    } else {
      arena().execute([&] { tbb::parallel_for(std::int64_t(0), chunks, run); });
    }
  }

  // The module's own forward pass, unfolded and unchunked: the reference the
  // inference form is checked against.
  void predict_reference(const float* input, std::int64_t n, float* probs) {
    std::lock_guard<std::mutex> lock(mu_);
    if (n == 0) return;
    c10::InferenceMode guard;
    auto x = torch::from_blob(const_cast<float*>(input),
                              {n, spec_.input_shape[2], spec_.input_shape[0], spec_.input_shape[1]},
                              torch::kFloat32);
    auto p = torch::softmax(net_->forward(x), 1).contiguous();
    std::memcpy(probs, p.data_ptr<float>(), static_cast<size_t>(n) * spec_.num_classes * sizeof(float));
  }

  void begin_training(double learning_rate, double weight_decay) override {
    std::lock_guard<std::mutex> lock(mu_);
    inference_.reset();
    // Training runs on the calling thread, with torch's own threads per layer.
    (void)at::get_num_threads();
    omp_set_num_threads(std::max(1, g_threads));
    opt_ = std::make_unique<torch::optim::AdamW>(
        net_->parameters(), torch::optim::AdamWOptions(learning_rate).weight_decay(weight_decay));
  }

  void set_learning_rate(double learning_rate) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!opt_) throw std::logic_error("set_learning_rate before begin_training");
    for (auto& g : opt_->param_groups()) static_cast<torch::optim::AdamWOptions&>(g.options()).lr(learning_rate);
  }

  double train_step(const float* input, const std::int64_t* labels, std::int64_t n, std::int64_t* correct) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!opt_) throw std::logic_error("train_step before begin_training");
    inference_.reset();
    net_->train();
    auto x = torch::from_blob(const_cast<float*>(input),
                              {n, spec_.input_shape[2], spec_.input_shape[0], spec_.input_shape[1]},
                              torch::kFloat32);
    auto y = torch::from_blob(const_cast<std::int64_t*>(labels), {n}, torch::kInt64);
    opt_->zero_grad();
    auto logits = net_->forward(x);
    auto loss = torch::nn::functional::cross_entropy(logits, y);
    loss.backward();
    opt_->step();
    net_->eval();
    if (correct) *correct = logits.argmax(1).eq(y).sum().item<std::int64_t>();
    return loss.item<double>();
  }

  void end_training() override {
    std::lock_guard<std::mutex> lock(mu_);
    inference_.reset();
    omp_set_num_threads(1);
    opt_.reset();
    net_->eval();
  }

  void save(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::ofstream o(path, std::ios::binary);
    if (!o) throw OSError("cannot write weights file " + path);
    const auto state = state_of(*net_);
    o.write(kMagic, sizeof(kMagic));
    put<std::uint32_t>(o, static_cast<std::uint32_t>(state.size()));
    for (const auto& [name, t] : state) {
      put<std::uint32_t>(o, static_cast<std::uint32_t>(name.size()));
      o.write(name.data(), static_cast<std::streamsize>(name.size()));
      put<std::uint32_t>(o, static_cast<std::uint32_t>(t.dim()));
      for (auto d : t.sizes()) put<std::int64_t>(o, d);
      auto c = t.detach().to(torch::kFloat32).contiguous();
      o.write(reinterpret_cast<const char*>(c.data_ptr<float>()),
              static_cast<std::streamsize>(c.numel() * sizeof(float)));
    }
    if (!o) throw OSError("cannot write weights file " + path);
  }

  void load(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError("cannot read weights file " + path);
    char magic[sizeof(kMagic)];
    if (!in.read(magic, sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(kMagic)) != 0)
      throw std::invalid_argument(path + " is not a weights file of this library");
    const auto count = take<std::uint32_t>(in, path);
    auto state = state_of(*net_);
    if (count != state.size())
      throw std::invalid_argument("weights file " + path + " holds " + std::to_string(count) +
                                  " tensors, the network has " + std::to_string(state.size()) +
                                  " (a different net_channels or classes?)");
    inference_.reset();
    torch::NoGradGuard nograd;
    for (auto& [name, t] : state) {
      const auto len = take<std::uint32_t>(in, path);
      if (len > 4096) throw std::invalid_argument("weights file " + path + " is damaged");
      std::string stored(len, '\0');
      if (!in.read(stored.data(), len)) throw OSError("weights file " + path + " is cut short");
      const auto dims = take<std::uint32_t>(in, path);
      if (dims > 8) throw std::invalid_argument("weights file " + path + " is damaged");
      std::vector<std::int64_t> shape(dims);
      for (auto& d : shape) d = take<std::int64_t>(in, path);
      if (stored != name || at::IntArrayRef(shape) != t.sizes())
        throw std::invalid_argument("weights file " + path + " does not fit the network: " + stored + " " +
                                    shape_text(shape) + " in the file, " + name + " " + shape_text(t.sizes()) +
                                    " in the network");
      auto buf = torch::empty(t.sizes(), torch::kFloat32);
      if (!in.read(reinterpret_cast<char*>(buf.data_ptr<float>()),
                   static_cast<std::streamsize>(buf.numel() * sizeof(float))))
        throw OSError("weights file " + path + " is cut short");
      t.copy_(buf);
    }
    net_->eval();
  }

  std::int64_t parameter_count() const override {
    std::int64_t n = 0;
    for (const auto& p : net_->parameters()) n += p.numel();
    return n;
  }

 private:
  PatchNetSpec spec_;
  Net net_{nullptr};
  std::unique_ptr<torch::optim::AdamW> opt_;
  tbb::task_arena& arena() {
    if (!arena_) arena_ = std::make_unique<tbb::task_arena>(std::max(1, g_threads));
    return *arena_;
  }

  std::unique_ptr<InferenceNet> inference_;
  std::unique_ptr<tbb::task_arena> arena_;
  mutable std::mutex mu_;
};

std::unique_ptr<PatchNet> make_torch_net(const PatchNetSpec& spec) { return std::make_unique<TorchPatchNet>(spec); }

}  // namespace

bool predict_reference(PatchNet& net, const float* input, std::int64_t n, float* probs) {
  auto* t = dynamic_cast<TorchPatchNet*>(&net);
  if (!t) return false;
  t->predict_reference(input, n, probs);
  return true;
}

void torch_runtime_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The cores this process may run on, or fewer when ZORVEX_CPU_COUNT says so.
    g_threads = std::min(available_cores(), pool::cpu_count());
    // Torch's own threads serve training only (see one_thread_per_chunk).
    torch::set_num_threads(1);
    set_patch_net_factory(&make_torch_net);
  });
}

int torch_threads() { return g_threads; }

namespace {
// Loading the library is enough to make the classifier usable.
struct Install {
  Install() { torch_runtime_init(); }
} install;
}  // namespace

}  // namespace zorvex
