/*
 * Tests the stopwatch against the running monotonic clock, so most results are held to ranges and
 * not to fixed times. Marks placed before or after the current counter value give long or negative
 * intervals without waiting. The frequency is shared by the whole process, so the fixture sets it
 * before each test and puts a working one back afterwards.
 */
#include "support/stopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/clock.h"

namespace {

class StopwatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Stopwatch::Initialise(), 1); }
  void TearDown() override { Stopwatch::SetFrequencyForTest(1e9f); }
};

constexpr std::int64_t kSecond = 1'000'000'000;

TEST_F(StopwatchTest, ElapsedGrowsFromTheMarkAndKeepsIt) {
  Stopwatch watch;
  watch.Start();
  const std::int64_t mark = watch.Mark();
  const float first = watch.ElapsedSeconds();
  EXPECT_GE(first, 0.0f);
  EXPECT_LT(first, 60.0f);
  platform::SleepMilliseconds(5);
  const float second = watch.ElapsedSeconds();
  EXPECT_GE(second, first + 0.004f);
  EXPECT_EQ(watch.Mark(), mark);
}

TEST_F(StopwatchTest, MarksFarAwayGiveLargeAndNegativeTimes) {
  Stopwatch watch;
  watch.SetMark(Stopwatch::ReadCounter() - 86400 * kSecond);
  const float day = watch.ElapsedSeconds();
  // A float near 86,400 moves in steps of about 8 ms.
  EXPECT_GE(day, 86400.0f);
  EXPECT_LT(day, 86460.0f);
  // Between 65536 and 131072 neighbouring floats are 2^(16-23) = 0.0078125 apart.
  EXPECT_EQ(std::nextafter(day, 1e9f) - day, 0.0078125f);

  watch.SetMark(Stopwatch::ReadCounter() + 5 * kSecond);
  const float ahead = watch.ElapsedSeconds();
  // Time that passes after the mark is set moves the result up from -5, so a full second is
  // allowed above and only rounding below.
  EXPECT_LE(ahead, -4.0f);
  EXPECT_GT(ahead, -5.01f);
}

TEST_F(StopwatchTest, DifferencesWrapModulo64Bits) {
  // A mark at the largest counter value: the counter now is a small positive number, and the
  // difference wraps to a large negative one instead of overflowing.
  const float seconds = Stopwatch::SecondsSince(INT64_MAX);
  const double expected = (static_cast<double>(Stopwatch::ReadCounter()) - 9.223372036854775807e18) / 1e9;
  // The result is near -9.2e9, where floats lie 1024 apart, so the tolerance is relative: about
  // 9,223 seconds.
  EXPECT_NEAR(seconds, expected, 1e-6 * std::fabs(expected));
}

TEST_F(StopwatchTest, WithoutAFrequencyEveryTimeIsInfinite) {
  Stopwatch watch;
  watch.SetMark(Stopwatch::ReadCounter() - kSecond);
  Stopwatch::SetFrequencyForTest(0.0f);
  EXPECT_EQ(watch.ElapsedSeconds(), INFINITY);
  EXPECT_EQ(Stopwatch::SecondsSince(Stopwatch::ReadCounter() + 100 * kSecond), -INFINITY);
  Stopwatch::SetFrequencyForTest(1e9f);
  EXPECT_TRUE(std::isfinite(watch.ElapsedSeconds()));
}

TEST_F(StopwatchTest, AnAtomicMarkSetOnOneThreadIsReadOnAnother) {
  std::atomic<std::int64_t> mark{0};
  std::atomic<bool> set{false};
  std::thread reader([&] {
    while (!set.load()) platform::SleepMilliseconds(1);
    EXPECT_GE(Stopwatch::SecondsSince(mark.load()), 0.0f);
  });
  mark.store(Stopwatch::ReadCounter());
  set.store(true);
  // The thread uses mark and set by reference, so it must end before they do.
  reader.join();
}

}  // namespace
