/*
 * Feeds export text to ParseRegistryFile and inspects the tree it fills, or builds a tree by hand
 * and inspects the text SerializeRegistryFile makes of it; one test does both in a row. Find leads
 * from a path and a value name to the stored value, and AsRegeditExport turns plain text into a
 * UTF-16 file. Each parse starts with a new top key, so nothing left by one case can satisfy the
 * next. Key paths have a test of their own, which needs no tree.
 */
#include "platform/registry_file_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A path that cannot be split, a missing key and a missing value all give null. The value name is
// folded here because the values map is keyed by folded names. The pointer leads into top, so it
// is good only while top lives and keeps that value.
const RegistryValue* Find(RegistryKeyNode& top, std::u16string_view path, std::u16string_view name) {
  std::vector<std::u16string_view> names;
  if (!SplitRegistryPath(path, names)) return nullptr;
  RegistryKeyNode* key = FindRegistryKey(top, names);
  if (key == nullptr) return nullptr;
  auto found = key->values.find(FoldRegistryName(name));
  return found == key->values.end() ? nullptr : &found->second;
}

// The bytes a Windows export has: UTF-16LE with its byte-order mark and CRLF line ends.
std::string AsRegeditExport(std::u16string_view text) {
  // The mark U+FEFF with its low byte first, which is how the parser can tell UTF-16LE from UTF-8.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    // Only the carriage return is added here; the line feed itself goes through the two lines
    // below like any other unit, so one line end becomes the bytes 0D 00 0A 00.
    if (c == u'\n') {
      bytes.push_back('\r');
      bytes.push_back('\0');
    }
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

TEST(RegistryFileFormat, StringDataIsUtf16LittleEndianWithItsTerminator) {
  // Empty text still has its terminator, so an empty string value is two bytes long, not zero.
  EXPECT_EQ(RegistryStringData(u""), (Bytes{0, 0}));
  EXPECT_EQ(RegistryStringData(u"A\u00e9\u20ac"), (Bytes{0x41, 0, 0xE9, 0, 0xAC, 0x20, 0, 0}));
  // A character above U+FFFF takes two units: 0x1F30D less 0x10000 is 0xF30D, whose upper bits
  // give D83C and whose lower ten bits give DF0D, each then stored low byte first.
  EXPECT_EQ(RegistryStringData(u"\U0001F30D"), (Bytes{0x3C, 0xD8, 0x0D, 0xDF, 0, 0}));
}

TEST(RegistryFileFormat, ReadsEveryValueForm) {
  // Two layers of escaping meet here. After the C++ one is removed, the Path line holds
  // C:\\Games\\\"Orrery\", which the parser must turn into C:\Games\"Orrery". The line with the
  // quoted name shows that an equals sign inside quotes does not end the name, and that spaces
  // around the real one are allowed.
  const std::string text =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; written by hand\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Haldenworks\\Orrery]\n"
      "@=\"default\"\n"
      "\"Path\"=\"C:\\\\Games\\\\\\\"Orrery\\\"\"\n"
      "\"NumServers\"=dword:0000000a\n"
      "\"Servers\"=hex:c0,a8,01,0a,63,ea,00,00\n"
      "\"Empty\"=hex:\n"
      "\"Expand\"=hex(2):25,00,41,00,00,00\n"
      "\"Big\"=hex(b):01,00,00,00,00,00,00,00\n"
      "\"Name with = and \\\"quotes\\\"\"  =  \"x\"\n"
      "\"Unicode\"=\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\x8D\"\n";
  RegistryKeyNode top;
  EXPECT_TRUE(ParseRegistryFile(text, RegistryHive::LocalMachine, top));
  const std::u16string key = u"Software\\Haldenworks\\Orrery";

  struct Case {
    std::u16string_view name;
    std::uint32_t type;
    Bytes data;
  };
  // The name before @= is the empty one. A dword is written as a number but stored low byte first,
  // so 0000000a becomes 0a 00 00 00, while hex data is already in storage order. The number in
  // hex(2) or hex(b) is the value's type in hexadecimal.
  const Case cases[] = {
      {u"", kRegString, RegistryStringData(u"default")},
      {u"Path", kRegString, RegistryStringData(u"C:\\Games\\\"Orrery\"")},
      {u"NumServers", kRegDword, {0x0a, 0, 0, 0}},
      {u"Servers", kRegBinary, {0xc0, 0xa8, 0x01, 0x0a, 0x63, 0xea, 0, 0}},
      {u"Empty", kRegBinary, {}},
      {u"Expand", kRegExpandString, {0x25, 0, 0x41, 0, 0, 0}},
      {u"Big", kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}},
      {u"Name with = and \"quotes\"", kRegString, RegistryStringData(u"x")},
      {u"Unicode", kRegString, RegistryStringData(u"\u00e9t\u00e9 \U0001F30D")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    const RegistryValue* value = Find(top, key, c.name);
    // An ASSERT, because the checks below read through the pointer and must not run when it is
    // null.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
  }
}

