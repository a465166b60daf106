/*
 * Records named stages as the seconds elapsed between pins on a steady clock. Each pin resets
 * last_, so the next stage starts at that moment; the total and the summary string are computed
 * from the stored list in pin order.
 */
#include "platform/velcor/timer.h"

#include "core/pyformat.h"

namespace zorvex::velcor {

Timer::Timer() : last_(Clock::now()) {}

double Timer::pin_time(const std::string& label) {
  const auto now = Clock::now();
  const double s = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  stages_.emplace_back(label, s);
  return s;
}

// last_ still moves to now, so the next pin_time measures only what follows and does not count
// again the span given here.
void Timer::pin_seconds(const std::string& label, double seconds) {
  last_ = Clock::now();
  stages_.emplace_back(label, seconds);
}

double Timer::total() const {
  double t = 0;
  for (const auto& st : stages_) t += st.second;
  return t;
}

std::string Timer::pin_times_str() const {
  if (stages_.empty()) return "Timer: no stages";
  std::string out = "Timer: ";
  for (size_t i = 0; i < stages_.size(); ++i) {
    if (i) out += ", ";
    out += stages_[i].first + " " + format_fixed(stages_[i].second, 3) + "s";
  }
  out += " | total " + format_fixed(total(), 3) + "s";
  return out;
}

}  // namespace zorvex::velcor
