/*
 * Checks the registry store against a registry private to each test. The fixture points both roots
 * at the same base path, then the tests write and read through the store. Where a round trip could
 * hide an error made in both directions, they inspect or plant values through the platform layer
 * instead. Several failed reads start from an output filled with a known pattern and expect to
 * find it unchanged.
 */
#include "support/registry_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/private_registry_for_test.h"
#include "support/scratch_folder_for_test.h"
#include "support/utf16.h"

namespace {

using platform::RegistryHive;
using platform::RegistryResult;
using platform::RegistryValue;
using Bytes = std::vector<std::uint8_t>;

constexpr const char16_t* kBase = u"Software\\Haldenworks\\Orrery";

// True only when the listing succeeds, so a failed one cannot pass for an empty hive. A key
// without values still counts as content, because it is listed as a sub-key.
bool HiveIsEmpty(RegistryHive hive) {
  std::vector<RegistryValue> values;
  std::vector<std::u16string> subKeys;
  return platform::ListRegistryKey(hive, u"", values, subKeys) == RegistryResult::Ok && values.empty() &&
         subKeys.empty();
}

// Each test gets a store of its own (tests may run at the same time).
class RegistryStoreTest : public ::testing::Test {
 protected:
  // The base paths belong to the whole process and KeyPathsThatDoNotFitFail replaces both, so they
  // are set afresh for each test. If the folder is not ready, the ASSERT keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    SetRegBasePath(RegRootMachine, kBase);
    SetRegBasePath(RegRootUser, kBase);
  }

  // Must stay declared before registry_, which takes its folder path from it. Members are
  // destroyed in reverse order, so registry_ goes while the folder still exists.
  ScratchFolder scratch_;
  PrivateRegistry registry_{scratch_.RootUtf8()};
};

TEST_F(RegistryStoreTest, WritesReadBackUnderTheBaseKeyOfEachRoot) {
  const std::uint8_t servers[] = {0xC0, 0xA8, 0x01, 0x0A, 0x63, 0xEA, 0x00, 0x00};
  WriteRegDword(RegRootMachine, u"", u"NumServers", 1);
  WriteRegBinary(RegRootMachine, u"", u"Servers", servers, sizeof servers);
  WriteRegString(RegRootUser, u"Sub", u"Name", u"Gr\u00fc\u00dfe \"quoted\" C:\\path");
  WriteRegDword(RegRootUser, u"", u"NumServers", 0xFFFFFFFF);

  std::uint32_t number = 0;
  EXPECT_EQ(ReadRegDword(RegRootMachine, u"", u"numservers", &number), 1);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(ReadRegDword(RegRootUser, u"", u"NumServers", &number), 1);
  EXPECT_EQ(number, 0xFFFFFFFFu);
  std::uint8_t table[8] = {};
  std::uint32_t size = sizeof table;
  EXPECT_EQ(ReadRegBinary(RegRootMachine, u"", u"Servers", table, &size), 1);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::memcmp(table, servers, 8), 0);
  char16_t text[64];
  EXPECT_EQ(ReadRegString(RegRootUser, u"SUB", u"name", text, 64), 1);
  EXPECT_EQ(std::u16string(text), u"Gr\u00fc\u00dfe \"quoted\" C:\\path");
  EXPECT_EQ(ReadRegString(RegRootMachine, u"Sub", u"Name", text, 64), 0);

  // The values sit in the base key itself, as the empty sub-key names it.
  RegistryValue value;
  ASSERT_EQ(platform::QueryRegistryValue(RegistryHive::LocalMachine, kBase, u"Servers", value),
            RegistryResult::Ok);
  EXPECT_EQ(value.type, platform::kRegBinary);
  ASSERT_EQ(platform::QueryRegistryValue(RegistryHive::CurrentUser, u"Software\\Haldenworks\\Orrery\\Sub",
                                         u"Name", value),
            RegistryResult::Ok);
  EXPECT_EQ(value.type, platform::kRegString);
  // The stored size includes the terminator: the text has 22 units, so (22 + 1) * 2 = 46 bytes.
  EXPECT_EQ(value.data.size(), (U16Length(text) + 1) * 2);

  // A null name is the key's default value.
  WriteRegDword(RegRootMachine, u"", nullptr, 42);
  EXPECT_EQ(ReadRegDword(RegRootMachine, u"", u"", &number), 1);
  EXPECT_EQ(number, 42u);
}

