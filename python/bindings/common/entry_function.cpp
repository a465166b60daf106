/*
 * Builds a callable host type with the interpreter's C API whose instances hold a copied
 * EntrySpec, the implementation callable and a code object compiled from a stub `def`. A call
 * first binds its positional tuple and keyword dict through bind_arguments. A binding failure is
 * raised with one extra traceback record made from trace_name, source and line. A successful
 * binding passes the bound values, as a fresh tuple, to `impl`. The descriptor slot makes
 * instances bind to an instance the way plain functions do, and the getters read the spec's
 * strings and the stored code object.
 */
#include "common/entry_function.h"

#include <Python.h>

#include <memory>

namespace zorvex::py {

namespace {

// PyObject_HEAD must come first so the pointer casts between PyObject* and EntryObject* hold.
// `spec` is owned and deleted in entry_dealloc, and `impl` and `code` are strong references.
struct EntryObject {
  PyObject_HEAD
  EntrySpec* spec;
  PyObject* impl;
  PyObject* code;
};

// A host error raised while binding is put back as it is, and any other C++ exception becomes
// TypeError with its text. Either way one traceback record is added before returning null.
PyObject* entry_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* e = reinterpret_cast<EntryObject*>(self);
  std::vector<pyb::object> bound;
  try {
    pyb::dict named = kwargs ? pyb::reinterpret_borrow<pyb::dict>(kwargs) : pyb::dict();
    bound = bind_arguments(e->spec->signature, pyb::reinterpret_borrow<pyb::tuple>(args), named);
  } catch (pyb::error_already_set& err) {
    err.restore();
    _PyTraceback_Add(e->spec->trace_name.c_str(), e->spec->source.c_str(), e->spec->line);
    return nullptr;
  } catch (const std::exception& err) {
    PyErr_SetString(PyExc_TypeError, err.what());
    _PyTraceback_Add(e->spec->trace_name.c_str(), e->spec->source.c_str(), e->spec->line);
    return nullptr;
  }
  // PyTuple_SET_ITEM steals a reference, so each bound object is released into the tuple. If the
  // tuple cannot be made, the vector's destructor still drops the bound values.
  PyObject* values = PyTuple_New(static_cast<Py_ssize_t>(bound.size()));
  if (!values) return nullptr;
  for (size_t i = 0; i < bound.size(); ++i)
    PyTuple_SET_ITEM(values, static_cast<Py_ssize_t>(i), bound[i].release().ptr());
  // An error from `impl` reaches the caller untouched: a null `out` is returned with the
  // interpreter's error still set.
  PyObject* out = PyObject_Call(e->impl, values, nullptr);
  Py_DECREF(values);
  return out;
}

// Looked up on the class (no instance, or None), the entry returns itself. On an instance it is
// wrapped by PyMethod_New, so that instance arrives as the first argument.
PyObject* entry_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

// A type from PyType_FromSpec is a heap type whose instances each hold a reference to it, so that
// reference is dropped after the memory is freed.
void entry_dealloc(PyObject* self) {
  auto* e = reinterpret_cast<EntryObject*>(self);
  delete e->spec;
  Py_XDECREF(e->impl);
  Py_XDECREF(e->code);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* get_name(PyObject* self, void*) { return text(reinterpret_cast<EntryObject*>(self)->spec->signature.name); }
PyObject* get_qualname(PyObject* self, void*) { return text(reinterpret_cast<EntryObject*>(self)->spec->qualname); }
PyObject* get_module(PyObject* self, void*) { return text(reinterpret_cast<EntryObject*>(self)->spec->module); }
PyObject* get_doc(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) {
  PyObject* c = reinterpret_cast<EntryObject*>(self)->code;
  Py_INCREF(c);
  return c;
}

PyObject* entry_repr(PyObject* self) {
  auto* e = reinterpret_cast<EntryObject*>(self);
  return PyUnicode_FromFormat("<function %s at %p>", e->spec->qualname.c_str(), self);
}

PyGetSetDef entry_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* entry_type() {
  // The type is created once, on the first call. If creation throws, the static stays
  // uninitialised and the next call tries again. Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter
  // call the entry with the instance as the first argument without making a bound method object
  // first.
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(entry_call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(entry_get)},
        {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
        {Py_tp_getset, entry_getset},
        {Py_tp_repr, reinterpret_cast<void*>(entry_repr)},
        {0, nullptr},
    };
    PyType_Spec spec{"zorvex.entry_function", sizeof(EntryObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw pyb::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

// A code object of a function with the given parameters, file name and first line.
pyb::object code_of(const EntrySpec& spec) {
  std::string src(static_cast<size_t>(spec.line > 1 ? spec.line - 1 : 0), '\n');
  src += "def " + spec.signature.name + "(";
  for (size_t i = 0; i < spec.signature.params.size(); ++i)
    src += (i ? ", " : "") + spec.signature.params[i];
  src += "):\n    pass\n";
  pyb::object builtins = pyb::module_::import("builtins");
  // The function's code object sits among the compiled module's constants, found by co_name. Its
  // co_qualname is then replaced with the spec's qualname.
  pyb::object module_code = builtins.attr("compile")(src, spec.source, "exec");
  for (auto c : module_code.attr("co_consts")) {
    if (pyb::hasattr(c, "co_name") && c.attr("co_name").cast<std::string>() == spec.signature.name)
      return pyb::reinterpret_borrow<pyb::object>(c).attr("replace")(pyb::arg("co_qualname") = spec.qualname);
  }
  throw std::runtime_error("no code object for " + spec.signature.name);
}

}  // namespace

// The code object is built before anything is allocated, so a compile failure leaves nothing to
// free. tp_alloc zero-fills the object, and the spec is copied so the entry does not depend on the
// caller's copy.
pyb::object make_entry(const EntrySpec& spec, pyb::object impl) {
  pyb::object code = code_of(spec);
  PyTypeObject* type = entry_type();
  auto* e = reinterpret_cast<EntryObject*>(type->tp_alloc(type, 0));
  if (!e) throw pyb::error_already_set();
  e->spec = new EntrySpec(spec);
  e->impl = impl.release().ptr();
  e->code = code.release().ptr();
  return pyb::reinterpret_steal<pyb::object>(reinterpret_cast<PyObject*>(e));
}

}  // namespace zorvex::py
