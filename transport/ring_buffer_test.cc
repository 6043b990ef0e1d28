/*
 * Exercises the queue at the places where its position arithmetic can slip: exact fills, positions
 * that meet, positions that stand at the very end, and wraps. Small capacities keep the offsets
 * easy to follow by hand, while the large one tests big copies. The last test runs random
 * operations beside a std::deque and compares bytes and sizes after each step.
 */
#include "transport/ring_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t kQueue = 131072;

// The term i >> 8 raises each block of 256 bytes by one more. Without it the pattern would repeat
// every 256 bytes, and a copy displaced by a multiple of that could go unnoticed.
std::vector<std::uint8_t> Pattern(std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
  return bytes;
}

// Checks both figures, because they are computed by separate branches and must still add up to the
// capacity.
void ExpectSpaces(const RingBuffer& b, std::uint32_t used) {
  EXPECT_EQ(b.UsedSpace(), used);
  EXPECT_EQ(b.FreeSpace(), b.Capacity() - used);
}

TEST(RingBuffer, FreshBufferIsEmptyWithoutPositions) {
  RingBuffer b(kQueue);
  ExpectSpaces(b, 0);
  EXPECT_FALSE(b.WritePosition().has_value());
  EXPECT_FALSE(b.ReadPosition().has_value());
  std::uint8_t out[4] = {};
  EXPECT_EQ(b.Read(out, 4), 0u);
  EXPECT_EQ(b.Peek(out, 4), 0u);
}

TEST(RingBuffer, FillingExactlyLeavesTheWritePositionAtTheEnd) {
  RingBuffer b(kQueue);
  const std::vector<std::uint8_t> all = Pattern(kQueue, 1);
  ASSERT_EQ(b.Write(all.data(), kQueue), 1);
  // The position stays at the capacity and is not folded back to 0. It therefore differs from the
  // read position 0, and the buffer counts as full without a look at the totals.
  EXPECT_EQ(b.WritePosition(), kQueue);
  EXPECT_EQ(b.ReadPosition(), 0u);
  ExpectSpaces(b, kQueue);

  const std::uint8_t one = 0;
  EXPECT_EQ(b.Write(&one, 1), 0);
  ExpectSpaces(b, kQueue);

  std::vector<std::uint8_t> out(kQueue);
  EXPECT_EQ(b.Read(out.data(), kQueue), kQueue);
  EXPECT_EQ(out, all);
  // Both positions at the end, counts equal: empty, whole capacity free.
  EXPECT_EQ(b.WritePosition(), b.ReadPosition());
  ExpectSpaces(b, 0);
}

TEST(RingBuffer, MeetingPositionsWithDifferentCountsMeanFull) {
  RingBuffer b(kQueue);
  const std::vector<std::uint8_t> ten = Pattern(10, 7);
  std::uint8_t sink[10];
  // Moves both positions to 10, so the full write that follows has to wrap: 131062 bytes go to the
  // end and 10 to the start, which brings the write position back to 10.
  ASSERT_EQ(b.Write(ten.data(), 10), 1);
  ASSERT_EQ(b.Read(sink, 10), 10u);

  const std::vector<std::uint8_t> all = Pattern(kQueue, 9);
  ASSERT_EQ(b.Write(all.data(), kQueue), 1);
  EXPECT_EQ(b.WritePosition(), 10u);
  EXPECT_EQ(b.ReadPosition(), 10u);
  ExpectSpaces(b, kQueue);

  std::vector<std::uint8_t> out(kQueue);
  // The read wraps the same way and ends at 10 again. The positions are the same as before it, but
  // now the totals agree and the buffer is empty.
  EXPECT_EQ(b.Read(out.data(), kQueue), kQueue);
  EXPECT_EQ(out, all);
  ExpectSpaces(b, 0);
}

TEST(RingBuffer, OversizeWritesStoreNothing) {
  RingBuffer b(kQueue);
  const std::vector<std::uint8_t> tooBig(kQueue + 1, 1);
  EXPECT_EQ(b.Write(tooBig.data(), kQueue + 1), 0);
  ExpectSpaces(b, 0);
  EXPECT_FALSE(b.WritePosition().has_value());

  const std::vector<std::uint8_t> part = Pattern(100000, 2);
  ASSERT_EQ(b.Write(part.data(), 100000), 1);
  // 131072 - 100000 + 1 = 31073 bytes, one more than the 31072 that are free.
  EXPECT_EQ(b.Write(tooBig.data(), kQueue - 100000 + 1), 0);
  ExpectSpaces(b, 100000);
  std::vector<std::uint8_t> out(kQueue);
  EXPECT_EQ(b.Read(out.data(), kQueue), 100000u);
  out.resize(100000);
  EXPECT_EQ(out, part);
}

