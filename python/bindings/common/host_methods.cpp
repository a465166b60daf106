#include "common/host_methods.h"

#include "common/toolkit.h"

namespace zorvex::py {

namespace {

// The function under a bound method or an instance-method wrapper.
PyObject* underlying(PyObject* f) {
  if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
  if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
  return f;
}

}  // namespace

pyb::object OwnMethods::method(const char* name, pyb::cpp_function fn) {
  pyb::object m = instance_method(std::move(fn));
  record(name, m);
  return m;
}

void OwnMethods::record(const char* name, pyb::handle method_object) {
  PyObject* f = underlying(method_object.ptr());
  Py_INCREF(f);  // never released: the classes holding it outlive every call
  own_[name] = f;
}

void OwnMethods::record_class(pyb::handle cls, std::initializer_list<const char*> names) {
  for (const char* name : names) record(name, cls.attr(name));
}

pyb::object OwnMethods::override_of(pyb::handle self, const char* name) const {
  pyb::object m = pyb::getattr(self, name);
  const auto it = own_.find(name);
  if (it != own_.end() && underlying(m.ptr()) == it->second) return pyb::object();
  return m;
}

}  // namespace zorvex::py
