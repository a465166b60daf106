// The patch network on libtorch: a small convolutional network (blocks of
// 3x3 convolution, batch normalisation, ReLU and 2x2 max pooling, then one
// hidden fully connected layer), trained with AdamW, run on the CPU.
#include <torch/torch.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "classifier/torch/torch_runtime.h"
#include "core/errors.h"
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
    auto x = torch::from_blob(const_cast<float*>(input),
                              {n, spec_.input_shape[2], spec_.input_shape[0], spec_.input_shape[1]},
                              torch::kFloat32);
    auto p = torch::softmax(net_->forward(x), 1).contiguous();
    std::memcpy(probs, p.data_ptr<float>(), static_cast<size_t>(n) * spec_.num_classes * sizeof(float));
  }

  void begin_training(double learning_rate, double weight_decay) override {
    std::lock_guard<std::mutex> lock(mu_);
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
  mutable std::mutex mu_;
};

std::unique_ptr<PatchNet> make_torch_net(const PatchNetSpec& spec) { return std::make_unique<TorchPatchNet>(spec); }

int g_threads = 0;

}  // namespace

void torch_runtime_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_threads = available_cores();
    torch::set_num_threads(g_threads);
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