TEST(RingBuffer, WrapsWithCapacityEight) {
  RingBuffer b(8);
  const std::uint8_t first[6] = {1, 2, 3, 4, 5, 6};
  const std::uint8_t second[5] = {7, 8, 9, 10, 11};
  std::uint8_t out[10] = {};
  ASSERT_EQ(b.Write(first, 6), 1);
  ASSERT_EQ(b.Read(out, 4), 4u);
  ASSERT_EQ(b.Write(second, 5), 1);  // 2 bytes at the end, 3 at the start
  EXPECT_EQ(b.WritePosition(), 3u);
  // The write position 3 is now below the read position 4, so 8 - (4 - 3) = 7 bytes are used.
  ExpectSpaces(b, 7);

  const std::uint8_t expected[7] = {5, 6, 7, 8, 9, 10, 11};
  std::uint8_t peeked[7] = {};
  EXPECT_EQ(b.Peek(peeked, 7), 7u);
  EXPECT_EQ(std::vector<std::uint8_t>(peeked, peeked + 7), std::vector<std::uint8_t>(expected, expected + 7));
  ExpectSpaces(b, 7);

  // Asks for more than is waiting; the count is cut to 7 and the last bytes of out stay untouched.
  EXPECT_EQ(b.Read(out, 10), 7u);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 7), std::vector<std::uint8_t>(expected, expected + 7));
  ExpectSpaces(b, 0);
}

TEST(RingBuffer, WriteAfterEndingAtTheEndLandsAtTheStart) {
  RingBuffer b(8);
  const std::uint8_t fill[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t out[8];
  ASSERT_EQ(b.Write(fill, 5), 1);
  ASSERT_EQ(b.Read(out, 3), 3u);
  // 5 + 3 = 8 ends exactly at the capacity, so this write does not wrap. With the read position at
  // 3, 8 - 3 = 5 bytes are waiting.
  ASSERT_EQ(b.Write(fill + 5, 3), 1);
  EXPECT_EQ(b.WritePosition(), 8u);
  ExpectSpaces(b, 5);

  const std::uint8_t more[2] = {9, 10};
  // No room is left before the end, so the first part of the copy is 0 bytes long and both bytes
  // go to offsets 0 and 1. Used is then 8 - (3 - 2) = 7.
  ASSERT_EQ(b.Write(more, 2), 1);
  EXPECT_EQ(b.WritePosition(), 2u);
  ExpectSpaces(b, 7);
  EXPECT_EQ(b.Read(out, 8), 7u);
  const std::uint8_t expected[7] = {4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 7), std::vector<std::uint8_t>(expected, expected + 7));
}

