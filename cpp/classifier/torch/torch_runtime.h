#pragma once
// The patch classifier's network on libtorch. This header stays free of torch:
// calling torch_runtime_init() (any number of times) installs the network
// factory that BasCifarClassfier uses and sets torch's thread count to the
// cores this process may run on.
#include <cstdint>

namespace zorvex {
class PatchNet;
void torch_runtime_init();
// The network's own forward pass over all n patches at once, without the
// folded, chunked inference form predict() runs; false for a network that is
// not ours. For checking the two against each other.
bool predict_reference(PatchNet& net, const float* input, std::int64_t n, float* probs);
// The thread count torch runs with.
int torch_threads();
}  // namespace zorvex
