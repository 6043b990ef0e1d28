// Short intervals measured with the monotonic counter. A Stopwatch is one counter mark; the
// elapsed seconds come out as a 32-bit float.
#pragma once

#include <cstdint>

class Stopwatch {
 public:
  // Reads the counter frequency once for the whole process. Call it on the first thread before any
  // other thread starts. Returns 1 on success, 0 when the system has no usable counter; the
  // frequency then stays 0 and every elapsed time is +inf (or NaN for no difference).
  static int Initialise();

  // Stores the current counter value as the mark.
  void Start();
  // Seconds since the mark; the mark is kept, so it may be asked again and again.
  float ElapsedSeconds() const;

  std::int64_t Mark() const { return mark_; }
  void SetMark(std::int64_t mark) { mark_ = mark; }

  // The counter value now (nanoseconds of the monotonic clock). With SecondsSince it lets a mark
  // live in an atomic 64-bit word shared by two threads.
  static std::int64_t ReadCounter();
  // Seconds from mark to now, computed as ElapsedSeconds does.
  static float SecondsSince(std::int64_t mark);

  // Replaces the stored frequency, for tests (0 simulates a machine without a counter).
  static void SetFrequencyForTest(float countsPerSecond);

 private:
  std::int64_t mark_ = 0;
};
