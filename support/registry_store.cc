/*
 * Reads, writes and deletes registry values below a base path kept for each of two roots.
 * SetRegBasePath comes first, since until then sub-keys are taken from the top of the hive. Each
 * access then has FormKeyPath turn root and sub-key into a hive and a full key path, and passes
 * these to the platform layer. Readers return 1 or 0, while writers return nothing and drop
 * failures silently.
 */
#include "support/registry_store.h"

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/registry_file_format.h"
#include "platform/registry.h"
#include "support/utf16.h"

namespace {

// Bytes a string value may hold to be read, terminator included.
constexpr std::size_t kMaxStringBytes = 1024;

// Indexed directly by root, so the two root constants must be 0 and 1. Code that uses a root as
// index has to reject other values first.
char16_t g_basePaths[2][kMaxPathUnits] = {};

bool HiveOf(int root, platform::RegistryHive& hive) {
  if (root == RegRootMachine) {
    hive = platform::RegistryHive::LocalMachine;
  } else if (root == RegRootUser) {
    hive = platform::RegistryHive::CurrentUser;
  } else {
    return false;
  }
  return true;
}

// "<base path>\<sub-key>", refused when it would not fit a path buffer. With no base path set the
// sub-key is taken from the top of the hive.
bool FormKeyPath(int root, const char16_t* subKey, platform::RegistryHive& hive, std::u16string& keyPath) {
  // This must come before the array access below, because it is what rules out an index outside
  // g_basePaths.
  if (!HiveOf(root, hive)) return false;
  const std::u16string_view base(g_basePaths[root]);
  const std::u16string_view sub(subKey != nullptr ? subKey : u"");
  // A base of 100 units and a sub-key of 158 make 259 with the backslash and fit; one unit more is
  // refused, since a cut path would name another key. The backslash is counted even when the base
  // is empty.
  if (base.size() + 1 + sub.size() >= kMaxPathUnits) return false;
  keyPath.clear();
  if (!base.empty()) {
    keyPath.append(base);
    keyPath.push_back(u'\\');
  }
  keyPath.append(sub);
  return true;
}

// A null name becomes the empty name, which in the registry means the key's default value.
std::u16string_view NameOf(const char16_t* name) { return name != nullptr ? name : u""; }

// Finds the value when it has the expected type.
bool Query(int root, const char16_t* subKey, const char16_t* name, std::uint32_t type,
           platform::RegistryValue& value) {
  platform::RegistryHive hive;
  std::u16string keyPath;
  if (!FormKeyPath(root, subKey, hive, keyPath)) return false;
  return platform::QueryRegistryValue(hive, keyPath, NameOf(name), value) == platform::RegistryResult::Ok &&
         value.type == type;
}

void Set(int root, const char16_t* subKey, const char16_t* name, std::uint32_t type,
         std::span<const std::uint8_t> data) {
  platform::RegistryHive hive;
  std::u16string keyPath;
  if (!FormKeyPath(root, subKey, hive, keyPath)) return;
  platform::SetRegistryValue(hive, keyPath, NameOf(name), type, data);
}

}  // namespace

void SetRegBasePath(int root, const char16_t* path) {
  if (root != RegRootMachine && root != RegRootUser) return;
  // Unlike the joined path, an overlong base path is cut to the buffer. Null clears it.
  CopyTruncated(g_basePaths[root], kMaxPathUnits, path != nullptr ? path : u"");
}

int ReadRegString(int root, const char16_t* subKey, const char16_t* name, char16_t* out,
                  std::uint32_t outChars) {
  if (out == nullptr || outChars == 0) return 0;
  platform::RegistryValue value;
  // A value above 1024 bytes, or 512 units with the terminator, is refused. A shorter one that
  // exceeds the caller's buffer is cut and still counts as success.
  if (!Query(root, subKey, name, platform::kRegString, value) || value.data.size() > kMaxStringBytes)
    return 0;
  std::u16string text;
  // Units are stored low byte first, so 41 00 gives 'A'. The bound ignores an odd last byte, and
  // data without a terminator simply ends the loop.
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const auto unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  CopyTruncated(out, outChars, text);
  return 1;
}

