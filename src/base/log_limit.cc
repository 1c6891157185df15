/*
 * Counts lines against a one-second window that starts with an arriving line, not on a clock
 * second.
 */
#include "base/log_limit.h"

#include <utility>

#include "base/log.h"

namespace orv {

LogLimit::Verdict LogLimit::Take(Clock::time_point now) {
  if (!windowStart_ || now - *windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    used_ = 0;
  }
  // With a budget of 2, the third line is dropped; the next window's first line reports 1.
  if (used_ >= perSecond_) {
    ++dropped_;
    return {};
  }
  ++used_;
  return {true, TakeDropped()};
}

uint64_t LogLimit::TakeDropped() { return std::exchange(dropped_, 0); }

std::string DroppedLinesText(uint64_t n) {
  return Sprintf("… %llu lines dropped", static_cast<unsigned long long>(n));
}

}  // namespace orv