// A value of another type reads as 0 and the output stays as it was.
TEST_F(RegistryStoreTest, AValueOfTheWrongTypeReadsAsMissing) {
  WriteRegString(RegRootMachine, u"", u"NumServers", u"3");
  WriteRegString(RegRootMachine, u"", u"ServersText", u"C0A8010A63EA0000");
  WriteRegDword(RegRootMachine, u"", u"ServersNumber", 7);
  // Four bytes, just as long as a REG_DWORD, so only the type can tell them apart.
  WriteRegBinary(RegRootMachine, u"", u"Bytes", "\x03\x00\x00\x00", 4);
  const std::uint8_t odd[] = {3, 0};
  // The right type, but two bytes where four are needed. WriteRegDword cannot produce this, so the
  // platform layer plants it.
  platform::SetRegistryValue(RegistryHive::LocalMachine, kBase, u"ShortDword", platform::kRegDword, odd);
  platform::SetRegistryValue(RegistryHive::LocalMachine, kBase, u"Expand", platform::kRegExpandString,
                             Bytes{0x41, 0, 0, 0});

  std::uint32_t number = 99;
  EXPECT_EQ(ReadRegDword(RegRootMachine, u"", u"NumServers", &number), 0);
  EXPECT_EQ(ReadRegDword(RegRootMachine, u"", u"Bytes", &number), 0);
  EXPECT_EQ(ReadRegDword(RegRootMachine, u"", u"ShortDword", &number), 0);
  EXPECT_EQ(ReadRegDword(RegRootMachine, u"", u"Missing", &number), 0);
  EXPECT_EQ(number, 99u);

  std::uint8_t table[16];
  std::memset(table, 0xAB, sizeof table);
  for (const char16_t* name : {u"ServersText", u"ServersNumber"}) {
    // Set again for each name, because the call replaces it with the value's length even when it
    // fails.
    std::uint32_t size = sizeof table;
    EXPECT_EQ(ReadRegBinary(RegRootMachine, u"", name, table, &size), 0);
  }
  EXPECT_EQ(table[0], 0xAB);

  char16_t text[8] = u"keep";
  EXPECT_EQ(ReadRegString(RegRootMachine, u"", u"ServersNumber", text, 8), 0);
  EXPECT_EQ(ReadRegString(RegRootMachine, u"", u"Expand", text, 8), 0);
  EXPECT_EQ(std::u16string(text), u"keep");
}

// Each case writes the same value name, so a write must also replace the longer or shorter bytes
// left by the case before. An empty value is a success with size 0, while 17 bytes against 16 fail
// and report 17.
TEST_F(RegistryStoreTest, BinaryReadsFitTheBufferOrFailWithTheValuesSize) {
  struct Case {
    std::uint32_t valueBytes;
    std::uint32_t buffer;
    int result;
  };
  const Case cases[] = {{12, 16, 1}, {16, 16, 1}, {24, 16, 0},
                        {0, 16, 1},  {17, 16, 0}, {3 * 1024 * 1024, 16, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueBytes);
    std::vector<std::uint8_t> bytes(c.valueBytes);
    // Counts up from 1, so the first 16 bytes are 1 to 16. None equals the 0xEE filler, and a
    // stray copy shows.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    WriteRegBinary(RegRootMachine, u"", u"Servers", bytes.data(), c.valueBytes);
    std::vector<std::uint8_t> buffer(c.buffer, 0xEE);
    std::uint32_t size = c.buffer;
    EXPECT_EQ(ReadRegBinary(RegRootMachine, u"", u"Servers", buffer.data(), &size), c.result);
    EXPECT_EQ(size, c.valueBytes);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      // 12 bytes read into 16 leave offsets 12 to 15 at the filler; after a failed read all 16
      // must still hold it.
      const std::uint8_t expected = (c.result == 1 && i < c.valueBytes) ? bytes[i] : 0xEE;
      ASSERT_EQ(buffer[i], expected) << i;
    }
  }
  std::uint32_t size = 16;
  std::uint8_t buffer[16];
  EXPECT_EQ(ReadRegBinary(RegRootMachine, u"", u"Missing", buffer, &size), 0);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(ReadRegBinary(RegRootMachine, u"", u"Servers", buffer, nullptr), 0);
}

