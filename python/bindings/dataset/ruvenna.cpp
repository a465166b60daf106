// zorvex.dataset.ruvenna: SuctionCifar10, the suction patch dataset.
#include "dataset/patch_subclass.h"

PYBIND11_MODULE(ruvenna, m) {
  zorvex::py::init_module(m);
  m.doc() = "The suction patch dataset SuctionCifar10.";
  zorvex::py::add_patch_subclass(m, "SuctionCifar10");
}
