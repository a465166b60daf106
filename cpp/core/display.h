#pragma once
// Debug windows and key waits go through one hook, off by default so the
// library runs headless. A host (or a test) turns it on or installs its own
// functions. wait_key returns -1 when no window system is used.
#include <functional>
#include <opencv2/core.hpp>
#include <string>

namespace zorvex {

struct DisplayHook {
  std::function<void(const std::string&, const cv::Mat&)> show;
  std::function<int(int)> wait_key;
};

// Installs a hook; an empty hook turns displays off.
void set_display_hook(DisplayHook hook);
// Uses OpenCV's own windows (on) or nothing (off).
void set_display_enabled(bool on);
bool display_enabled();

void display_show(const std::string& title, const cv::Mat& image);
int display_wait_key(int delay_ms = 0);
// Waits for a key; Esc (27) ends the host's run by throwing SystemExit.
int display_wait_key_or_exit(int delay_ms = 0);

}  // namespace zorvex
