#pragma once
// Error types of the core that the Python layer maps onto the host's own
// exceptions. Anything else thrown by the core is a std:: exception:
// std::invalid_argument surfaces as ValueError, std::out_of_range as IndexError.
#include <stdexcept>
#include <string>

namespace zorvex {

// A key missing from a mapping parameter set (KeyError on the host).
struct KeyError : std::runtime_error {
  explicit KeyError(const std::string& key) : std::runtime_error(key), key(key) {}
  std::string key;
};

// A name missing from an attribute parameter set (AttributeError on the host).
struct AttributeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A Python-style TypeError (argument binding and type checks).
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The Esc key of an interactive view: ends the host's run (SystemExit), never
// the whole process behind the host's back.
struct SystemExit : std::runtime_error {
  explicit SystemExit(int code = 0) : std::runtime_error("exit"), code(code) {}
  int code;
};

}  // namespace zorvex

namespace zorvex {
// An operating-system failure the host should see as OSError (a folder that
// cannot be created, say).
struct OSError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace zorvex