TEST(RegistryFileFormat, ReadsARegeditExportInUtf16WithWrappedHex) {
  // The Servers line breaks after 21 bytes, with a backslash behind the comma; the next line
  // brings the last three behind two spaces of indent, which must not count as data.
  const std::u16string text =
      u"Windows Registry Editor Version 5.00\n"
      u"\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Haldenworks]\n"
      u"\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Haldenworks\\Orrery]\n"
      u"\"NumServers\"=dword:00000003\n"
      u"\"Servers\"=hex:c0,a8,01,0a,63,ea,00,00,c0,a8,01,0b,63,ea,00,00,c0,a8,01,0c,63,\\\n"
      u"  ea,00,00\n"
      u"\"Motd\"=\"Gr\u00fc\u00dfe\"\n"
      u"\n";
  RegistryKeyNode top;
  EXPECT_TRUE(ParseRegistryFile(AsRegeditExport(text), RegistryHive::LocalMachine, top));
  // Path and name are spelled in another case than in the file, so this lookup also depends on
  // folding at every level.
  const RegistryValue* servers = Find(top, u"Software\\haldenworks\\ORRERY", u"servers");
  ASSERT_NE(servers, nullptr);
  EXPECT_EQ(servers->type, kRegBinary);
  const Bytes expected = {0xc0, 0xa8, 1, 0x0a, 0x63, 0xea, 0, 0,    0xc0, 0xa8, 1, 0x0b,
                          0x63, 0xea, 0, 0,    0xc0, 0xa8, 1, 0x0c, 0x63, 0xea, 0, 0};
  EXPECT_EQ(servers->data, expected);
  const RegistryValue* count = Find(top, u"Software\\Haldenworks\\Orrery", u"NumServers");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->data, (Bytes{3, 0, 0, 0}));
  const RegistryValue* motd = Find(top, u"Software\\Haldenworks\\Orrery", u"Motd");
  ASSERT_NE(motd, nullptr);
  EXPECT_EQ(motd->data, RegistryStringData(u"Gr\u00fc\u00dfe"));
}

