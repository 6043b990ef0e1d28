// The registry export format ("Windows Registry Editor Version 5.00") as an in-memory tree: reading
// a file's bytes into the tree, and writing the tree back as text. Pure computation, shared by every
// backend that keeps a hive in such a file; the file handling itself is the backend's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform {

// Deepest key path accepted, in names below the hive's top key; deeper paths are not stored.
inline constexpr std::size_t kMaxRegistryDepth = 512;

// The form two names are compared in: the letters A to Z lowered, nothing else changed.
std::u16string FoldRegistryName(std::u16string_view name);

// False for a name that the file format cannot hold: a line break, a zero unit, or an unpaired
// surrogate (the file is UTF-8).
bool IsStorableRegistryName(std::u16string_view name);

// Splits a key path into its names. One trailing backslash is dropped; an empty path gives no names.
// False for an empty name inside the path, a name that cannot be stored, or a path deeper than
// kMaxRegistryDepth.
bool SplitRegistryPath(std::u16string_view path, std::vector<std::u16string_view>& names);

// The bytes of a string value (REG_SZ, REG_EXPAND_SZ): the text in UTF-16LE with its terminating zero.
std::vector<std::uint8_t> RegistryStringData(std::u16string_view text);

struct RegistryKeyNode {
  // The spelling first met; the maps are keyed by folded names.
  std::u16string name;
  std::map<std::u16string, RegistryValue> values;
  std::map<std::u16string, std::unique_ptr<RegistryKeyNode>> subKeys;
};

// The key the names lead to from top, or null when one is missing.
RegistryKeyNode* FindRegistryKey(RegistryKeyNode& top, const std::vector<std::u16string_view>& names);

// The key the names lead to, creating the missing ones. The names must have passed SplitRegistryPath.
RegistryKeyNode& MakeRegistryKey(RegistryKeyNode& top, const std::vector<std::u16string_view>& names);

// Reads a file of the hive into top (which should be empty). Accepts UTF-8 (with or without a
// byte-order mark) and UTF-16LE with its byte-order mark, LF or CRLF line ends, values continued
// after a trailing backslash, comments, and the deletion forms "[-key]" and "name"=-, applied in
// order. Sections of another hive are not taken. Returns true when every line could be read; false
// when any was skipped (garbage, a missing header, a last line without its line end, a bad escape or
// hex digit, a value outside a section), the values of the readable lines being in top all the same.
bool ParseRegistryFile(std::string_view bytes, RegistryHive hive, RegistryKeyNode& top);

// The whole hive as a file: the header, then every key (the top key only when it has values) in
// order of folded names, parents before their sub-keys, each followed by a blank line. UTF-8, LF.
// String values that the quoted form can hold are written quoted, four-byte numbers as "dword:",
// everything else as "hex:" or "hex(type):" continued after 76 columns.
std::string SerializeRegistryFile(const RegistryKeyNode& top, RegistryHive hive);

}  // namespace platform
