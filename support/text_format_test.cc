#include "support/text_format.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/utf16.h"

namespace {

TEST(TextFormat, ConversionsTheSystemUses) {
  struct Case {
    std::u16string expected;
    std::u16string actual;
  };
  const Case cases[] = {
      {u"[01/02/2011 09:05:03] ", FormatString(u"[%02d/%02d/%04d %02d:%02d:%02d] ", 1, 2, 2011, 9, 5, 3)},
      {u"CRC = -1", FormatString(u"CRC = %d", 0xFFFFFFFFu)},
      {u"CRC = -2147483648", FormatString(u"CRC = %d", 0x80000000u)},
      {u"Public File (Brindle\\Brindle.dll)", FormatString(u"Public File (%s)", u"Brindle\\Brindle.dll")},
      {u"1.5 KB/s", FormatString(u"%.1f KB/s", 1.46)},
      {u"0.0", FormatString(u"%.1f", 0.0)},
      {u"100%", FormatString(u"%d%%", 100)},
      {u"[  7]", FormatString(u"[%3d]", 7)},
      {u"[-07]", FormatString(u"[%03d]", -7)},
      {u"(null)", FormatString(u"%s", static_cast<const char16_t*>(nullptr))},
      {u"missing: ", FormatString(u"missing: %d")},
      {u"12 / 4 Kb", FormatString(u"%d / %d Kb", 12u, 4u)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(TextFormat, NonFiniteDoublesDoNotOverflowTheBuffer) {
  EXPECT_EQ(u"inf", FormatString(u"%.1f", std::numeric_limits<double>::infinity()));
  EXPECT_EQ(u"1e+300", FormatString(u"%.1f", 1e300));
}

TEST(TextFormat, DoublesBeyondTheIntegerRangeSaturate) {
  EXPECT_EQ(UINT64_MAX, FormatArg(1e300).AsUInt());
  EXPECT_EQ(INT64_MAX, FormatArg(1e300).AsInt());
  EXPECT_EQ(INT64_MIN, FormatArg(-1e300).AsInt());
  EXPECT_EQ(0u, FormatArg(-1e300).AsUInt());
  EXPECT_EQ(u"4294967295", FormatString(u"%u", 5.8e228));
}

TEST(TextFormat, FixedBufferIsCutAndTerminated) {
  char16_t small[8];
  EXPECT_EQ(7u, Format(small, u"%s-%d", u"abcdef", 12345));
  EXPECT_EQ(std::u16string(u"abcdef-"), std::u16string(small));

  char16_t one[1] = {u'x'};
  EXPECT_EQ(0u, Format(one, u"%s", u"abc"));
  EXPECT_EQ(0, one[0]);
}

TEST(Utf16, RoundTripsAndReplacesBrokenText) {
  const std::u16string text = u"Gr\u00fc\u00dfe \u20ac \U0001F600";
  EXPECT_EQ(text, FromUtf8(ToUtf8(text)));
  EXPECT_EQ("\xEF\xBF\xBD", ToUtf8(std::u16string(1, char16_t(0xD800))));
  EXPECT_EQ(u"\uFFFD", FromUtf8("\xC3"));
  EXPECT_EQ(u"\uFFFDa", FromUtf8("\xC0\xAF" "a").substr(1));
  EXPECT_FALSE(IsValidUtf16(std::u16string(1, char16_t(0xDC00))));
  EXPECT_TRUE(IsValidUtf16(text));
}

TEST(Utf16, CopyTruncatedNeverPassesTheBuffer) {
  char16_t buffer[4] = {1, 1, 1, 1};
  EXPECT_EQ(3u, CopyTruncated(buffer, 4, u"abcdef"));
  EXPECT_EQ(std::u16string(u"abc"), std::u16string(buffer));
  EXPECT_EQ(0u, CopyTruncated(buffer, 0, u"abc"));
  char16_t lower[] = u"C:\\A/UnInst";
  AsciiLowerInPlace(lower);
  EXPECT_EQ(std::u16string(u"c:\\a/uninst"), std::u16string(lower));
}

}  // namespace
