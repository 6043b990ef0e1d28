// The machine's clocks: a monotonic counter for measuring intervals, sleeping, and the local
// calendar time for time stamps. The counter is CLOCK_MONOTONIC on Linux and the performance
// counter (QueryPerformanceCounter) on Windows, both given in nanoseconds.
#pragma once

#include <cstdint>

namespace platform {

// Counts per second of MonotonicNanoseconds: 1,000,000,000 when the system has a monotonic clock,
// 0 when it has none.
std::int64_t MonotonicFrequency();

// The monotonic clock in nanoseconds since an arbitrary fixed point. It never goes backwards and
// does not follow changes of the wall clock. Returns 0 when the system has no monotonic clock.
std::int64_t MonotonicNanoseconds();

// Suspends the calling thread for at least the given number of milliseconds; a signal does not
// cut the sleep short. A value of 0 or less only gives up the rest of the thread's time slice.
void SleepMilliseconds(int milliseconds);

// A moment of the local time zone, broken down. Month is 1 to 12, day 1 to 31, hour 0 to 23.
struct CalendarTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The current local time. Should the system fail to break it down, every field is 0.
CalendarTime LocalTime();

}  // namespace platform
