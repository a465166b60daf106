// zorvex.dataset.tamsel: GripCifar10, the grip patch dataset.
#include "dataset/patch_subclass.h"

PYBIND11_MODULE(tamsel, m) {
  zorvex::py::init_module(m);
  m.doc() = "The grip patch dataset GripCifar10.";
  zorvex::py::add_patch_subclass(m, "GripCifar10");
}
