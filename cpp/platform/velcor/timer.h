#pragma once
// Stage timer: pin_time(label) closes a stage (the time since the previous
// pin, or since the timer was made) under `label`; pin_times_str() lists the
// stages in pin order as
//   "Timer: <label> <seconds>s, <label> <seconds>s, ... | total <seconds>s"
// with three decimals ("Timer: no stages" before the first pin).
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zorvex::velcor {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  Timer();
  // Returns the seconds of the stage just closed.
  double pin_time(const std::string& label);
  // Closes a stage of `seconds` measured elsewhere (a stage run in pieces
  // between others); the next stage starts now.
  void pin_seconds(const std::string& label, double seconds);
  std::string pin_times_str() const;
  const std::vector<std::pair<std::string, double>>& stages() const { return stages_; }
  double total() const;

 private:
  Clock::time_point last_;
  std::vector<std::pair<std::string, double>> stages_;
};

}  // namespace zorvex::velcor
