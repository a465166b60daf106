/*
 * Keeps one process-wide display hook behind a mutex and sends every show and key wait through it.
 * Each call copies the hook under the lock and then calls the copy unlocked, so a slow window or a
 * hook that installs another hook cannot deadlock. An empty show function turns display off.
 * Without a wait_key function, waits return -1.
 */
#include "core/display.h"

#include <mutex>
#include <opencv2/highgui.hpp>

#include "core/errors.h"

namespace zorvex {

namespace {
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
DisplayHook& hook() {
  static DisplayHook h;
  return h;
}
DisplayHook current() {
  std::lock_guard<std::mutex> lock(hook_mutex());
  return hook();
}
}  // namespace

void set_display_hook(DisplayHook h) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook() = std::move(h);
}

void set_display_enabled(bool on) {
  if (!on) {
    set_display_hook({});
    return;
  }
  set_display_hook({[](const std::string& t, const cv::Mat& im) { cv::imshow(t, im); },
                    [](int d) { return cv::waitKey(d); }});
}

bool display_enabled() { return static_cast<bool>(current().show); }

void display_show(const std::string& title, const cv::Mat& image) {
  const DisplayHook h = current();
  if (h.show && !image.empty()) h.show(title, image);
}

int display_wait_key(int delay_ms) {
  const DisplayHook h = current();
  return h.wait_key ? h.wait_key(delay_ms) : -1;
}

int display_wait_key_or_exit(int delay_ms) {
  const int key = display_wait_key(delay_ms);
  if (key == 27) throw SystemExit(0);
  return key;
}

}  // namespace zorvex
