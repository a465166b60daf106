// zorvex.dataset.dataset: the registry through which the patch classifier
// creates its datasets by class name.
//
// Registered names (__all__): "GripCifar10", "SuctionCifar10", "GraspCifar10",
// then the vision datasets of the runtime layer (zorvex.platform.vision.datasets)
// in their own order. A name is only ever a key of the registry's table.
#include "common/toolkit.h"

namespace pyb = pybind11;

namespace {

[[noreturn]] void fail_assertion() {
  PyErr_SetNone(PyExc_AssertionError);
  throw pyb::error_already_set();
}

bool contains(const pyb::tuple& names, pyb::handle name) {
  const int r = PySequence_Contains(names.ptr(), name.ptr());
  if (r < 0) throw pyb::error_already_set();
  return r == 1;
}

// Binds Dataset(name, **kwargs) the way the host's own def would.
pyb::object take_name(const pyb::args& args, pyb::dict& kw, const char* fn) {
  if (args.size() > 1)
    zorvex::py::raise_type_error(std::string(fn) + "() takes 1 positional argument but " +
                                 std::to_string(args.size()) + " were given");
  if (args.size() == 1) {
    if (kw.contains("name"))
      zorvex::py::raise_type_error(std::string(fn) + "() got multiple values for argument 'name'");
    return args[0];
  }
  if (!kw.contains("name"))
    zorvex::py::raise_type_error(std::string(fn) + "() missing 1 required positional argument: 'name'");
  pyb::object name = kw["name"];
  PyDict_DelItemString(kw.ptr(), "name");
  return name;
}

}  // namespace

PYBIND11_MODULE(dataset, m) {
  zorvex::py::init_module(m);
  m.doc() = "Dataset registry of the patch classifier: Dataset(name, **kwargs) and get_mean_std(name).";

  pyb::object grip = pyb::module_::import("zorvex.dataset.tamsel").attr("GripCifar10");
  pyb::object suction = pyb::module_::import("zorvex.dataset.ruvenna").attr("SuctionCifar10");
  pyb::object grasp = pyb::module_::import("zorvex.dataset.gorlith").attr("GraspCifar10");
  m.attr("GripCifar10") = grip;
  m.attr("SuctionCifar10") = suction;
  m.attr("GraspCifar10") = grasp;

  pyb::dict table;
  table["GripCifar10"] = grip;
  table["SuctionCifar10"] = suction;
  table["GraspCifar10"] = grasp;
  pyb::object vision_datasets = pyb::module_::import("zorvex.platform.vision.datasets");
  const pyb::tuple vision_names = pyb::tuple(vision_datasets.attr("__all__"));
  pyb::list all;
  all.append("GripCifar10");
  all.append("SuctionCifar10");
  all.append("GraspCifar10");
  for (auto name : vision_names) {
    pyb::object cls = vision_datasets.attr(name);
    m.attr(name) = cls;
    table[name] = cls;
    all.append(name);
  }
  m.attr("vision") = pyb::module_::import("zorvex.platform.vision");
  const pyb::tuple names(all);
  m.attr("__all__") = names;

  // Mean and deviation of the vision datasets, one value per colour channel.
  const pyb::tuple vision_stats =
      pyb::make_tuple(pyb::make_tuple(0.4914, 0.4822, 0.4465), pyb::make_tuple(0.2023, 0.1994, 0.2010));

  m.def(
      "Dataset",
      [table, names, vision_names](pyb::args args, pyb::kwargs kwargs) -> pyb::object {
        pyb::dict kw;  // the call's own mapping: the caller's is never touched
        for (auto item : kwargs) kw[item.first] = item.second;
        pyb::object name = take_name(args, kw, "Dataset");
        if (!contains(names, name)) fail_assertion();
        if (contains(vision_names, name)) {
          if (!kw.contains("im_shape")) {
            PyErr_SetObject(PyExc_KeyError, pyb::str("im_shape").ptr());
            throw pyb::error_already_set();
          }
          PyDict_DelItemString(kw.ptr(), "im_shape");
        }
        pyb::object cls = table[name];
        return cls(**kw);
      },
      "Dataset(name, **kwargs): a new instance of the registered class `name` built with the settings "
      "(im_shape is dropped for the vision datasets).");

  m.def(
      "get_mean_std",
      [table, names, vision_names, vision_stats](pyb::object name) -> pyb::object {
        if (!contains(names, name)) fail_assertion();
        if (contains(vision_names, name)) return vision_stats;
        pyb::object cls = table[name];
        pyb::object mean = cls.attr("db_mean");
        pyb::object std = cls.attr("db_std");
        return pyb::make_tuple(mean, std);
      },
      pyb::arg("name"), "The per-channel (mean, deviation) of the dataset `name`.");
}
