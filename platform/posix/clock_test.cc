/*
 * Checks LocalTime against localtime_r for the same second. A reading counts only if time() gives
 * the same value before and after it; otherwise the test tries again, three times at most, and
 * then fails.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

namespace platform {
namespace {

TEST(Clock, LocalTimeMatchesTheCLibrary) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t before = time(nullptr);
    const CalendarTime now = LocalTime();
    if (time(nullptr) != before) continue;
    tm expected{};
    ASSERT_NE(localtime_r(&before, &expected), nullptr);
    EXPECT_EQ(now.year, expected.tm_year + 1900);
    EXPECT_EQ(now.month, expected.tm_mon + 1);
    EXPECT_EQ(now.day, expected.tm_mday);
    EXPECT_EQ(now.hour, expected.tm_hour);
    EXPECT_EQ(now.minute, expected.tm_min);
    EXPECT_EQ(now.second, expected.tm_sec);
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

}  // namespace
}  // namespace platform
