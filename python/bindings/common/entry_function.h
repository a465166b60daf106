#pragma once
// A method whose argument binding the host sees as its own: a small callable
// type over the interpreter's C API. It binds the call's positional values
// and keywords to a fixed parameter list with the host's own TypeError texts
// (see bind_arguments), and on such a failure adds one traceback record of
// its own (function name, source name, line), as compiled host code does.
// Otherwise it calls its implementation with the bound values in order and
// hands back its result, or lets its error pass untouched.
//
// Seen from the host it is an ordinary method: looked up on an instance it
// is bound to it (the instance arrives first); looked up on the class it
// takes what the caller passes. It carries __name__, __qualname__,
// __module__, no __doc__ and a code object (__code__) with the parameter
// names as its arguments, the source name as file name and the line.
#include <string>

#include "common/toolkit.h"

namespace zorvex::py {

struct EntrySpec {
  Signature signature;       // name, parameter names, required count
  std::string qualname;      // "Class.method"
  std::string module;        // the defining module
  std::string trace_name;    // function name of the traceback record
  std::string source;        // source name of the record and of the code object
  int line = 1;              // line of both
};

// A new entry object calling `impl(*bound_values)`.
pyb::object make_entry(const EntrySpec& spec, pyb::object impl);

}  // namespace zorvex::py
