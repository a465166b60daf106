#pragma once
// The patch classifier's network on libtorch. This header stays free of torch:
// calling torch_runtime_init() (any number of times) installs the network
// factory that BasCifarClassfier uses and sets torch's thread count to the
// cores this process may run on.
namespace zorvex {
void torch_runtime_init();
// The thread count torch runs with.
int torch_threads();
}  // namespace zorvex
