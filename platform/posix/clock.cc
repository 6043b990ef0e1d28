/*
 * Implements the clock calls on POSIX: a monotonic nanosecond count, a sleep and the local
 * calendar time.
 */
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace platform {

std::int64_t MonotonicFrequency() {
  // The count is already in nanoseconds, so the frequency is fixed; 0 means there is no usable
  // monotonic clock.
  timespec resolution{};
  return clock_getres(CLOCK_MONOTONIC, &resolution) == 0 ? 1'000'000'000 : 0;
}

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) {
    sched_yield();
    return;
  }
  // 2500 ms becomes 2 s and 500,000,000 ns. A signal makes nanosleep store the unslept rest in
  // remaining, so the retry does not lengthen the sleep.
  timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

CalendarTime LocalTime() {
  const time_t now = time(nullptr);
  tm parts{};
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &parts) == nullptr) return {};
  return CalendarTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                      parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

}  // namespace platform
