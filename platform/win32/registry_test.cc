/*
 * Runs the registry calls on the real registry and checks them against direct Win32 calls, so that
 * what one side writes the other reads. RegistryBackendTest runs its tests once per hive, in one
 * key that is deleted before and after each test; the machine runs therefore need the right to
 * write to that hive. The environment setting that moves the hives is unset while they run,
 * because the direct calls would otherwise look in a different place from the backend. The last
 * two tests stand outside that fixture and save and restore the setting themselves.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text_encoding.h"
#include "support/registry_store.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The same path twice, for the system's calls and for the backend; the two must stay equal, or the
// tests look in one key and clean up another.
constexpr const wchar_t* kKey = L"Software\\Orrery registry backend test";
constexpr const char16_t* kKeyPath = u"Software\\Orrery registry backend test";

// The bytes as the registry stores a string: low byte first, then a closing zero unit. So "ü"
// (0x00FC) gives FC 00 00 00.
Bytes Utf16Data(std::u16string_view text) {
  Bytes data;
  for (const char16_t unit : text) {
    data.push_back(static_cast<std::uint8_t>(unit));
    data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

HKEY SystemRoot(RegistryHive hive) { return hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The tests work on the prefix's real hives, in a key of their own that each test starts without.
class RegistryBackendTest : public ::testing::TestWithParam<RegistryHive> {
 protected:
  void SetUp() override {
    saved_ = EnvironmentValue("ORRERY_REGISTRY_KEY");
    SetEnvironmentValue("ORRERY_REGISTRY_KEY", nullptr);
    RegDeleteTreeW(SystemRoot(GetParam()), kKey);
  }
  void TearDown() override {
    RegDeleteTreeW(SystemRoot(GetParam()), kKey);
    SetEnvironmentValue("ORRERY_REGISTRY_KEY", saved_ ? saved_->c_str() : nullptr);
  }
  // Sets a value with the system's own call, beside the backend.
  void SetDirectly(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    // A failed assertion leaves this helper, not the test that called it, so the test goes on
    // without the value.
    ASSERT_EQ(RegCreateKeyExW(SystemRoot(GetParam()), kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  std::optional<std::string> saved_;
};

TEST_P(RegistryBackendTest, ReadsValuesOfEveryTypeTheSystemWrote) {
  const wchar_t text[] = L"C:\\ProgramData\\Gr\u00fc\u00dfe";
  // Four different bytes, so a wrong byte order shows: the data must read D4 C3 B2 A1.
  const DWORD number = 0xA1B2C3D4;
  const std::uint8_t servers[] = {0xC0, 0xA8, 0x01, 0x0A, 0x63, 0xEA, 0x00, 0x00};
  const std::uint64_t wide = 0x0102030405060708ull;
  // The literal adds its own zero after the written ones, which closes the list: 9 units, 18
  // bytes.
  const wchar_t multi[] = L"one\0two\0";
  SetDirectly(L"Text", REG_SZ, text, sizeof text);
  SetDirectly(L"Expand", REG_EXPAND_SZ, L"%TEMP%", 14);
  SetDirectly(L"Number", REG_DWORD, &number, 4);
  SetDirectly(L"Servers", REG_BINARY, servers, sizeof servers);
  SetDirectly(L"Wide", REG_QWORD, &wide, 8);
  SetDirectly(L"Multi", REG_MULTI_SZ, multi, sizeof multi);
  SetDirectly(L"", REG_SZ, L"default", 16);
  SetDirectly(L"Empty", REG_BINARY, nullptr, 0);

  // Some names differ in case from those written, "text" for "Text" and "NUMBER" for "Number",
  // because the lookup must ignore case.
  const struct {
    std::u16string_view name;
    std::uint32_t type;
    Bytes data;
  } cases[] = {
      {u"text", kRegString, Utf16Data(u"C:\\ProgramData\\Gr\u00fc\u00dfe")},
      {u"Expand", kRegExpandString, Utf16Data(u"%TEMP%")},
      {u"NUMBER", kRegDword, {0xD4, 0xC3, 0xB2, 0xA1}},
      {u"Servers", kRegBinary, Bytes(servers, servers + sizeof servers)},
      {u"Wide", kRegQword, {8, 7, 6, 5, 4, 3, 2, 1}},
      {u"Multi", kRegMultiString, {'o', 0, 'n', 0, 'e', 0, 0, 0, 't', 0, 'w', 0, 'o', 0, 0, 0, 0, 0}},
      {u"", kRegString, Utf16Data(u"default")},
      {u"Empty", kRegBinary, {}},
  };
  for (const auto& c : cases) {
    RegistryValue value;
    ASSERT_EQ(QueryRegistryValue(GetParam(), kKeyPath, c.name, value), RegistryResult::Ok) << ToUtf8(c.name);
    EXPECT_EQ(value.type, c.type) << ToUtf8(c.name);
    EXPECT_EQ(value.data, c.data) << ToUtf8(c.name);
  }
  std::vector<RegistryValue> values;
  std::vector<std::u16string> subKeys;
  ASSERT_EQ(ListRegistryKey(GetParam(), std::u16string(kKeyPath) + u"\\", values, subKeys), RegistryResult::Ok);
  std::vector<std::u16string> names;
  for (const RegistryValue& value : values) names.push_back(value.name);
  // Sorted order, with the empty name first. The spelling is the stored one, since listing takes
  // names from the enumeration and not from a caller.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"", u"Empty", u"Expand", u"Multi", u"Number", u"Servers", u"Text",
                                                 u"Wide"}));
  EXPECT_TRUE(subKeys.empty());
}

TEST_P(RegistryBackendTest, WritesWhatTheSystemReadsBack) {
  const Bytes dword = {1, 0, 0, 0};
  // The test key doesn't exist yet, so this one write has to create it, Sub and Deeper.
  ASSERT_EQ(SetRegistryValue(GetParam(), std::u16string(kKeyPath) + u"\\Sub\\Deeper", u"Flag", kRegDword, dword),
            RegistryResult::Ok);
  HKEY key = nullptr;
  const std::wstring deeper = std::wstring(kKey) + L"\\Sub\\Deeper";
  ASSERT_EQ(RegOpenKeyExW(SystemRoot(GetParam()), deeper.c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(key, L"Flag", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 1u);

  EXPECT_EQ(CreateRegistryKey(GetParam(), std::u16string(kKeyPath) + u"\\Other"), RegistryResult::Ok);
  std::vector<RegistryValue> values;
  std::vector<std::u16string> subKeys;
  ASSERT_EQ(ListRegistryKey(GetParam(), kKeyPath, values, subKeys), RegistryResult::Ok);
  // Other was made after Sub but sorts before it; Deeper is missing because listing goes one level
  // down.
  EXPECT_EQ(subKeys, (std::vector<std::u16string>{u"Other", u"Sub"}));
}

TEST_P(RegistryBackendTest, MissingKeysValuesAndBadNamesAreTold) {
  RegistryValue value;
  const std::u16string missingKey = std::u16string(kKeyPath) + u"\\Missing";
  // Here the whole test key is absent; further down it exists and just the value is missing. Both
  // must give NotFound.
  EXPECT_EQ(QueryRegistryValue(GetParam(), missingKey, u"V", value), RegistryResult::NotFound);
  EXPECT_EQ(DeleteRegistryValue(GetParam(), missingKey, u"V"), RegistryResult::NotFound);
  EXPECT_EQ(DeleteRegistryKey(GetParam(), missingKey, false), RegistryResult::NotFound);
  std::vector<RegistryValue> values;
  std::vector<std::u16string> subKeys;
  EXPECT_EQ(ListRegistryKey(GetParam(), missingKey, values, subKeys), RegistryResult::NotFound);
  ASSERT_EQ(CreateRegistryKey(GetParam(), kKeyPath), RegistryResult::Ok);
  EXPECT_EQ(QueryRegistryValue(GetParam(), kKeyPath, u"V", value), RegistryResult::NotFound);
  EXPECT_EQ(DeleteRegistryValue(GetParam(), kKeyPath, u"V"), RegistryResult::NotFound);

  const Bytes data = {1};
  // The length is given because a string built from the bare pointer would end at the first zero.
  const std::u16string withZero(u"a\0b", 3);
  EXPECT_EQ(SetRegistryValue(GetParam(), std::u16string(kKeyPath) + u"\\\\Empty name", u"V", kRegBinary, data),
            RegistryResult::InvalidName);
  EXPECT_EQ(SetRegistryValue(GetParam(), kKeyPath, withZero, kRegBinary, data), RegistryResult::InvalidName);
  EXPECT_EQ(SetRegistryValue(GetParam(), std::u16string(kKeyPath) + u"\\" + withZero, u"V", kRegBinary, data),
            RegistryResult::InvalidName);
  // The empty path names the hive's top key, so this must be refused even with subkeys allowed.
  EXPECT_EQ(DeleteRegistryKey(GetParam(), u"", true), RegistryResult::InvalidName);
  // Windows's limit on a key name, kept under Wine too.
  EXPECT_EQ(SetRegistryValue(GetParam(), std::u16string(kKeyPath) + u"\\" + std::u16string(256, u'k'), u"V",
                             kRegBinary, data),
            RegistryResult::InvalidName);
  // 255 units is the longest name that passes. The limit is for one name, since the whole path is
  // longer than that here.
  EXPECT_EQ(SetRegistryValue(GetParam(), std::u16string(kKeyPath) + u"\\" + std::u16string(255, u'k'), u"V",
                             kRegBinary, data),
            RegistryResult::Ok);
  EXPECT_EQ(DeleteRegistryKey(GetParam(), std::u16string(kKeyPath) + u"\\" + std::u16string(255, u'k'), false),
            RegistryResult::Ok);
  // Empty lists show that the refused writes left nothing behind, such as a key or value cut to
  // "a".
  ASSERT_EQ(ListRegistryKey(GetParam(), kKeyPath, values, subKeys), RegistryResult::Ok);
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(subKeys.empty());
}

TEST_P(RegistryBackendTest, KeysWithSubKeysGoOnlyWhenAsked) {
  const Bytes data = {1, 0, 0, 0};
  const std::u16string parent = std::u16string(kKeyPath) + u"\\Parent";
  ASSERT_EQ(SetRegistryValue(GetParam(), parent + u"\\Child", u"V", kRegDword, data), RegistryResult::Ok);
  ASSERT_EQ(SetRegistryValue(GetParam(), parent, u"V", kRegDword, data), RegistryResult::Ok);
  EXPECT_EQ(DeleteRegistryKey(GetParam(), parent, false), RegistryResult::HasSubKeys);
  RegistryValue value;
  EXPECT_EQ(QueryRegistryValue(GetParam(), parent, u"V", value), RegistryResult::Ok);
  // Child holds a value but no subkey, so a plain delete is enough; the path's different case must
  // not matter.
  EXPECT_EQ(DeleteRegistryKey(GetParam(), std::u16string(kKeyPath) + u"\\parent\\CHILD", false), RegistryResult::Ok);
  ASSERT_EQ(SetRegistryValue(GetParam(), parent + u"\\Again\\Deeper", u"V", kRegDword, data), RegistryResult::Ok);
  EXPECT_EQ(DeleteRegistryKey(GetParam(), parent, true), RegistryResult::Ok);
  EXPECT_EQ(QueryRegistryValue(GetParam(), parent, u"V", value), RegistryResult::NotFound);
  EXPECT_EQ(DeleteRegistryValue(GetParam(), kKeyPath, u"V"), RegistryResult::NotFound);
}

// The store's typed reads over the real registry: a value of another type or one too long reads as
// missing, as it does over the files.
TEST_P(RegistryBackendTest, TheStoreRefusesWrongTypesAndOverlongValues) {
  const int root = GetParam() == RegistryHive::LocalMachine ? RegRootMachine : RegRootUser;
  SetRegBasePath(root, kKeyPath);
  const DWORD number = 7;
  SetDirectly(L"NumServers", REG_SZ, L"7", 4);
  SetDirectly(L"Servers", REG_DWORD, &number, 4);
  // These 6 bytes are a well-formed UTF-16 "na" with its zero, so the type alone is the reason for
  // refusal.
  SetDirectly(L"Name", REG_BINARY, "n\0a\0\0\0", 6);
  // The right type with 2 bytes where 4 are needed.
  SetDirectly(L"Short", REG_DWORD, &number, 2);
  const std::wstring longest(511, L'x');
  const std::wstring tooLong(512, L'x');
  // 511 units and the zero make 1024 bytes, the longest string that is read; one unit more makes
  // 1026 and is refused. The target of 600 units has room for both, so it isn't what sets the
  // limit.
  SetDirectly(L"Longest", REG_SZ, longest.c_str(), 1024);
  SetDirectly(L"TooLong", REG_SZ, tooLong.c_str(), 1026);
  std::uint32_t read = 99;
  EXPECT_EQ(ReadRegDword(root, u"", u"NumServers", &read), 0);
  EXPECT_EQ(ReadRegDword(root, u"", u"Short", &read), 0);
  EXPECT_EQ(read, 99u);
  std::uint8_t buffer[8];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(ReadRegBinary(root, u"", u"Servers", buffer, &size), 0);
  // A refused read still reports the stored size: it went in as 8 and comes back as 4.
  EXPECT_EQ(size, 4u);
  char16_t text[600];
  EXPECT_EQ(ReadRegString(root, u"", u"Name", text, 600), 0);
  EXPECT_EQ(ReadRegString(root, u"", u"Longest", text, 600), 1);
  EXPECT_EQ(std::u16string(text), std::u16string(511, u'x'));
  EXPECT_EQ(ReadRegString(root, u"", u"TooLong", text, 600), 0);
  EXPECT_EQ(ReadRegString(root, u"", u"Missing", text, 600), 0);
  EXPECT_EQ(ReadRegDword(root, u"Missing key", u"NumServers", &read), 0);

  // Replaces the string value of the same name, type included, so the read that was refused above
  // now works.
  WriteRegDword(root, u"", u"NumServers", 3);
  EXPECT_EQ(ReadRegDword(root, u"", u"NumServers", &read), 1);
  EXPECT_EQ(read, 3u);
  // The base path outlasts the test object, so it is set back here.
  SetRegBasePath(root, u"");
}

INSTANTIATE_TEST_SUITE_P(BothHives, RegistryBackendTest,
                         ::testing::Values(RegistryHive::LocalMachine, RegistryHive::CurrentUser),
                         [](const ::testing::TestParamInfo<RegistryHive>& hive) {
                           return hive.param == RegistryHive::LocalMachine ? "Machine" : "User";
                         });

// A 32-bit program on 64-bit Windows writes the machine hive's 32-bit view, where 32-bit installers
// put their settings.
TEST(RegistryView, AThirtyTwoBitProgramSeesTheMachinesThirtyTwoBitView) {
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) GTEST_SKIP() << "not a 32-bit program on 64-bit Windows";
  const std::optional<std::string> saved = EnvironmentValue("ORRERY_REGISTRY_KEY");
  SetEnvironmentValue("ORRERY_REGISTRY_KEY", nullptr);
  const Bytes data = {5, 0, 0, 0};
  ASSERT_EQ(SetRegistryValue(RegistryHive::LocalMachine, kKeyPath, u"View", kRegDword, data), RegistryResult::Ok);
  HKEY key = nullptr;
  const std::wstring redirected = L"Software\\WOW6432Node\\Orrery registry backend test";
  // Looks through the 64-bit view, where the 32-bit settings lie below WOW6432Node, so the check
  // doesn't depend on the redirection it tests.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, redirected.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  if (key != nullptr) RegCloseKey(key);
  EXPECT_EQ(DeleteRegistryKey(RegistryHive::LocalMachine, kKeyPath, true), RegistryResult::Ok);
  SetEnvironmentValue("ORRERY_REGISTRY_KEY", saved ? saved->c_str() : nullptr);
}

// The tests' stand-in hives lie below the user's key and leave the real hives alone.
TEST(RegistryStandIn, TheSettingMovesBothHivesBelowTheUsersKey) {
  const std::optional<std::string> saved = EnvironmentValue("ORRERY_REGISTRY_KEY");
  SetEnvironmentValue("ORRERY_REGISTRY_KEY", "Orrery stand-in test");
  const Bytes data = {9, 0, 0, 0};
  EXPECT_EQ(SetRegistryValue(RegistryHive::LocalMachine, u"Software\\Here", u"V", kRegDword, data), RegistryResult::Ok);
  // The setting can go back before the checks, since they use direct calls that don't read it.
  SetEnvironmentValue("ORRERY_REGISTRY_KEY", saved ? saved->c_str() : nullptr);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Orrery stand-in test\\HKEY_LOCAL_MACHINE\\Software\\Here", 0,
                          KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  if (key != nullptr) RegCloseKey(key);
  // Holds as long as the machine's real hive has no such key of its own.
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Here", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Orrery stand-in test");
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Orrery stand-in test");
}

}  // namespace
}  // namespace platform
