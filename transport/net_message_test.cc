/*
 * Checks that a message's memory is its wire frame after construction, appends, resets and copies.
 * Most cases compare the header fields, the cursor and the frame bytes, since these must change
 * together. The limit cases work around 4092 payload bytes, and the copy cases make sure that the
 * cursor points into the copy itself.
 */
#include "transport/net_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Takes FrameSize() bytes from the start of the object, so a comparison covers the header and the
// used payload but not stale bytes behind them.
std::vector<std::uint8_t> WireBytes(const NetMessage& m) {
  return std::vector<std::uint8_t>(m.Frame(), m.Frame() + m.FrameSize());
}

// The step 7 is odd, so 256 neighbouring bytes all differ and a copy shifted by a few places shows
// up. Seed 1 gives 1, 8, 15 and so on.
std::vector<std::uint8_t> Pattern(std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

TEST(NetMessage, FreshMessageIsItsHeaderAlone) {
  const NetMessage plain;
  EXPECT_EQ(plain.length, 0);
  EXPECT_EQ(plain.type, 0);
  EXPECT_EQ(plain.writeCursor, plain.payload);
  EXPECT_EQ(WireBytes(plain), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  const NetMessage typed(0x0102);
  EXPECT_EQ(typed.writeCursor, typed.payload);
  // Type 0x0102 lies in memory with its low byte first, hence 02 before 01.
  EXPECT_EQ(WireBytes(typed), (std::vector<std::uint8_t>{0, 0, 0x02, 0x01}));
}

TEST(NetMessage, AppendedBytesFollowTheLittleEndianHeader) {
  NetMessage m(2);
  ASSERT_EQ(m.Append("ab", 2), 1);
  ASSERT_EQ(m.Append("c", 1), 1);
  EXPECT_EQ(WireBytes(m), (std::vector<std::uint8_t>{0x03, 0x00, 0x02, 0x00, 0x61, 0x62, 0x63}));
  EXPECT_EQ(m.writeCursor, m.payload + 3);
}

TEST(NetMessage, AppendAcceptsExactlyTheLimitAndRefusesMoreWhole) {
  const std::vector<std::uint8_t> full = Pattern(kMaxPayload, 1);
  NetMessage m(9);
  ASSERT_EQ(m.Append(full.data(), static_cast<std::uint16_t>(full.size())), 1);
  EXPECT_EQ(m.length, kMaxPayload);
  EXPECT_EQ(m.FrameSize(), 4096u);

  const std::uint8_t extra = 0xEE;
  // 4092 + 1 is one over the limit; the checks below make sure that the refusal left length, type,
  // cursor and payload alone.
  EXPECT_EQ(m.Append(&extra, 1), 0);
  EXPECT_EQ(m.length, kMaxPayload);
  EXPECT_EQ(m.type, 9);
  EXPECT_EQ(m.writeCursor, m.payload + kMaxPayload);
  EXPECT_EQ(std::memcmp(m.payload, full.data(), full.size()), 0);
}

TEST(NetMessage, RefusedAppendChangesNothingEvenWhenTheSumPassesSixteenBits) {
  NetMessage m(4);
  const std::vector<std::uint8_t> start = Pattern(4000, 3);
  ASSERT_EQ(m.Append(start.data(), 4000), 1);
  // Covers the whole payload, not just the 4000 used bytes, so a refused append that still wrote
  // behind the cursor would be noticed.
  const std::vector<std::uint8_t> before(m.payload, m.payload + kMaxPayload);

  // 4000 + 65535 wraps to 3999 in 16 bits; the limit test must not be fooled by that.
  const std::vector<std::uint8_t> huge(65535, 0xAB);
  EXPECT_EQ(m.Append(huge.data(), 65535), 0);
  // 4000 + 93 = 4093 is the smallest sum that is refused. The 92 bytes appended at the end bring
  // it to exactly 4092 and must still fit.
  const std::vector<std::uint8_t> tooMany(93, 0xCD);
  EXPECT_EQ(m.Append(tooMany.data(), 93), 0);

  EXPECT_EQ(m.length, 4000);
  EXPECT_EQ(m.type, 4);
  EXPECT_EQ(m.writeCursor, m.payload + 4000);
  EXPECT_EQ(std::vector<std::uint8_t>(m.payload, m.payload + kMaxPayload), before);
  EXPECT_EQ(m.Append(tooMany.data(), 92), 1);
  EXPECT_EQ(m.length, kMaxPayload);
}

TEST(NetMessage, EmptyAppendSucceedsAndChangesNothing) {
  NetMessage m(1);
  // A null source is allowed as long as the count is 0.
  EXPECT_EQ(m.Append(nullptr, 0), 1);
  EXPECT_EQ(m.length, 0);
  EXPECT_EQ(m.writeCursor, m.payload);
}

TEST(NetMessage, ResetEmptiesButKeepsTheOldBytes) {
  const std::vector<std::uint8_t> full = Pattern(kMaxPayload, 5);
  NetMessage m(3);
  ASSERT_EQ(m.Append(full.data(), static_cast<std::uint16_t>(full.size())), 1);

  m.Reset(7);
  EXPECT_EQ(m.length, 0);
  EXPECT_EQ(m.type, 7);
  EXPECT_EQ(m.writeCursor, m.payload);
  EXPECT_EQ(std::memcmp(m.payload, full.data(), full.size()), 0);
  EXPECT_EQ(m.FrameSize(), 4u);

  m.Reset();
  EXPECT_EQ(m.type, 0);
  EXPECT_EQ(m.length, 0);
}

TEST(NetMessage, CopyFromMessageCopiesOnlyTheUsedBytesAndContinuesBehindThem) {
  NetMessage source(12);
  ASSERT_EQ(source.Append("hello", 5), 1);

  NetMessage copy(1);
  // A known filler in the unused bytes makes it visible if the copy runs past the five bytes of
  // the source.
  std::memset(copy.payload, 0x5A, sizeof copy.payload);
  copy.CopyFrom(source);
  EXPECT_EQ(copy.length, 5);
  EXPECT_EQ(copy.type, 12);
  EXPECT_EQ(copy.writeCursor, copy.payload + 5);
  EXPECT_EQ(std::memcmp(copy.payload, "hello", 5), 0);
  EXPECT_EQ(copy.payload[5], 0x5A);  // nothing beyond length is copied

  // Lands at payload + 5 only if the copy has set the cursor behind the copied bytes.
  ASSERT_EQ(copy.Append("!", 1), 1);
  EXPECT_EQ(std::memcmp(copy.payload, "hello!", 6), 0);
  EXPECT_EQ(source.length, 5);  // the source keeps its own cursor and bytes
  EXPECT_EQ(source.writeCursor, source.payload + 5);
}

TEST(NetMessage, CopyConstructionAndAssignmentPointIntoTheirOwnPayload) {
  NetMessage source(8);
  ASSERT_EQ(source.Append("xyz", 3), 1);

  // A memberwise copy would leave the cursor pointing into source.payload, and the next append
  // would then write into the wrong message.
  NetMessage constructed(source);
  EXPECT_EQ(constructed.writeCursor, constructed.payload + 3);
  EXPECT_EQ(WireBytes(constructed), WireBytes(source));

  NetMessage assigned;
  assigned = source;
  EXPECT_EQ(assigned.writeCursor, assigned.payload + 3);
  EXPECT_EQ(WireBytes(assigned), WireBytes(source));

  NetMessage& self = assigned;
  // Here source and target are the same bytes. Length and type are read into locals before
  // anything is written, so the message comes out unchanged.
  assigned = self;
  EXPECT_EQ(WireBytes(assigned), WireBytes(source));
  EXPECT_EQ(assigned.writeCursor, assigned.payload + 3);
}

TEST(NetMessage, CopyFromRawFrames) {
  struct Case {
    std::vector<std::uint8_t> frame;
    std::uint16_t length;
    std::uint16_t type;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x05, 0x00}, 0, 5},
      // 10 00 05 00 is 16 payload bytes of type 5: little-endian, never 4096 bytes or type 1280.
      {{0x10, 0x00, 0x05, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 16, 5},
      {{0x01, 0x00, 0x34, 0x12, 0xFF}, 1, 0x1234},
  };
  for (const Case& c : cases) {
    // Starts with a type that none of the cases uses, so a type that was not taken from the frame
    // is noticed.
    NetMessage m(99);
    m.CopyFrom(c.frame.data());
    EXPECT_EQ(m.length, c.length);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.writeCursor, m.payload + c.length);
    EXPECT_EQ(WireBytes(m), c.frame);
  }
}

TEST(NetMessage, CopyFromAnOversizeFrameNeverWritesPastThePayload) {
  // A length field of 5000 in a buffer of exactly 4096 bytes: the copy must stop at the record's
  // end (the sanitizer builds catch any overrun of either side).
  std::vector<std::uint8_t> frame = Pattern(kMaxFrameSize, 0);
  // The bytes 88 13 read little-endian as 0x1388 = 5000. CopyFrom cuts that to 4092, so it reads 4
  // + 4092 = 4096 bytes, just what the buffer holds.
  frame[0] = 0x88;
  frame[1] = 0x13;
  frame[2] = 0x05;
  frame[3] = 0x00;
  NetMessage m;
  m.CopyFrom(frame.data());
  EXPECT_EQ(m.length, kMaxPayload);
  EXPECT_EQ(m.type, 5);
  EXPECT_EQ(m.writeCursor, m.payload + kMaxPayload);
  EXPECT_EQ(std::memcmp(m.payload, frame.data() + 4, kMaxPayload), 0);
}

}  // namespace