int ReadRegDword(int root, const char16_t* subKey, const char16_t* name, std::uint32_t* out) {
  if (out == nullptr) return 0;
  platform::RegistryValue value;
  // Any length other than four bytes is a failure, and *out then keeps its old value, so callers
  // can preset a default.
  if (!Query(root, subKey, name, platform::kRegDword, value) || value.data.size() != 4) return 0;
  const std::vector<std::uint8_t>& d = value.data;
  *out = static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
         (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
  return 1;
}

// Does not go through Query, which reports a wrong type and a missing value alike, whereas here
// *size is set for any value found. With room for 4 bytes and a value of 10, the call returns 0,
// sets *size to 10 and leaves out untouched. When no value is found, *size keeps what the caller
// put there.
int ReadRegBinary(int root, const char16_t* subKey, const char16_t* name, void* out, std::uint32_t* size) {
  if (size == nullptr || (out == nullptr && *size != 0)) return 0;
  platform::RegistryValue value;
  platform::RegistryHive hive;
  std::u16string keyPath;
  if (!FormKeyPath(root, subKey, hive, keyPath) ||
      platform::QueryRegistryValue(hive, keyPath, NameOf(name), value) != platform::RegistryResult::Ok) {
    return 0;
  }
  // As the registry's own query does, the size tells the value's length even when it does not fit.
  const std::uint32_t capacity = *size;
  *size = value.data.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value.data.size());
  if (value.type != platform::kRegBinary || value.data.size() > capacity) return 0;
  // For an empty value out may be null, which memcpy does not allow even for zero bytes.
  if (!value.data.empty()) std::memcpy(out, value.data.data(), value.data.size());
  return 1;
}

void WriteRegString(int root, const char16_t* subKey, const char16_t* name, const char16_t* text) {
  if (text == nullptr) return;
  Set(root, subKey, name, platform::kRegString, platform::RegistryStringData(text));
}

void WriteRegDword(int root, const char16_t* subKey, const char16_t* name, std::uint32_t value) {
  // Low byte first, whatever the processor's order, to match ReadRegDword: 0x12345678 is stored as
  // 78 56 34 12.
  const std::uint8_t data[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value >> 16),
                                static_cast<std::uint8_t>(value >> 24)};
  Set(root, subKey, name, platform::kRegDword, data);
}

void WriteRegBinary(int root, const char16_t* subKey, const char16_t* name, const void* bytes,
                    std::uint32_t count) {
  // Null bytes with a count of 0 are accepted and store an empty value.
  if (bytes == nullptr && count != 0) return;
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  Set(root, subKey, name, platform::kRegBinary, std::span<const std::uint8_t>(begin, count));
}

void DeleteRegValue(int root, const char16_t* subKey, const char16_t* name) {
  platform::RegistryHive hive;
  std::u16string keyPath;
  if (!FormKeyPath(root, subKey, hive, keyPath)) return;
  platform::DeleteRegistryValue(hive, keyPath, NameOf(name));
}

int DeleteRegSubKey(int root, const char16_t* subKey) {
  // An empty sub-key would name the base key itself, which is not below it.
  if (subKey == nullptr || subKey[0] == u'\0') return 0;
  platform::RegistryHive hive;
  std::u16string keyPath;
  if (!FormKeyPath(root, subKey, hive, keyPath)) return 0;
  return platform::DeleteRegistryKey(hive, keyPath, false) == platform::RegistryResult::Ok ? 1 : 0;
}

// An unknown root gives a text and not null, so the result can be printed without a check.
const char16_t* RegRootName(int root) {
  if (root == RegRootMachine) return u"HKEY_LOCAL_MACHINE";
  if (root == RegRootUser) return u"HKEY_CURRENT_USER";
  return u"ERROR";
}
