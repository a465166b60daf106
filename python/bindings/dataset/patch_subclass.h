#pragma once
// The grip and suction patch dataset classes: thin subclasses of GraspCifar10
// whose initialiser hands its nine settings, by keyword and in order, to the
// base's initialiser and does nothing else.
#include <string>

#include "common/toolkit.h"

namespace zorvex::py {

inline pyb::object add_patch_subclass(pyb::module_& m, const char* name) {
  pyb::object base = pyb::module_::import("zorvex.dataset.gorlith").attr("GraspCifar10");
  pyb::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = std::string(name) + "(root=None, train=True, transform=None, target_transform=None, "
                  "download=False, im_shape=(32, 32, 3), data=None, indexing=False, base_folder='cifar10')";
  pyb::object cls = pyb::module_::import("builtins").attr("type")(name, pyb::make_tuple(base), ns);
  static const char* const names[] = {"root",     "train",    "transform", "target_transform", "download",
                                      "im_shape", "data",     "indexing",  "base_folder"};
  const Signature sig{"__init__",
                      {"self", names[0], names[1], names[2], names[3], names[4], names[5], names[6], names[7], names[8]},
                      1};
  // The initialiser of the next class above this one in the object's own
  // class order (GraspCifar10 for a plain instance), looked up on every call.
  pyb::object super = pyb::module_::import("builtins").attr("super");
  cls.attr("__init__") = pyb::cpp_function(
      [sig, super, cls](pyb::object self, pyb::args args, pyb::kwargs kwargs) {
        auto v = bind_method(sig, self, args, kwargs);
        const pyb::object defaults[] = {pyb::none(),  pyb::bool_(true),  pyb::none(),
                                        pyb::none(),  pyb::bool_(false), pyb::make_tuple(32, 32, 3),
                                        pyb::none(),  pyb::bool_(false), pyb::str("cifar10")};
        pyb::dict kw;
        for (size_t i = 0; i < 9; ++i) kw[names[i]] = v[i + 1] ? v[i + 1] : defaults[i];
        super(cls, self).attr("__init__")(**kw);
      },
      pyb::name("__init__"), pyb::is_method(cls));
  m.attr(name) = cls;
  return cls;
}

}  // namespace zorvex::py
