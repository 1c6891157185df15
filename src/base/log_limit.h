// A budget of log lines per second for one noisy source (a child's stderr):
// within each second the first `per_second` lines are logged, the rest only
// counted, and the count is reported once before the next line logged.
//
// Not thread-safe: one owner (the thread that reads the source) uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orv {

class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogLimit(int per_second = 100) : perSecond_(per_second) {}

  struct Verdict {
    bool log = false;      // log this line
    uint64_t dropped = 0;  // first log one line saying that many were dropped
  };
  // For one line arriving at `now`.
  Verdict Take(Clock::time_point now);
  // The lines dropped and not yet reported (at the source's end); resets it.
  uint64_t TakeDropped();

 private:
  const int perSecond_;
  std::optional<Clock::time_point> windowStart_;
  int used_ = 0;
  uint64_t dropped_ = 0;
};

// "… 12 lines dropped"
std::string DroppedLinesText(uint64_t n);

}  // namespace orv