TEST_F(RegistryStoreTest, StringReadsAreCutToTheBufferAndLimitedTo1024Bytes) {
  const std::u16string fits(511, u'x');     // 1024 bytes with the terminator
  const std::u16string tooLong(512, u'y');  // 1026 bytes
  const std::u16string huge(2 * 1024 * 1024, u'z');
  WriteRegString(RegRootUser, u"", u"Fits", fits.c_str());
  WriteRegString(RegRootUser, u"", u"TooLong", tooLong.c_str());
  WriteRegString(RegRootUser, u"", u"Huge", huge.c_str());
  WriteRegString(RegRootUser, u"", u"Short", u"abcdef");

  // Room for 600 units, more than the 513 TooLong needs with its terminator, so its refusal comes
  // from the 1024-byte limit and not from the buffer.
  std::vector<char16_t> out(600, u'#');
  EXPECT_EQ(ReadRegString(RegRootUser, u"", u"Fits", out.data(), 600), 1);
  EXPECT_EQ(std::u16string(out.data()), fits);
  EXPECT_EQ(ReadRegString(RegRootUser, u"", u"TooLong", out.data(), 600), 0);
  EXPECT_EQ(ReadRegString(RegRootUser, u"", u"Huge", out.data(), 600), 0);
  EXPECT_EQ(std::u16string(out.data()), fits);

  char16_t small[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(ReadRegString(RegRootUser, u"", u"Short", small, 4), 1);
  EXPECT_EQ(std::u16string(small), u"abc");
  EXPECT_EQ(ReadRegString(RegRootUser, u"", u"Short", small, 0), 0);
  EXPECT_EQ(ReadRegString(RegRootUser, u"", u"Short", nullptr, 4), 0);
}

// "<base>\<sub-key>" must fit 260 units with its terminator; a longer one fails every operation
// and creates nothing.
TEST_F(RegistryStoreTest, KeyPathsThatDoNotFitFail) {
  const std::u16string base(200, u'b');
  SetRegBasePath(RegRootMachine, base.c_str());
  const std::u16string fits(258 - base.size(), u's');  // 200 + 1 + 58 = 259 units
  // 59 units: 200 + 1 + 59 = 260 leaves no room for the terminator.
  const std::u16string tooLong = fits + u"t";
  WriteRegDword(RegRootMachine, fits.c_str(), u"V", 5);
  std::uint32_t number = 0;
  EXPECT_EQ(ReadRegDword(RegRootMachine, fits.c_str(), u"V", &number), 1);
  EXPECT_EQ(number, 5u);
  EXPECT_EQ(DeleteRegSubKey(RegRootMachine, fits.c_str()), 1);
  // Deleting the sub-key leaves the base key behind, and HiveIsEmpty would count it, so the hive
  // is wiped before the refused writes.
  PrivateRegistry::Clear(RegistryHive::LocalMachine);

  WriteRegDword(RegRootMachine, tooLong.c_str(), u"V", 5);
  WriteRegString(RegRootMachine, tooLong.c_str(), u"S", u"s");
  WriteRegBinary(RegRootMachine, tooLong.c_str(), u"B", "b", 1);
  EXPECT_TRUE(HiveIsEmpty(RegistryHive::LocalMachine));
  // Plants the overlong key directly. Without it the read and the deletes below would find nothing
  // whatever the path length, and their results would prove nothing.
  platform::SetRegistryValue(RegistryHive::LocalMachine, base + u"\\" + tooLong, u"V", platform::kRegDword,
                             Bytes{5, 0, 0, 0});
  EXPECT_EQ(ReadRegDword(RegRootMachine, tooLong.c_str(), u"V", &number), 0);
  EXPECT_EQ(DeleteRegSubKey(RegRootMachine, tooLong.c_str()), 0);
  DeleteRegValue(RegRootMachine, tooLong.c_str(), u"V");
  RegistryValue value;
  EXPECT_EQ(platform::QueryRegistryValue(RegistryHive::LocalMachine, base + u"\\" + tooLong, u"V", value),
            RegistryResult::Ok);

  // The base path itself is cut to 259 units.
  const std::u16string longBase(300, u'c');
  // 300 units are cut to 259. The backslash that joins even an empty sub-key makes 260, which no
  // longer fits with the terminator, so the write creates nothing.
  SetRegBasePath(RegRootUser, longBase.c_str());
  WriteRegDword(RegRootUser, u"", u"V", 1);
  EXPECT_TRUE(HiveIsEmpty(RegistryHive::CurrentUser));
}

TEST_F(RegistryStoreTest, OnlyTheTwoRootsExist) {
  EXPECT_EQ(std::u16string(RegRootName(RegRootMachine)), u"HKEY_LOCAL_MACHINE");
  EXPECT_EQ(std::u16string(RegRootName(RegRootUser)), u"HKEY_CURRENT_USER");
  for (int root : {2, -1, 1000}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(std::u16string(RegRootName(root)), u"ERROR");
    SetRegBasePath(root, u"Elsewhere");
    WriteRegDword(root, u"", u"V", 1);
    WriteRegString(root, u"", u"S", u"s");
    WriteRegBinary(root, u"", u"B", "b", 1);
    std::uint32_t number = 0;
    EXPECT_EQ(ReadRegDword(root, u"", u"V", &number), 0);
    char16_t text[4];
    EXPECT_EQ(ReadRegString(root, u"", u"S", text, 4), 0);
    std::uint32_t size = 4;
    EXPECT_EQ(ReadRegBinary(root, u"", u"B", text, &size), 0);
    EXPECT_EQ(DeleteRegSubKey(root, u"Sub"), 0);
    DeleteRegValue(root, u"", u"V");
  }
  // One check after the loop is enough: had a write slipped through, DeleteRegValue might have
  // removed its value, but the key it created would remain.
  EXPECT_TRUE(HiveIsEmpty(RegistryHive::LocalMachine));
  EXPECT_TRUE(HiveIsEmpty(RegistryHive::CurrentUser));
  // The refused calls did not touch the real base paths either.
  WriteRegDword(RegRootMachine, u"", u"V", 3);
  RegistryValue value;
  EXPECT_EQ(platform::QueryRegistryValue(RegistryHive::LocalMachine, kBase, u"V", value), RegistryResult::Ok);
}

TEST_F(RegistryStoreTest, DeletesValuesAndLeafSubKeysOnly) {
  WriteRegDword(RegRootUser, u"Parent\\Child", u"V", 1);
  WriteRegDword(RegRootUser, u"Parent", u"V", 2);
  WriteRegDword(RegRootUser, u"", u"Top", 3);

  EXPECT_EQ(DeleteRegSubKey(RegRootUser, u"Parent"), 0);
  std::uint32_t number = 0;
  EXPECT_EQ(ReadRegDword(RegRootUser, u"Parent", u"V", &number), 1);
  EXPECT_EQ(DeleteRegSubKey(RegRootUser, u"parent\\CHILD"), 1);
  EXPECT_EQ(ReadRegDword(RegRootUser, u"Parent\\Child", u"V", &number), 0);
  // With Child gone Parent is a leaf. It still holds V: values do not keep a key from being
  // deleted.
  EXPECT_EQ(DeleteRegSubKey(RegRootUser, u"Parent"), 1);
  EXPECT_EQ(DeleteRegSubKey(RegRootUser, u"Parent"), 0);
  // An empty or null sub-key stands for the base key, which must survive. It has no sub-keys left
  // by now, so they are not the reason for the refusal.
  EXPECT_EQ(DeleteRegSubKey(RegRootUser, u""), 0);
  EXPECT_EQ(DeleteRegSubKey(RegRootUser, nullptr), 0);
  EXPECT_EQ(ReadRegDword(RegRootUser, u"", u"Top", &number), 1);

  DeleteRegValue(RegRootUser, u"", u"TOP");
  EXPECT_EQ(ReadRegDword(RegRootUser, u"", u"Top", &number), 0);
  DeleteRegValue(RegRootUser, u"Missing", u"Top");
  DeleteRegValue(RegRootUser, u"", u"Top");
}

}  // namespace
