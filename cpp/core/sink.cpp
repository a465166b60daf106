/*
 * Keeps one replaceable text sink behind a mutex; writes fall back to standard output when no sink
 * is set.
 */
#include "core/sink.h"

#include <iostream>
#include <mutex>

namespace zorvex {

namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
SinkFn& sink_fn() {
  static SinkFn fn;
  return fn;
}
}  // namespace

void set_sink(SinkFn fn) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink_fn() = std::move(fn);
}

void write_out(const std::string& text) {
  // Copying under the lock and calling outside it lets a sink call set_sink without deadlocking.
  SinkFn fn;
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    fn = sink_fn();
  }
  if (fn) {
    fn(text);
  } else {
    std::cout << text << std::flush;
  }
}

void print_line(const std::string& text) { write_out(text + "\n"); }

}  // namespace zorvex
