#pragma once
// The one text sink. Every progress, timing and rejection line of the library
// goes through write_out(); the Python layer points it at the host's
// sys.stdout so redirection sees the lines in order. Worker threads never print.
#include <functional>
#include <string>

namespace zorvex {

using SinkFn = std::function<void(const std::string&)>;

// Writes text as it is (no newline added).
void write_out(const std::string& text);
// Writes one line: text followed by "\n" (what the host's print does).
void print_line(const std::string& text);
// Replaces the sink; an empty function restores standard output.
void set_sink(SinkFn fn);

}  // namespace zorvex
