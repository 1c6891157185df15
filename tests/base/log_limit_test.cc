#include "base/log_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;

// Lines at given offsets (ms) against a budget of 3 a second: which are
// logged, and the dropped count announced before each logged one.
TEST(LogLimitTest, BudgetPerSecondThenOneCount) {
  struct Case {
    const char* label;
    std::vector<int> at;
    std::vector<int> logged;   // 1: logged, 0: dropped
    std::vector<int> dropped;  // announced with each line
    uint64_t left;             // still to report at the end
  } cases[] = {
      {"under the budget", {0, 10, 20}, {1, 1, 1}, {0, 0, 0}, 0},
      {"burst, then quiet", {0, 1, 2, 3, 4}, {1, 1, 1, 0, 0}, {0, 0, 0, 0, 0}, 2},
      {"count reported with the next second's first line",
       {0, 1, 2, 3, 4, 1000, 1001},
       {1, 1, 1, 0, 0, 1, 1},
       {0, 0, 0, 0, 0, 2, 0},
       0},
      {"a new second starts at the first line after it",
       {0, 1, 2, 3, 999, 1500, 1999},
       {1, 1, 1, 0, 0, 1, 1},
       {0, 0, 0, 0, 0, 2, 0},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogLimit limit(3);
    const auto t0 = LogLimit::Clock::now();
    for (size_t i = 0; i < c.at.size(); ++i) {
      auto v = limit.Take(t0 + std::chrono::milliseconds(c.at[i]));
      EXPECT_EQ(v.log, c.logged[i] == 1) << "line " << i;
      EXPECT_EQ(v.dropped, static_cast<uint64_t>(c.dropped[i])) << "line " << i;
    }
    EXPECT_EQ(limit.TakeDropped(), c.left);
    EXPECT_EQ(limit.TakeDropped(), 0u);
  }
  EXPECT_EQ(DroppedLinesText(12), "… 12 lines dropped");
}

}  // namespace
}  // namespace orv