TEST(RingBuffer, ReadFromThePositionAtTheEndStartsOver) {
  RingBuffer b(8);
  const std::uint8_t fill[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t out[8];
  ASSERT_EQ(b.Write(fill, 8), 1);
  ASSERT_EQ(b.Read(out, 8), 8u);
  EXPECT_EQ(b.ReadPosition(), 8u);
  // Both positions stand at 8. The write goes to offsets 0 to 3, which leaves the write position
  // at 4 and the read position at 8: 8 - (8 - 4) = 4 bytes used.
  ASSERT_EQ(b.Write(fill, 4), 1);
  EXPECT_EQ(b.Peek(out, 8), 4u);
  EXPECT_EQ(b.Read(out, 2), 2u);
  // Nothing could be read before the end, so the new position is the length of the part taken from
  // the start: 2 - 0 = 2.
  EXPECT_EQ(b.ReadPosition(), 2u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
}

TEST(RingBuffer, ZeroCountsChangeNothing) {
  RingBuffer b(8);
  const std::uint8_t fill[3] = {1, 2, 3};
  ASSERT_EQ(b.Write(fill, 3), 1);
  std::uint8_t out[3] = {9, 9, 9};
  EXPECT_EQ(b.Read(out, 0), 0u);
  EXPECT_EQ(b.Peek(out, 0), 0u);
  EXPECT_EQ(out[0], 9);
  ExpectSpaces(b, 3);
  EXPECT_EQ(b.ReadPosition(), 0u);
}

TEST(RingBuffer, PeekThenReadReturnsTheSameBytesOnlyReadConsumes) {
  RingBuffer b(16);
  const std::vector<std::uint8_t> data = Pattern(12, 4);
  std::uint8_t sink[10];
  ASSERT_EQ(b.Write(data.data(), 10), 1);
  ASSERT_EQ(b.Read(sink, 10), 10u);
  // From position 10 of 16, six bytes go to the end and six to the start, so peek and read both
  // have to join two parts.
  ASSERT_EQ(b.Write(data.data(), 12), 1);  // wraps
  std::vector<std::uint8_t> peeked(12), read(12);
  EXPECT_EQ(b.Peek(peeked.data(), 12), 12u);
  EXPECT_EQ(b.UsedSpace(), 12u);
  EXPECT_EQ(b.Read(read.data(), 12), 12u);
  EXPECT_EQ(peeked, data);
  EXPECT_EQ(read, data);
  ExpectSpaces(b, 0);
}

TEST(RingBuffer, ResetEmptiesAFullBufferAndKeepsTheStorage) {
  RingBuffer b(kQueue);
  const std::vector<std::uint8_t> all = Pattern(kQueue, 3);
  ASSERT_EQ(b.Write(all.data(), kQueue), 1);
  b.Reset();
  ExpectSpaces(b, 0);
  EXPECT_EQ(b.Capacity(), kQueue);
  EXPECT_FALSE(b.WritePosition().has_value());
  ASSERT_EQ(b.Write(all.data(), kQueue), 1);
  ExpectSpaces(b, kQueue);
}

TEST(RingBuffer, DestroyLeavesAnEmptyBufferThatTakesNothing) {
  RingBuffer b(64);
  const std::uint8_t one = 1;
  ASSERT_EQ(b.Write(&one, 1), 1);
  b.Destroy();
  EXPECT_EQ(b.Capacity(), 0u);
  ExpectSpaces(b, 0);
  // With capacity 0 there is no free space, so the write is refused before it reaches the freed
  // storage.
  EXPECT_EQ(b.Write(&one, 1), 0);
  // A second Destroy must do no harm.
  b.Destroy();
}

// Random writes, reads and peeks against a plain queue: catches any slip at the wrap point that
// the fixed cases miss.
TEST(RingBuffer, MatchesAPlainQueueUnderRandomTraffic) {
  for (const std::uint32_t capacity : {1u, 7u, 64u, 4099u}) {
    RingBuffer b(capacity);
    std::deque<std::uint8_t> model;
    // A fixed seed for each capacity makes a failing run repeatable.
    std::mt19937 rng(capacity);
    std::uint8_t next = 0;
    // The count goes up to capacity + 1, so writes that can never fit and reads beyond the content
    // are tried as well.
    std::vector<std::uint8_t> buffer(capacity + 2);
    for (int step = 0; step < 20000; ++step) {
      const auto count = static_cast<std::uint32_t>(rng() % (capacity + 2));
      switch (rng() % 4) {
        case 0:
        case 1: {
          for (std::uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>(next + i);
          const bool fits = count <= capacity - model.size();
          ASSERT_EQ(b.Write(buffer.data(), count), fits ? 1 : 0);
          if (fits) {
            model.insert(model.end(), buffer.begin(), buffer.begin() + count);
            // Advances only for accepted writes, so the queued bytes count up without gaps (modulo
            // 256) and a lost or doubled byte is noticed.
            next = static_cast<std::uint8_t>(next + count);
          }
          break;
        }
        case 2: {
          const std::uint32_t n = b.Read(buffer.data(), count);
          ASSERT_EQ(n, std::min<std::size_t>(count, model.size()));
          for (std::uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(buffer[i], model.front());
            model.pop_front();
          }
          break;
        }
        default: {
          const std::uint32_t n = b.Peek(buffer.data(), count);
          ASSERT_EQ(n, std::min<std::size_t>(count, model.size()));
          for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], model[i]);
          break;
        }
      }
      ASSERT_EQ(b.UsedSpace(), model.size());
      ASSERT_EQ(b.FreeSpace(), capacity - model.size());
    }
  }
}

}  // namespace
