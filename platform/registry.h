// The registry: a tree of keys per hive, each key holding named, typed values. Key paths are
// relative to the hive, their names separated by backslashes ("Software\Haldenworks\Orrery"); one
// trailing backslash is allowed and changes nothing, an empty path names the hive's own top key.
// Key names and value names compare without regard to the case of the letters A to Z. The value
// name "" is the key's default value.
//
// Where the hives live:
// - Linux: one text file per hive in the registry export format (platform/registry_files.h says
//   where and how it is read and written). Several threads and processes may change it at once.
// - Windows: the system's registry itself, HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER; a 32-bit
//   program sees the 32-bit view of the machine hive (Software\WOW6432Node on 64-bit Windows), as
//   the system arranges. When the environment setting ORRERY_REGISTRY_KEY is set and not empty
//   (tests), the hives are instead the keys HKEY_CURRENT_USER\Software\<setting>\HKEY_LOCAL_MACHINE
//   and ...\HKEY_CURRENT_USER, made when first needed. Writing the machine hive needs an
//   administrator there; without one, changes to it fail.
//
// On Windows a key name is at most 255 units long, the system's limit; a longer one is refused
// (InvalidName). Every function may be called from any thread. Nothing throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegistryHive { LocalMachine, CurrentUser };

// Value types, numbered as the registry numbers them. Other numbers are kept as they are.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegString = 1;
inline constexpr std::uint32_t kRegExpandString = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegLink = 6;
inline constexpr std::uint32_t kRegMultiString = 7;
inline constexpr std::uint32_t kRegQword = 11;

enum class RegistryResult {
  Ok,
  NotFound,     // the key or value does not exist
  HasSubKeys,   // a key to delete on its own still has sub-keys
  InvalidName,  // a key path or name that cannot be stored (empty key name, zero unit; on Linux a line break)
  Failed,       // the store cannot be read or written
};

// One value. A string value (kRegString, kRegExpandString) holds its UTF-16LE units and the
// terminating zero unit; a kRegDword value holds 4 bytes, little-endian.
struct RegistryValue {
  std::u16string name;
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
};

// Finds the value name in the key. NotFound when the key or the value is missing (on Linux also when
// the store file is missing or its line could not be read).
RegistryResult QueryRegistryValue(RegistryHive hive, std::u16string_view keyPath, std::u16string_view name,
                                  RegistryValue& value);

// The key's values (names as first stored) and the names of its direct sub-keys, both sorted by
// name without regard to case.
RegistryResult ListRegistryKey(RegistryHive hive, std::u16string_view keyPath,
                               std::vector<RegistryValue>& values, std::vector<std::u16string>& subKeys);

// Creates the key and every missing key above it. Ok also when it exists.
RegistryResult CreateRegistryKey(RegistryHive hive, std::u16string_view keyPath);

// Sets the value, creating the key (and the keys above it) when missing.
RegistryResult SetRegistryValue(RegistryHive hive, std::u16string_view keyPath, std::u16string_view name,
                                std::uint32_t type, std::span<const std::uint8_t> data);

// Removes one value. NotFound when the key or value is missing.
RegistryResult DeleteRegistryValue(RegistryHive hive, std::u16string_view keyPath, std::u16string_view name);

// Removes the key with its values. Without includingSubKeys a key that has sub-keys is kept
// (HasSubKeys); with it the whole tree below goes too. The hive's top key (empty path) cannot be
// deleted (InvalidName).
RegistryResult DeleteRegistryKey(RegistryHive hive, std::u16string_view keyPath, bool includingSubKeys);

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
std::u16string_view RegistryHiveName(RegistryHive hive);

}  // namespace platform
