#pragma once
// Telling a host's replacement of a detector method from the module's own.
//
// Where one method of a detector calls another of the same object, the road
// stays in C++ while the object still has the module's own method, and calls
// through the object when a host replaced it: in a subclass, or by assigning
// to the object itself. Each module keeps one OwnMethods for its classes and
// installs its methods through it.
//
//   py::OwnMethods& own = ...;  // one per module, never freed
//   cls.attr("find_grip_loc") = own.method("find_grip_loc", pyb::cpp_function(&find_grip_loc));
//   ...
//   if (pyb::object loc = own.override_of(self, "find_grip_loc")) loc(mask, ...);
#include <pybind11/pybind11.h>

#include <map>
#include <string>

namespace zorvex::py {

namespace pyb = pybind11;

class OwnMethods {
 public:
  // `fn` as an instance method named `name` (bound when looked up on an
  // instance, taking self explicitly on the class), recorded as the module's own.
  pyb::object method(const char* name, pyb::cpp_function fn);
  // Records an already made method object (any descriptor) as the module's own `name`.
  void record(const char* name, pyb::handle method_object);

  // self.<name> bound to self when it is a host's replacement; a null object
  // when it is the module's own (then take the C++ path).
  pyb::object override_of(pyb::handle self, const char* name) const;
  bool overridden(pyb::handle self, const char* name) const { return static_cast<bool>(override_of(self, name)); }

 private:
  std::map<std::string, PyObject*> own_;  // held for the life of the process, like the classes
};

}  // namespace zorvex::py
