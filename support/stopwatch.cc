#include "support/stopwatch.h"

#include <atomic>
#include <limits>

#include "platform/clock.h"

namespace {

// Written once before other threads start (and by tests); atomic so a late write never races.
std::atomic<float> g_frequency{0.0f};

float SecondsOf(std::int64_t difference) {
  const float frequency = g_frequency.load(std::memory_order_relaxed);
  if (frequency == 0.0f) {
    if (difference == 0) return std::numeric_limits<float>::quiet_NaN();
    return difference > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  // long double holds every 64-bit difference exactly on the targets we build for.
  const long double seconds = static_cast<long double>(difference) / static_cast<long double>(frequency);
  return static_cast<float>(seconds);
}

}  // namespace

int Stopwatch::Initialise() {
  const std::int64_t frequency = platform::MonotonicFrequency();
  if (frequency <= 0) return 0;
  g_frequency.store(static_cast<float>(frequency), std::memory_order_relaxed);
  return platform::MonotonicNanoseconds() != 0 ? 1 : 0;
}

void Stopwatch::Start() { mark_ = ReadCounter(); }

float Stopwatch::ElapsedSeconds() const { return SecondsSince(mark_); }

std::int64_t Stopwatch::ReadCounter() { return platform::MonotonicNanoseconds(); }

float Stopwatch::SecondsSince(std::int64_t mark) {
  // Modulo 2^64, as the counter difference is defined.
  const auto difference =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(ReadCounter()) - static_cast<std::uint64_t>(mark));
  return SecondsOf(difference);
}

void Stopwatch::SetFrequencyForTest(float countsPerSecond) {
  g_frequency.store(countsPerSecond, std::memory_order_relaxed);
}