// Each file has one bad line among good ones: the bad one is skipped and reported, the good ones
// are all read.
TEST(RegistryFileFormat, SkipsDamagedLinesAndKeepsTheRest) {
  // The bad line goes between these two parts. Before shows that what was already read is kept,
  // and After shows that reading goes on in the same section.
  const std::string head =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n\"Before\"=dword:00000001\n";
  const std::string tail = "\"After\"=dword:00000002\n";
  struct Case {
    const char* what;
    std::string bad;
  };
  // The bad lines try to store a value called Name, apart from the garbage and the section case.
  // The zero byte case gives its length, 13, because a string built from a plain literal would
  // stop at the zero. The section case opens K again on a second line, so that After still has a
  // place to go whatever became of the broken header.
  const Case cases[] = {
      {"garbage", "this is not a value\n"},
      {"unterminated quote", "\"Name\"=\"text\n"},
      {"unknown escape", "\"Name\"=\"C:\\Games\"\n"},
      {"text after the quote", "\"Name\"=\"a\" b\n"},
      {"bad hex digit", "\"Name\"=hex:c0,zz\n"},
      {"hex byte too long", "\"Name\"=hex:c0a8\n"},
      {"trailing comma", "\"Name\"=hex:c0,\n"},
      {"dword too long", "\"Name\"=dword:000000001\n"},
      {"dword empty", "\"Name\"=dword:\n"},
      {"hex type unclosed", "\"Name\"=hex(2:00\n"},
      {"no equals sign", "\"Name\" dword:00000001\n"},
      {"unknown data form", "\"Name\"=qword:1\n"},
      {"invalid UTF-8", "\"Name\"=\"\xC3\x28\"\n"},
      {"zero byte", std::string("\"Name\"=\"a\0b\"\n", 13)},
      {"section without bracket", "[HKEY_LOCAL_MACHINE\\Other\n[HKEY_LOCAL_MACHINE\\K]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryKeyNode top;
    EXPECT_FALSE(ParseRegistryFile(head + c.bad + tail, RegistryHive::LocalMachine, top));
    EXPECT_NE(Find(top, u"K", u"Before"), nullptr);
    EXPECT_NE(Find(top, u"K", u"After"), nullptr);
    // The damaged value must be missing altogether, not stored in part, such as with the one good
    // byte of c0,zz.
    EXPECT_EQ(Find(top, u"K", u"Name"), nullptr);
  }
}

TEST(RegistryFileFormat, DamagedFilesAsAWhole) {
  struct Case {
    const char* what;
    std::string bytes;
    bool readable;
    std::size_t valuesRead;
  };
  const std::string good =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n\"A\"=dword:00000001\n";
  // A file can be unreadable in part and still give values: without its header it reports false,
  // yet A is read. An empty file reports true, as there was no line to skip. A last line without
  // its line end is dropped even when it looks plausible, since dword:0000 may be the start of a
  // longer number. The garbage case gives its length because it holds a zero byte.
  const Case cases[] = {
      {"empty", "", true, 0},
      {"header only", "Windows Registry Editor Version 5.00\n", true, 0},
      {"whole", good, true, 1},
      {"cut mid-line", good + "\"B\"=dword:0000", false, 1},
      {"cut in a continued value", good + "\"B\"=hex:01,02,\\\n", false, 1},
      {"continued into a section", good + "\"B\"=hex:01,\\\n[HKEY_CURRENT_USER\\L]\n", false, 1},
      {"cut UTF-16",
       AsRegeditExport(u"Windows Registry Editor Version "
                       u"5.00\n\n[HKEY_CURRENT_USER\\K]\n\"A\"=dword:00000001\n\"B\"=dwo"),
       false, 1},
      {"odd UTF-16 length",
       AsRegeditExport(
           u"Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n\"A\"=dword:00000001\n") +
           "x",
       false, 1},
      {"no header", "[HKEY_CURRENT_USER\\K]\n\"A\"=dword:00000001\n", false, 1},
      {"binary garbage", std::string("\x7f\x45\x4c\x46\x02\x01\x01\x00\n\xff\xfe\xfd\n", 13), false, 0},
      {"value before any section", "Windows Registry Editor Version 5.00\n\"A\"=dword:00000001\n", false, 0},
      {"other hive", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=dword:00000001\n",
       false, 0},
      {"empty key name",
       "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K\\\\L]\n\"A\"=dword:00000001\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryKeyNode top;
    EXPECT_EQ(ParseRegistryFile(c.bytes, RegistryHive::CurrentUser, top), c.readable);
    // Counts A and B directly under K and nowhere else, so a section that was refused must not let
    // its values fall into K.
    std::size_t found = 0;
    if (Find(top, u"K", u"A") != nullptr) ++found;
    if (Find(top, u"K", u"B") != nullptr) ++found;
    EXPECT_EQ(found, c.valuesRead);
  }
}

TEST(RegistryFileFormat, AppliesDeletionsAndMergesKeysWithoutRegardToCase) {
  // The older header REGEDIT4 and the short hive name HKLM are taken too. The lines work in order:
  // the second section is the same key as the first, so it overwrites One and removes Two, and the
  // last line removes B together with its sub-key C.
  const std::string text =
      "REGEDIT4\n"
      "[HKLM\\Software\\A]\n"
      "\"One\"=dword:00000001\n"
      "\"Two\"=dword:00000002\n"
      "[HKEY_LOCAL_MACHINE\\software\\a]\n"
      "\"one\"=dword:00000011\n"
      "\"TWO\"=-\n"
      "[HKEY_LOCAL_MACHINE\\Software\\B\\C]\n"
      "\"X\"=\"y\"\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\b]\n";
  RegistryKeyNode top;
  EXPECT_TRUE(ParseRegistryFile(text, RegistryHive::LocalMachine, top));
  const RegistryValue* one = Find(top, u"SOFTWARE\\A", u"ONE");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->name, u"One");  // the first spelling stays
  EXPECT_EQ(one->data, (Bytes{0x11, 0, 0, 0}));
  EXPECT_EQ(Find(top, u"Software\\A", u"Two"), nullptr);
  // These names go straight to FindRegistryKey, which folds them itself; B is looked up in another
  // case than the line that deleted it.
  std::vector<std::u16string_view> b = {u"Software", u"B"};
  EXPECT_EQ(FindRegistryKey(top, b), nullptr);
  std::vector<std::u16string_view> software = {u"software"};
  ASSERT_NE(FindRegistryKey(top, software), nullptr);
  // Three spellings of this key occur in the file or the lookups; the node keeps the one that
  // created it.
  EXPECT_EQ(FindRegistryKey(top, software)->name, u"Software");
}

TEST(RegistryFileFormat, WritesTheExportForm) {
  RegistryKeyNode top;
  RegistryKeyNode& orrery = MakeRegistryKey(top, {u"Software", u"Haldenworks", u"Orrery"});
  // Filling the map by hand means folding by hand: the map key is the lowered name, while the
  // value carries the spelling that is written out.
  orrery.values[u"numservers"] = {u"NumServers", kRegDword, {2, 0, 0, 0}};
  orrery.values[u"servers"] = {u"Servers", kRegBinary, {0xc0, 0xa8, 1, 0x0a, 0x63, 0xea, 0, 0}};
  orrery.values[u""] = {u"", kRegString, RegistryStringData(u"a \"b\" \\c")};
  MakeRegistryKey(top, {u"Software", u"Empty"});
  // The order comes from the maps, not from the insertions: Empty was made last but stands before
  // Haldenworks, and the empty name puts @ ahead of the other values. The top key has no values,
  // so it gets no section, whereas the keys made on the way to Orrery do.
  EXPECT_EQ(SerializeRegistryFile(top, RegistryHive::LocalMachine),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\Software]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Empty]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Haldenworks]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Haldenworks\\Orrery]\n"
            "@=\"a \\\"b\\\" \\\\c\"\n"
            "\"NumServers\"=dword:00000002\n"
            "\"Servers\"=hex:c0,a8,01,0a,63,ea,00,00\n"
            "\n");
}

