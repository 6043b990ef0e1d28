#include "platform/clock.h"

#include <windows.h>

namespace platform {

namespace {

// The counter's rate is fixed at boot, so it is read once.
std::int64_t CounterFrequency() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value{};
    return QueryPerformanceFrequency(&value) ? static_cast<std::int64_t>(value.QuadPart) : 0;
  }();
  return frequency;
}

}  // namespace

std::int64_t MonotonicFrequency() { return CounterFrequency() > 0 ? 1'000'000'000 : 0; }

std::int64_t MonotonicNanoseconds() {
  const std::int64_t frequency = CounterFrequency();
  LARGE_INTEGER count{};
  if (frequency <= 0 || !QueryPerformanceCounter(&count)) return 0;
  // Whole seconds and the remainder apart, so that the product cannot overflow.
  const std::int64_t ticks = count.QuadPart;
  return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) {
    Sleep(0);
    return;
  }
  // Sleep may end up to a timer tick early; the counter tells when the time is really up.
  const std::int64_t end = MonotonicNanoseconds() + static_cast<std::int64_t>(milliseconds) * 1'000'000;
  for (std::int64_t left = end - MonotonicNanoseconds(); left > 0; left = end - MonotonicNanoseconds()) {
    Sleep(static_cast<DWORD>((left + 999'999) / 1'000'000));
  }
}

CalendarTime LocalTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return CalendarTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

}  // namespace platform
