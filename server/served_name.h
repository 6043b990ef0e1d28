// Requested file names. A client names a file as UTF-16 text with backslashes between folders
// ("Brindle\Brindle.dll"); the server accepts only names that stay inside its folder and splits
// them into components for a confined open. Everything else is refused with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace update_server {

enum class NameFault {
  kNone,
  kMalformed,         // the field or payload cannot hold a name (odd length, no terminator)
  kEmpty,             // no text at all
  kTooLong,           // more than 259 units, or a component longer than the file system allows
  kEmbeddedNul,       // a zero unit followed by more text
  kNotUtf16,          // an unpaired surrogate
  kAbsolute,          // starts with a separator (root, UNC or device path)
  kDriveOrStream,     // a colon: a drive letter or an alternate stream
  kDotComponent,      // a "." or ".." component
  kEmptyComponent,    // two separators in a row, or a trailing separator
  kControlCharacter,  // a character below U+0020 or U+007F
};

// A short English description for log lines and operators ("contains \"..\"").
const char* DescribeNameFault(NameFault fault);

struct ServedName {
  std::u16string text;                     // the name as the client wrote it
  std::vector<std::u16string> components;  // its folders and file, in order
};

// The longest name in units, without its terminator.
inline constexpr std::size_t kMaxNameUnits = 259;

// Checks a name's text and splits it at '\' (and '/', which Windows treats alike).
NameFault SplitServedName(std::u16string_view text, ServedName* name);

// A name in a fixed field of `units` UTF-16LE units, zero-filled after the text (the request
// records). Anything but zeros after the first zero unit is an embedded NUL.
NameFault ParseNameField(const std::uint8_t* field, std::size_t units, ServedName* name);

// A name sent as its units followed by one zero unit, filling the whole payload (the CRC query).
NameFault ParseTerminatedName(std::span<const std::uint8_t> payload, ServedName* name);

// The name in UTF-8 for a log line, with control characters and unpaired surrogates written as
// \uXXXX so that a hostile name cannot forge or break log lines; cut to `maxUnits` units.
std::string LoggableName(std::u16string_view text, std::size_t maxUnits = 300);

}  // namespace update_server
