/*
 * Tests the checks on requested names directly, with no server running. A table drives the
 * splitting rules, the two wire layouts are tested with good buffers that are then altered, and
 * the log form is compared with exact strings. The tests share no state.
 */
#include "server/served_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/raw_test_client.h"

namespace update_server {
namespace {

// `components` is compared only when `fault` is kNone, so refused names leave it empty.
struct NameCase {
  std::u16string text;
  NameFault fault;
  std::vector<std::u16string> components;
};

TEST(ServedNameTest, SplitsSafeNamesAndRefusesEveryEscape) {
  // 256 units pass the limit of 259 for the whole name but exceed the 255 bytes allowed for one
  // component.
  const std::u16string longComponent(256, u'a');
  const std::u16string part(86, u'b');
  // 86 + 1 + 86 + 1 + 85 = 259 units, the longest name accepted; the table adds one unit to it to
  // cross the limit.
  const std::u16string maxName = part + u"\\" + part + u"\\" + part.substr(1);
  // Names with a zero inside are built with an explicit length, because a plain literal would end
  // at the zero. "\x01" and "b" are separate literals because b is a hex digit and would join the
  // escape.
  const NameCase cases[] = {
      {u"Brindle\\Brindle.dll", NameFault::kNone, {u"Brindle", u"Brindle.dll"}},
      {u"file.txt", NameFault::kNone, {u"file.txt"}},
      {u"a/b\\c", NameFault::kNone, {u"a", u"b", u"c"}},
      {u"..hidden\\x..y", NameFault::kNone, {u"..hidden", u"x..y"}},
      {u"caf\u00e9\\\U0001F600.bin", NameFault::kNone, {u"caf\u00e9", u"\U0001F600.bin"}},
      {maxName, NameFault::kNone, {part, part, part.substr(1)}},
      {u"", NameFault::kEmpty, {}},
      {maxName + u"b", NameFault::kTooLong, {}},
      {longComponent, NameFault::kTooLong, {}},
      {u"..", NameFault::kDotComponent, {}},
      {u"..\\secret.txt", NameFault::kDotComponent, {}},
      {u"Brindle\\..\\..\\secret.txt", NameFault::kDotComponent, {}},
      {u"Brindle/../secret.txt", NameFault::kDotComponent, {}},
      {u".\\file.txt", NameFault::kDotComponent, {}},
      {u"Brindle\\..", NameFault::kDotComponent, {}},
      {u"\\etc\\passwd", NameFault::kAbsolute, {}},
      {u"/etc/passwd", NameFault::kAbsolute, {}},
      {u"\\\\server\\share\\file", NameFault::kAbsolute, {}},
      {u"C:\\Windows\\win.ini", NameFault::kDriveOrStream, {}},
      {u"C:secret.txt", NameFault::kDriveOrStream, {}},
      {u"file.txt:stream", NameFault::kDriveOrStream, {}},
      {u"Brindle\\\\Brindle.dll", NameFault::kEmptyComponent, {}},
      {u"Brindle\\", NameFault::kEmptyComponent, {}},
      {std::u16string(u"a\0b", 3), NameFault::kEmbeddedNul, {}},
      {u"a\x01" u"b", NameFault::kControlCharacter, {}},
      {u"line\nbreak", NameFault::kControlCharacter, {}},
      {u"del\x7F", NameFault::kControlCharacter, {}},
      {std::u16string(u"x") + char16_t(0xD800) + u"y", NameFault::kNotUtf16, {}},
      {std::u16string(1, char16_t(0xDC00)), NameFault::kNotUtf16, {}},
  };
  for (const NameCase& c : cases) {
    ServedName name;
    // LoggableName keeps a failure message readable for names with control characters or lone
    // surrogates.
    EXPECT_EQ(SplitServedName(c.text, &name), c.fault) << LoggableName(c.text);
    if (c.fault == NameFault::kNone) {
      EXPECT_EQ(name.components, c.components) << LoggableName(c.text);
    }
  }
}

TEST(ServedNameTest, NameFieldMustBeTerminatedAndZeroFilled) {
  std::vector<std::uint8_t> field(2 * kNameUnits, 0);
  ServedName name;

  StoreNameField(field.data(), u"Brindle\\Brindle.dll");
  EXPECT_EQ(ParseNameField(field.data(), kNameUnits, &name), NameFault::kNone);
  EXPECT_EQ(name.text, u"Brindle\\Brindle.dll");

  // Text hidden behind the terminator is an embedded NUL, not ignored.
  StoreNameField(field.data(), std::u16string(u"ok.txt\0..\\..\\secret", 19));
  EXPECT_EQ(ParseNameField(field.data(), kNameUnits, &name), NameFault::kEmbeddedNul);

  // All 260 units used leaves no room for the terminator.
  StoreNameField(field.data(), std::u16string(kNameUnits, u'a'));
  EXPECT_EQ(ParseNameField(field.data(), kNameUnits, &name), NameFault::kTooLong);

  // Zeros from the first unit on are an empty name, not an embedded NUL.
  std::fill(field.begin(), field.end(), 0);
  EXPECT_EQ(ParseNameField(field.data(), kNameUnits, &name), NameFault::kEmpty);
}

TEST(ServedNameTest, TerminatedNameFillsThePayloadExactly) {
  ServedName name;
  const std::vector<std::uint8_t> good = CrcPayload(u"Brindle\\Brindle.dll");
  ASSERT_EQ(good.size(), 40u);
  EXPECT_EQ(ParseTerminatedName(good, &name), NameFault::kNone);
  EXPECT_EQ(name.components.size(), 2u);

  std::vector<std::uint8_t> odd = good;
  odd.push_back(0);
  EXPECT_EQ(ParseTerminatedName(odd, &name), NameFault::kMalformed);

  // The last unit is now the letter l. The length stays even, so this reaches the terminator check
  // rather than the size check.
  std::vector<std::uint8_t> unterminated(good.begin(), good.end() - 2);
  EXPECT_EQ(ParseTerminatedName(unterminated, &name), NameFault::kMalformed);

  EXPECT_EQ(ParseTerminatedName({}, &name), NameFault::kMalformed);
  // A lone terminator is a well-formed payload with an empty name, unlike the empty payload above.
  EXPECT_EQ(ParseTerminatedName(CrcPayload(u""), &name), NameFault::kEmpty);
  EXPECT_EQ(ParseTerminatedName(CrcPayload(std::u16string(u"a\0b", 3)), &name), NameFault::kEmbeddedNul);
  EXPECT_EQ(ParseTerminatedName(CrcPayload(std::u16string(300, u'x')), &name), NameFault::kTooLong);
}

TEST(ServedNameTest, LoggableNameCannotForgeLines) {
  EXPECT_EQ(LoggableName(u"Brindle\\Brindle.dll"), "Brindle\\Brindle.dll");
  EXPECT_EQ(LoggableName(u"a\nb'c"), "a\\u000Ab\\u0027c");
  // A high surrogate with nothing after it has no UTF-8 form, so its code is written out.
  EXPECT_EQ(LoggableName(std::u16string(1, char16_t(0xD800))), "\\uD800");
  // A complete surrogate pair passes through and becomes one four-byte UTF-8 character.
  EXPECT_EQ(LoggableName(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(LoggableName(u"abcdef", 3), "abc...");
}

}  // namespace
}  // namespace update_server