// Whatever a value holds, writing it and reading it back gives the same type and bytes; the forms
// that cannot hold it fall back to hex.
TEST(RegistryFileFormat, EveryValueSurvivesAWriteAndRead) {
  // Long enough to need many continued lines. The cast keeps the low byte, so the pattern wraps
  // (37 * 7 = 259 gives 3), and as 7 is odd each run of 256 bytes holds every byte value once.
  Bytes long_binary(5000);
  for (std::size_t i = 0; i < long_binary.size(); ++i) long_binary[i] = static_cast<std::uint8_t>(i * 7);
  // Several values do not fit their type's usual form: strings with a line break, half a surrogate
  // pair, no terminator or an odd length, and a dword of two bytes. They must come back with their
  // own type, not as plain binary.
  const std::vector<RegistryValue> values = {
      {u"Plain", kRegString, RegistryStringData(u"text")},
      {u"Empty string", kRegString, RegistryStringData(u"")},
      {u"Line break", kRegString, RegistryStringData(u"two\nlines")},
      {u"Unpaired surrogate", kRegString, RegistryStringData(u"a\xD800z")},
      {u"No terminator", kRegString, {0x41, 0}},
      {u"Odd length", kRegString, {0x41, 0, 0}},
      {u"Zero bytes", kRegString, {}},
      {u"Short dword", kRegDword, {1, 2}},
      {u"Dword", kRegDword, {0xff, 0xff, 0xff, 0xff}},
      {u"Multi", kRegMultiString, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
      {u"Odd type", 0x12345, {9, 8, 7}},
      {u"None", kRegNone, {}},
      {u"Long", kRegBinary, long_binary},
      {u"\u00c9t\u00e9 \"quoted\" \\ name", kRegBinary, {1}},
  };
  RegistryKeyNode top;
  RegistryKeyNode& key = MakeRegistryKey(top, {u"K"});
  for (const RegistryValue& v : values) key.values[FoldRegistryName(v.name)] = v;
  const std::string text = SerializeRegistryFile(top, RegistryHive::CurrentUser);

  // Measures each line without its line feed. The limit leaves a little room beyond the 76 columns
  // after which hex data is continued, for what still has to follow on that line.
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    const std::size_t end = text.find('\n', lineStart);
    EXPECT_LE(end - lineStart, 80u) << text.substr(lineStart, end - lineStart);
    lineStart = end + 1;
  }

  RegistryKeyNode back;
  EXPECT_TRUE(ParseRegistryFile(text, RegistryHive::CurrentUser, back));
  for (const RegistryValue& v : values) {
    // Narrowing the name can spoil a letter such as U+00C9, which is harmless as this is only a
    // label for failures.
    SCOPED_TRACE(std::string(v.name.begin(), v.name.end()));
    const RegistryValue* read = Find(back, u"K", v.name);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->name, v.name);
    EXPECT_EQ(read->type, v.type);
    EXPECT_EQ(read->data, v.data);
  }
  // Comparing the whole text also catches what the loop cannot see, such as an extra value or a
  // changed key name.
  EXPECT_EQ(SerializeRegistryFile(back, RegistryHive::CurrentUser), text);
}

