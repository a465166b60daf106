#pragma once
// Copies and pickles of the pose types and candidate sets (copy.copy,
// copy.deepcopy, every pickle protocol), one way for all of them.
//
// The state of an object is what the host sees of it: the value of each named
// attribute, read through the class's own getters, so a set's state holds its
// very pose list (with the very pose objects) and a pose's state holds the
// arrays the host handed in. copy.deepcopy and pickle then copy those objects
// with their own memo, which keeps sharing within one copy: a pose appearing
// twice in a list is one copy appearing twice, and a set copied together
// with one of its poses still holds that pose. An attribute the object does
// not have (a score never set, a crop never measured) is left out and stays
// missing in the copy.
//
// A new object is made blank (nothing derived) and each attribute is given
// back, in the order named, through the class's own setters. Attributes a
// host subclass keeps in its instance dictionary travel along.
//
// Pickle protocols 0 and 1 take the form protocol 2 gives (a blank object of
// the very class, then its state): their default form rebuilds the object
// from a copy of its nearest built-in base, which an extension type does not
// have.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvex::py {

namespace pyb = pybind11;

// Per-type additions to the plain attribute state: `save` may add or drop
// entries of the state just read, `load` finishes the new object once every
// attribute in the state has been set.
template <class T>
struct CopyHooks {
  void (*save)(T&, pyb::dict&) = nullptr;
  void (*load)(T&, const pyb::dict&) = nullptr;
};

template <class T, class... Options>
void def_copies(pyb::class_<T, Options...>& cls, std::vector<std::string> fields, CopyHooks<T> hooks = {}) {
  auto get = [fields, hooks](pyb::object self) {
    pyb::dict state;
    for (const std::string& name : fields) {
      try {
        state[name.c_str()] = self.attr(name.c_str());
      } catch (pyb::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
      }
    }
    if (hooks.save) hooks.save(self.cast<T&>(), state);
    // A copy of the instance dictionary: a shallow copy must not share it.
    pyb::dict own;
    if (PyObject_HasAttrString(self.ptr(), "__dict__"))
      own = pyb::reinterpret_steal<pyb::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
    return pyb::make_tuple(state, own);
  };
  auto set = [fields, hooks](pyb::tuple t) {
    if (t.size() != 2) throw std::invalid_argument("unreadable pose state");
    const pyb::dict state = t[0].cast<pyb::dict>();
    auto blank = std::make_shared<T>();
    {
      // The class's own setters, through a short-lived host view of the new
      // object (the object proper is handed to the instance being made).
      pyb::object view = pyb::cast(blank);
      for (const std::string& name : fields)
        if (state.contains(name)) pyb::setattr(view, name.c_str(), state[name.c_str()]);
    }
    if (hooks.load) hooks.load(*blank, state);
    return std::make_pair(blank, t[1].cast<pyb::dict>());
  };
  cls.def(pyb::pickle(get, set));
  cls.def(
      "__reduce_ex__",
      [](pyb::object self, int protocol) {
        pyb::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        return object_type.attr("__reduce_ex__")(self, protocol < 2 ? 2 : protocol);
      },
      pyb::arg("protocol"));
}

}  // namespace zorvex::py
