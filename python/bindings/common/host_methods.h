#pragma once
// Telling a host's replacement of a detector method from the module's own.
//
// Where one method of a detector calls another of the same object, the road
// stays in C++ while the object still has the module's own method, and calls
// through the object when a host replaced it: in a subclass, or by assigning
// to the object itself. Each module keeps one OwnMethods for its classes
// (own_methods()) and installs its methods through it.
//
//   cls.attr("find_grip_loc") = py::own_methods().method("find_grip_loc", pyb::cpp_function(&find_grip_loc));
//   ...
//   if (pyb::object loc = py::own_methods().override_of(self, "find_grip_loc")) loc(mask, ...);
#include <pybind11/pybind11.h>

#include <initializer_list>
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
  // Records the methods `names` of class `cls` (of this or another module) as its own.
  void record_class(pyb::handle cls, std::initializer_list<const char*> names);

  // self.<name> bound to self when it is a host's replacement; a null object
  // when it is the module's own (then take the C++ path).
  pyb::object override_of(pyb::handle self, const char* name) const;
  bool overridden(pyb::handle self, const char* name) const { return static_cast<bool>(override_of(self, name)); }

 private:
  std::map<std::string, PyObject*> own_;  // held for the life of the process, like the classes
};

namespace {
// The registry of the module whose source includes this header: each
// extension module is one source, so each gets its own (never freed, so it
// outlives the interpreter's teardown).
inline OwnMethods& own_methods() {
  static OwnMethods* m = new OwnMethods();
  return *m;
}
}  // namespace

}  // namespace zorvex::py
