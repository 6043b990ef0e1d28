/*
 * Compares the clock functions with direct Windows calls. Each test takes a system reading before
 * and after the call under test, so the result has to lie between the two however long the thread
 * was held up.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace platform {
namespace {

TEST(Clock, CounterAgreesWithTheSystemsOwn) {
  LARGE_INTEGER frequency{};
  LARGE_INTEGER before{};
  LARGE_INTEGER after{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  const std::int64_t ours = MonotonicNanoseconds();
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  const double low = static_cast<double>(before.QuadPart) / static_cast<double>(frequency.QuadPart) * 1e9;
  const double high = static_cast<double>(after.QuadPart) / static_cast<double>(frequency.QuadPart) * 1e9;
  // The microsecond of slack absorbs rounding: ticks are converted here in floating point, which
  // need not round as the tested function does.
  EXPECT_GE(static_cast<double>(ours), low - 1000.0);
  EXPECT_LE(static_cast<double>(ours), high + 1000.0);
}

TEST(Clock, LocalTimeMatchesTheSystem) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SYSTEMTIME before{};
    SYSTEMTIME after{};
    GetLocalTime(&before);
    const CalendarTime now = LocalTime();
    GetLocalTime(&after);
    // If the second changed between the readings, either value could be right, so the attempt is
    // repeated. Otherwise the fields must match exactly.
    if (before.wSecond != after.wSecond) continue;
    EXPECT_EQ(now.year, before.wYear);
    EXPECT_EQ(now.month, before.wMonth);
    EXPECT_EQ(now.day, before.wDay);
    EXPECT_EQ(now.hour, before.wHour);
    EXPECT_EQ(now.minute, before.wMinute);
    EXPECT_EQ(now.second, before.wSecond);
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

}  // namespace
}  // namespace platform
