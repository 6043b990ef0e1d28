/*
 * Brackets real sleeps with monotonic clock readings.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Clock, MonotonicCounterInNanoseconds) {
  EXPECT_EQ(MonotonicFrequency(), 1'000'000'000);
  const std::int64_t first = MonotonicNanoseconds();
  EXPECT_GT(first, 0);
  SleepMilliseconds(20);
  const std::int64_t second = MonotonicNanoseconds();
  // 20 ms is 20,000,000 ns; no upper bound, since a sleep may overrun.
  EXPECT_GE(second - first, 20'000'000);
  SleepMilliseconds(0);
  SleepMilliseconds(-5);
  // Equality passes because neither call has to wait.
  EXPECT_GE(MonotonicNanoseconds(), second);
}

}  // namespace
}  // namespace platform
