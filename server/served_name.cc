/*
 * Turns the names clients send into checked path components, or into the reason for a refusal.
 * ParseNameField and ParseTerminatedName undo the two wire layouts and pass the bare text to
 * SplitServedName, which applies the same rules to both. The text is kept for refused names too,
 * so that it can be logged through LoggableName; components may be used only after kNone.
 */
#include "server/served_name.h"

#include <cstdio>

#include "platform/text_encoding.h"
#include "server/wire_format.h"

namespace update_server {
namespace {

// Longest component in bytes of UTF-8, the limit of common Linux file systems.
constexpr std::size_t kMaxComponentBytes = 255;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// `bytes` must hold 2 * units bytes; the length is not checked here.
std::u16string UnitsFrom(const std::uint8_t* bytes, std::size_t units) {
  std::u16string text(units, u'\0');
  for (std::size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(LoadU16(bytes + 2 * i));
  return text;
}

}  // namespace

const char* DescribeNameFault(NameFault fault) {
  switch (fault) {
    case NameFault::kNone: return "acceptable";
    case NameFault::kMalformed: return "malformed name field";
    case NameFault::kEmpty: return "empty name";
    case NameFault::kTooLong: return "name too long";
    case NameFault::kEmbeddedNul: return "NUL inside the name";
    case NameFault::kNotUtf16: return "not valid UTF-16";
    case NameFault::kAbsolute: return "absolute name";
    case NameFault::kDriveOrStream: return "drive letter or stream name";
    case NameFault::kDotComponent: return "contains \".\" or \"..\"";
    case NameFault::kEmptyComponent: return "empty folder name";
    case NameFault::kControlCharacter: return "control character in the name";
  }
  return "unknown";
}

// Whole-text checks come first, then a walk over the components. A refusal midway leaves the
// components found so far: "Brindle\.." returns kDotComponent with "Brindle" in the list.
NameFault SplitServedName(std::u16string_view text, ServedName* name) {
  name->text.assign(text);
  name->components.clear();
  if (text.empty()) return NameFault::kEmpty;
  if (text.size() > kMaxNameUnits) return NameFault::kTooLong;
  if (text.find(u'\0') != std::u16string_view::npos) return NameFault::kEmbeddedNul;
  if (!platform::IsValidUtf16(text)) return NameFault::kNotUtf16;
  // Tested before the walk, so "\\server\share" counts as absolute rather than as having an empty
  // component.
  if (IsSeparator(text.front())) return NameFault::kAbsolute;
  for (char16_t c : text) {
    if (c < 0x20 || c == 0x7F) return NameFault::kControlCharacter;
    if (c == u':') return NameFault::kDriveOrStream;
  }
  std::size_t start = 0;
  // The bound is inclusive so that a trailing separator gives one last empty component: in
  // "Brindle\" the second pass starts at 8, the size, and the name is refused.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::u16string_view component = text.substr(start, end - start);
    if (component.empty()) return NameFault::kEmptyComponent;
    if (component == u"." || component == u"..") return NameFault::kDotComponent;
    // Counts bytes, not units: 86 units of a three-byte character make 258 bytes and are refused.
    if (platform::ToUtf8(component).size() > kMaxComponentBytes) return NameFault::kTooLong;
    name->components.emplace_back(component);
    start = end + 1;
  }
  return NameFault::kNone;
}

NameFault ParseNameField(const std::uint8_t* field, std::size_t units, ServedName* name) {
  const std::u16string all = UnitsFrom(field, units);
  const std::size_t end = all.find(u'\0');
  if (end == std::u16string::npos) {
    name->text = all;
    name->components.clear();
    return NameFault::kTooLong;
  }
  if (all.find_first_not_of(u'\0', end) != std::u16string::npos) {
    // Keeps the text behind the zero too, so a log line can show what was hidden there.
    name->text = all.substr(0, all.find_last_not_of(u'\0') + 1);
    name->components.clear();
    return NameFault::kEmbeddedNul;
  }
  return SplitServedName(std::u16string_view(all).substr(0, end), name);
}

NameFault ParseTerminatedName(std::span<const std::uint8_t> payload, ServedName* name) {
  name->text.clear();
  name->components.clear();
  if (payload.size() < 2 || payload.size() % 2 != 0) return NameFault::kMalformed;
  const std::u16string all = UnitsFrom(payload.data(), payload.size() / 2);
  if (all.back() != u'\0') {
    name->text = all;
    return all.size() > kMaxNameUnits ? NameFault::kTooLong : NameFault::kMalformed;
  }
  // A zero left before the last unit reaches SplitServedName and is refused as kEmbeddedNul;
  // unlike the fixed field, this form allows no zero padding.
  return SplitServedName(std::u16string_view(all).substr(0, all.size() - 1), name);
}

std::string LoggableName(std::u16string_view text, std::size_t maxUnits) {
  std::u16string shown;
  const bool cut = text.size() > maxUnits;
  const std::u16string_view part = text.substr(0, cut ? maxUnits : text.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char16_t c = part[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    const bool paired = high && i + 1 < part.size() && part[i + 1] >= 0xDC00 && part[i + 1] <= 0xDFFF;
    if (c < 0x20 || c == 0x7F || c == u'\'' || (high && !paired) || low) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      for (const char* p = escape; *p != 0; ++p) shown.push_back(static_cast<char16_t>(*p));
    } else {
      shown.push_back(c);
      if (paired) shown.push_back(part[++i]);
    }
  }
  std::string out = platform::ToUtf8(shown);
  if (cut) out += "...";
  return out;
}

}  // namespace update_server