TEST(RegistryFileFormat, SplitsKeyPaths) {
  struct Case {
    std::u16string_view path;
    bool valid;
    std::size_t names;
  };
  // Only one trailing backslash is forgiven. A lone backslash therefore leaves an empty path with
  // no names, but two at the end leave an empty name and are refused.
  const Case cases[] = {
      {u"", true, 0},
      {u"\\", true, 0},
      {u"Software\\Haldenworks\\Orrery", true, 3},
      {u"Software\\Haldenworks\\Orrery\\", true, 3},
      {u"Software\\\\Orrery", false, 0},
      {u"\\Software", false, 0},
      {u"Software\\\\", false, 0},
      {u"Line\nbreak", false, 0},
      {u"Bad\xDC00surrogate", false, 0},
      {u"name with ] and / and spaces", true, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string_view> names;
    EXPECT_EQ(SplitRegistryPath(c.path, names), c.valid) << std::string(c.path.begin(), c.path.end());
    // A refused path must leave names empty, even when its first part, as in Software\\Orrery, was
    // good.
    EXPECT_EQ(names.size(), c.names);
  }
  std::u16string deep;
  // Gives 512 names and a trailing backslash that does not count, which is exactly the limit; the
  // k added below makes the 513th.
  for (std::size_t i = 0; i < kMaxRegistryDepth; ++i) deep += u"k\\";
  std::vector<std::u16string_view> names;
  EXPECT_TRUE(SplitRegistryPath(deep, names));
  EXPECT_FALSE(SplitRegistryPath(deep + u"k", names));
}

}  // namespace
}  // namespace platform
