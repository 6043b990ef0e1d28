// The registry: a tree of keys per hive, each key holding named, typed values. Key paths are
// relative to the hive, their names separated by backslashes ("Software\Haldenworks\Orrery"); one
// trailing backslash is allowed and changes nothing, an empty path names the hive's own top key.
// Key names and value names compare without regard to the case of the letters A to Z. The value
// name "" is the key's default value.
//
// On this system each hive is one text file in the registry export format ("Windows Registry Editor
// Version 5.00"): HKEY_LOCAL_MACHINE.reg and HKEY_CURRENT_USER.reg, both in the folder that the
// environment setting ORRERY_REGISTRY_DIR names when it is set and not empty. Otherwise the machine
// hive lives in /var/lib/orrery/registry and the user hive in $XDG_CONFIG_HOME/orrery (when that is
// an absolute path) or else ~/.config/orrery. Missing folders are created by the first write.
//
// Files are written as UTF-8 with LF line ends; they are read also in the form the Windows registry
// editor exports (UTF-16LE with a byte-order mark, CRLF line ends, long hex values continued on the
// next line after a backslash), so an exported file can be used as it is.
//
// Reads take no lock and never write: a reader sees the whole file as it was before or after any
// one change. A line that cannot be read (garbage, a cut last line without its newline, a bad
// escape) is skipped, so its value reads as missing. Changes take an exclusive lock beside the
// file, read the file again, change it and replace it in one step (a temporary file in the same
// folder, flushed to the disk, renamed over the old one), so changes from several threads or
// processes at once are all kept. A change keeps every value that could be read; when the old file
// held lines that could not be read, it is first kept as "<file>.damaged". A file that cannot be
// read at all (no permission, over 64 MiB, not a regular file) is never replaced: changes fail.
//
// Every function may be called from any thread. Nothing throws.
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
  InvalidName,  // a key path or name that cannot be stored (empty key name, line break, zero unit)
  Failed,       // the store cannot be read or written
};

// One value. A string value (kRegString, kRegExpandString) holds its UTF-16LE units and the
// terminating zero unit; a kRegDword value holds 4 bytes, little-endian.
struct RegistryValue {
  std::u16string name;
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
};

// Finds the value name in the key. NotFound when the key or the value is missing, also when the
// store file is missing or could not be read in part.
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

// The file that holds the hive, for messages; empty when no place can be determined.
std::u16string RegistryHiveFile(RegistryHive hive);

}  // namespace platform
