/*
 * Checks what freshly made request records hold, how a download record looks as raw bytes, and
 * which log text DescribeRequest gives for kinds with and without a wording.
 */
#include "connection/request_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RequestRecords, NewRecordsCarryTheirDefaults) {
  const PublicFileRequest publicRequest;
  const std::uint8_t zeros[sizeof(PublicFileRequest)] = {};
  // A raw byte comparison works because the record has no padding: 520 bytes of name and 4 of
  // offset fill all 524.
  EXPECT_EQ(std::memcmp(&publicRequest, zeros, sizeof zeros), 0);

  const DownloadRequest download;
  EXPECT_EQ(download.kind, 14u);
  EXPECT_EQ(download.version, -1);
  EXPECT_EQ(download.game, 0);
  EXPECT_EQ(download.reserved, 0);
  EXPECT_EQ(download.offset, 0u);
  EXPECT_EQ(download.resumeAllowed, 0u);
  EXPECT_EQ(download.name[0], 0);
  EXPECT_EQ(download.SecureArg1[0], 0);
  // Index 31 is the last unit of this 32-unit array, so the zero fill is checked at its far end.
  EXPECT_EQ(download.SecureArg2[31], 0);
  // The wire form: version -1 lies at byte 524 as FF FF FF FF, kind 14 at byte 0.
  std::uint8_t bytes[sizeof(DownloadRequest)];
  std::memcpy(bytes, &download, sizeof bytes);
  EXPECT_EQ(bytes[0], 14);
  EXPECT_EQ(bytes[524], 0xFF);
  EXPECT_EQ(bytes[527], 0xFF);
}

TEST(RequestRecords, DescribeRequestTextsByKind) {
  struct Case {
    std::uint32_t kind;
    std::uint16_t game;
    std::int32_t version;
    std::uint32_t offset;
    std::u16string expected;
  };
  // Kinds 2, 8 and 13 have no enumerator. Kind 14 has one, but no case in the switch, so all four
  // must reach the default text.
  const Case cases[] = {
      {0, 4, 0, 100, u"Base File : Game 4 : Offset 100"},
      {1, 3, 7, 0, u"Update : Game 3 : Ver 7 : Offset 0"},
      {9, 7, 0, 5, u"Game Base File (1): Game 7 : Offset 5"},
      {10, 7, 0, 0, u"Game Base File (2): Game 7 : Offset 0"},
      {12, 1, 0, 9, u"Game Base File (4): Game 1 : Offset 9"},
      {2, 1, 0, 0, u"Invalid"},
      {8, 1, 0, 0, u"Invalid"},
      {13, 1, 0, 0, u"Invalid"},
      {14, 1, 0, 0, u"Invalid"},
  };
  for (const Case& c : cases) {
    DownloadRequest request;
    request.kind = c.kind;
    request.game = c.game;
    request.version = c.version;
    request.offset = c.offset;
    EXPECT_EQ(DescribeRequest(request), c.expected) << "kind " << c.kind;
  }
}

TEST(RequestRecords, DescribeSecureDownloadNamesTheFile) {
  DownloadRequest request;
  request.kind = DownloadSecure;
  request.offset = 123;
  // The size of the literal includes its terminator, so the copied name ends in a zero unit.
  std::memcpy(request.name, u"Games\\Chess.bin", sizeof(u"Games\\Chess.bin"));
  EXPECT_EQ(DescribeRequest(request), u"Secure Download : 'Games\\Chess.bin' Offset 123");

  // A name filling every unit without a terminator is described within its field.
  for (char16_t& unit : request.name) unit = u'x';
  const std::u16string text = DescribeRequest(request);
  EXPECT_EQ(text, u"Secure Download : '" + std::u16string(kMaxPathUnits, u'x') + u"' Offset 123");
}

}  // namespace
