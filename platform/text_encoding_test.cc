/*
 * Checks the hexadecimal helpers: single digits first, then whole strings of pairs, including the
 * promise that a failed parse leaves the output as it was.
 */
#include "platform/text_encoding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HexDigits, EveryDigitInEitherCaseAndNothingElse) {
  const std::u16string_view digits = u"0123456789abcdef";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(HexDigitValue(digits[i]), static_cast<int>(i));
    // toupper leaves 0 to 9 unchanged, so this line adds the check of A to F.
    EXPECT_EQ(HexDigitValue(static_cast<char32_t>(std::toupper(static_cast<int>(digits[i])))), static_cast<int>(i));
  }
  // Most of these sit directly beside an accepted range, such as '/' and ':' around the digits.
  // The last two are digits in Unicode but not in ASCII.
  for (const char32_t c : {U'g', U'G', U'x', U' ', U'/', U':', U'@', U'`', U'\0', U'\uFF10', U'\U0001D7CE'}) {
    EXPECT_EQ(HexDigitValue(c), -1) << static_cast<std::uint32_t>(c);
  }
}

TEST(HexDigits, PairsBecomeBytesAndBadTextLeavesTheBytesAlone) {
  // The last row's literal is split because a \x escape would otherwise swallow the following 00
  // as more hex digits.
  const struct {
    std::string_view text;
    bool ok;
    Bytes appended;
  } cases[] = {
      {"", true, {}},
      {"C0A8010a63ea0000", true, {0xC0, 0xA8, 0x01, 0x0A, 0x63, 0xEA, 0x00, 0x00}},
      {"ff", true, {0xFF}},
      {"abc", false, {}},      // an odd number of digits
      {"0g", false, {}},       // not a digit
      {"0011zz", false, {}},   // good pairs before a bad one are taken back
      {"00 11", false, {}},    // nothing may stand between the pairs
      {"0x10", false, {}},
      {"\xC3\xA9" "00", false, {}},
  };
  for (const auto& c : cases) {
    // The byte already present shows whether parsing appends, and whether a failure removes too
    // much or too little.
    Bytes bytes = {0x55};
    EXPECT_EQ(ParseHexPairs(c.text, bytes), c.ok) << c.text;
    Bytes expected = {0x55};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(bytes, expected) << c.text;
  }
}

}  // namespace
}  // namespace platform
