/*
 * Turns the text of a registry export file into a tree of keys and back. Reading takes two steps:
 * DecodeLines cuts the bytes into lines and marks the unreadable ones, then Parser walks them,
 * each key line choosing the node that the value lines below it fill. What cannot be read is
 * skipped and remembered, so the rest still reaches the tree while ParseRegistryFile answers
 * false. Writing walks the same tree, using hex where a quoted or dword form would lose something.
 * The maps are indexed by folded name while nodes and values keep their spelling, so every lookup
 * must fold first.
 */
#include "platform/registry_file_format.h"

#include <cstdint>
#include <utility>

#include "platform/text_encoding.h"

namespace platform {

namespace {

constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kOldHeader = u"REGEDIT4";
// Hex values are continued once a line passes this column, as the registry editor does.
constexpr std::size_t kWrapColumn = 76;

// One line without its line end. An unreadable one holds a zero unit or did not survive the
// conversion from UTF-8; it keeps its place in the list so that Parser can count it as skipped.
struct Line {
  std::u16string text;
  bool readable = true;
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only A to Z change, whatever the locale: 'A' (65) becomes 'a' (97), while letters such as Ä stay
// as they are.
char16_t FoldUnit(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool StartsWithFolded(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (FoldUnit(s[i]) != FoldUnit(prefix[i])) return false;
  }
  return true;
}

bool EqualsFolded(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && StartsWithFolded(a, b);
}

// 1 to maxDigits hex digits and nothing else.
bool ParseHexNumber(std::u16string_view s, std::size_t maxDigits, std::uint32_t& value) {
  // Callers pass at most 8 digits, which just fill the 32 bits; more would push the first ones
  // out. After a false answer value may hold part of the number.
  if (s.empty() || s.size() > maxDigits) return false;
  value = 0;
  for (char16_t c : s) {
    const int d = HexDigitValue(c);
    if (d < 0) return false;
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  return true;
}

// Comma-separated bytes of one or two hex digits each; an empty list is no bytes.
bool ParseHexBytes(std::u16string_view s, std::vector<std::uint8_t>& bytes) {
  s = Trim(s);
  bytes.clear();
  if (s.empty()) return true;
  // Two digits and a comma make 3 units per byte: "01,02,03" has 8 units and gets room for 3.
  // One-digit bytes may need more, and then the vector grows.
  bytes.reserve(s.size() / 3 + 1);
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    int byte = 0;
    std::size_t digits = 0;
    // Takes two digits at most, so in "123" the 3 is left over and fails the comma test below.
    for (int d; digits < 2 && i < s.size() && (d = HexDigitValue(s[i])) >= 0; ++i, ++digits) byte = byte * 16 + d;
    while (i < s.size() && IsBlank(s[i])) ++i;
    // Refuses an empty place, as in "01,,02" or after the last comma of "01,".
    if (digits == 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(byte));
    if (i == s.size()) return true;
    if (s[i++] != u',') return false;
  }
}

// A quoted text with the escapes \\ and \" starting at s[pos]; pos ends after the closing quote.
bool ParseQuoted(std::u16string_view s, std::size_t& pos, std::u16string& out) {
  if (pos >= s.size() || s[pos] != u'"') return false;
  ++pos;
  out.clear();
  while (pos < s.size()) {
    const char16_t c = s[pos++];
    if (c == u'"') return true;
    if (c == u'\\') {
      // Any other escape, or a backslash at the very end, makes the whole text unreadable instead
      // of being taken literally.
      if (pos >= s.size() || (s[pos] != u'\\' && s[pos] != u'"')) return false;
      out.push_back(s[pos++]);
    } else {
      out.push_back(c);
    }
  }
  return false;
}

bool HasNoZeroUnit(std::u16string_view s) { return s.find(u'\0') == std::u16string_view::npos; }

// Splits the file into lines. A last line without its line end is left out: it is what a cut
// file ends with.
bool DecodeLines(std::string_view bytes, std::vector<Line>& lines) {
  bool complete = true;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // The two bytes of the mark do not count. An odd byte at the end is half a unit, so the file
    // was cut.
    const std::size_t units = (bytes.size() - 2) / 2;
    if ((bytes.size() - 2) % 2 != 0) complete = false;
    Line current;
    for (std::size_t i = 0; i < units; ++i) {
      const auto lo = static_cast<unsigned char>(bytes[2 + 2 * i]);
      const auto hi = static_cast<unsigned char>(bytes[3 + 2 * i]);
      const auto unit = static_cast<char16_t>(lo | (hi << 8));
      if (unit == u'\n') {
        if (!current.text.empty() && current.text.back() == u'\r') current.text.pop_back();
        current.readable = HasNoZeroUnit(current.text);
        lines.push_back(std::move(current));
        current = Line{};
      } else {
        current.text.push_back(unit);
      }
    }
    // Units after the last line end are never added to lines; they only make the answer false.
    if (!current.text.empty()) complete = false;
    return complete;
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view raw = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Line line;
    bool ascii = true;
    for (char c : raw) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
    if (ascii) {
      line.text.assign(raw.begin(), raw.end());
      line.readable = HasNoZeroUnit(line.text);
    } else {
      line.text = FromUtf8(raw);
      // A line that does not give back its own bytes lost something in the conversion, so its text
      // must not be used.
      line.readable = HasNoZeroUnit(line.text) && ToUtf8(line.text) == raw;
    }
    lines.push_back(std::move(line));
  }
  return complete;
}

bool IsHiveName(std::u16string_view name, RegistryHive hive) {
  if (EqualsFolded(name, RegistryHiveName(hive))) return true;
  return EqualsFolded(name, hive == RegistryHive::LocalMachine ? u"HKLM" : u"HKCU");
}

// None holds until the first key line, Skipped after a key line that was unreadable or deleted its
// key. In both, value lines have no key to go to and are refused. Parser's current_ is set exactly
// while the state is Active.
enum class SectionState { None, Active, Skipped };

// Applies the lines to the tree in file order, so a later line wins over an earlier one. The lines
// and the tree are held by reference and must outlive the parser. One object serves one Run, since
// readable_ never goes back to true.
class Parser {
 public:
  Parser(std::vector<Line>& lines, RegistryHive hive, RegistryKeyNode& top)
      : lines_(lines), hive_(hive), top_(top) {}

  // False when any line was skipped.
  bool Run() {
    std::size_t i = 0;
    if (!lines_.empty()) {
      const std::u16string_view first = Trim(lines_[0].text);
      if (lines_[0].readable && (first == kHeader || first == kOldHeader)) {
        i = 1;
      } else {
        // Without a known header the file counts as unreadable, but i stays 0, so this line is
        // still tried as a key or value line like the others.
        readable_ = false;
      }
    }
    for (; i < lines_.size(); ++i) {
      if (!lines_[i].readable) {
        readable_ = false;
        continue;
      }
      const std::u16string_view text = Trim(lines_[i].text);
      if (text.empty() || text.front() == u';') continue;
      if (text.front() == u'[') {
        Section(text);
      } else if (text.front() == u'"' || text.front() == u'@') {
        // Value answers the last line it used, so the loop's own step moves on to the first line
        // after the value.
        i = Value(i);
      } else {
        readable_ = false;
      }
    }
    return readable_;
  }

 private:
  void Section(std::u16string_view text) {
    // Set before any check, so that every early return below leaves the following values without a
    // key. Otherwise they would land in the key of the section before.
    state_ = SectionState::Skipped;
    current_ = nullptr;
    // Searched from the end because a key name may itself hold a bracket: [HKCU\a]b] names the key
    // a]b.
    const std::size_t close = text.rfind(u']');
    if (close == std::u16string_view::npos || close + 1 != text.size()) {
      readable_ = false;
      return;
    }
    std::u16string_view path = text.substr(1, close - 1);
    // A minus sign after the bracket, as in [-HKCU\a], deletes the key.
    const bool remove = !path.empty() && path.front() == u'-';
    if (remove) path.remove_prefix(1);
    const std::size_t slash = path.find(u'\\');
    const std::u16string_view hiveName = path.substr(0, slash);
    const std::u16string_view keyPath =
        slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash + 1);
    std::vector<std::u16string_view> names;
    if (!IsHiveName(hiveName, hive_) || !SplitRegistryPath(keyPath, names)) {
      readable_ = false;
      return;
    }
    if (remove) {
      // The hive's top key has no parent to erase it from.
      if (names.empty()) {
        readable_ = false;
        return;
      }
      const std::u16string_view last = names.back();
      names.pop_back();
      // Erasing the entry frees the whole tree below it, since each node owns its sub-keys. A key
      // that does not exist is no error: it is already gone.
      if (RegistryKeyNode* parent = FindRegistryKey(top_, names))
        parent->subKeys.erase(FoldRegistryName(last));
      return;
    }
    // The pointer stays good while other keys are added, because the maps hold nodes through
    // unique_ptr. A deletion cannot leave it dangling, as current_ is cleared at the start of each
    // section.
    current_ = &MakeRegistryKey(top_, names);
    state_ = SectionState::Active;
  }

  // Reads the value that starts on line i (and continues on the lines after it); returns the index
  // of its last line.
  std::size_t Value(std::size_t i) {
    const std::u16string_view text = Trim(lines_[i].text);
    std::u16string name;
    std::size_t pos = 0;
    // The name stays empty, which is how the default value is stored.
    if (text.front() == u'@') {
      pos = 1;
    } else if (!ParseQuoted(text, pos, name)) {
      readable_ = false;
      return i;
    }
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != u'=') {
      readable_ = false;
      return i;
    }
    ++pos;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;

    std::u16string data(text.substr(pos));
    if (StartsWithFolded(data, u"hex")) {
      while (!data.empty() && data.back() == u'\\') {
        data.pop_back();
        if (i + 1 >= lines_.size()) {
          readable_ = false;
          return i;
        }
        const std::u16string_view next = Trim(lines_[i + 1].text);
        // A line that starts a key or value of its own is not swallowed by a broken value. As i
        // has not moved yet, Run reads that line next.
        if (next.empty() || next.front() == u'[' || next.front() == u'"' || next.front() == u'@') {
          readable_ = false;
          return i;
        }
        ++i;
        if (!lines_[i].readable) {
          readable_ = false;
          return i;
        }
        data.append(next);
      }
    }
    // Tested only now, after the continuation lines are used up; otherwise Run would meet them as
    // lines of their own. From here on current_ is not null.
    if (state_ != SectionState::Active || !IsStorableRegistryName(name)) {
      readable_ = false;
      return i;
    }
    // A lone minus sign deletes the value; it is no error when there is none.
    if (Trim(data) == u"-") {
      current_->values.erase(FoldRegistryName(name));
      return i;
    }
    RegistryValue value;
    if (!ParseData(data, value)) {
      readable_ = false;
      return i;
    }
    value.name = std::move(name);
    const std::u16string folded = FoldRegistryName(value.name);
    auto found = current_->values.find(folded);
    if (found != current_->values.end()) {
      // A repeated name, even in other case, replaces type and data but keeps the spelling first
      // stored. The name must be fetched before the assignment overwrites it.
      value.name = found->second.name;
      found->second = std::move(value);
    } else {
      current_->values.emplace(folded, std::move(value));
    }
    return i;
  }

  // Chooses the type by how the data starts. On false, value may be partly filled, so the caller
  // must drop it.
  static bool ParseData(std::u16string_view data, RegistryValue& value) {
    data = Trim(data);
    if (!data.empty() && data.front() == u'"') {
      std::size_t pos = 0;
      std::u16string text;
      // Anything after the closing quote makes the value unreadable.
      if (!ParseQuoted(data, pos, text) || pos != data.size()) return false;
      value.type = kRegString;
      value.data = RegistryStringData(text);
      return true;
    }
    if (StartsWithFolded(data, u"dword:")) {
      std::uint32_t number = 0;
      if (!ParseHexNumber(data.substr(6), 8, number)) return false;
      value.type = kRegDword;
      // Lowest byte first: dword:0000001f is stored as 1f 00 00 00. Fewer than 8 digits are
      // accepted too.
      value.data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                    static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
      return true;
    }
    if (StartsWithFolded(data, u"hex:")) {
      value.type = kRegBinary;
      return ParseHexBytes(data.substr(4), value.data);
    }
    if (StartsWithFolded(data, u"hex(")) {
      const std::size_t close = data.find(u')');
      if (close == std::u16string_view::npos || close + 1 >= data.size() || data[close + 1] != u':')
        return false;
      // In hex(2):41,00 the bracket closes at 5, so one digit from position 4 gives type 2 and the
      // bytes start at 7. An empty hex() is refused.
      if (!ParseHexNumber(data.substr(4, close - 4), 8, value.type)) return false;
      return ParseHexBytes(data.substr(close + 2), value.data);
    }
    return false;
  }

  std::vector<Line>& lines_;
  RegistryHive hive_;
  RegistryKeyNode& top_;
  RegistryKeyNode* current_ = nullptr;
  SectionState state_ = SectionState::None;
  bool readable_ = true;
};

void AppendEscaped(std::string& out, std::u16string_view text) {
  for (char c : ToUtf8(text)) {
    // Working on UTF-8 bytes is sound here, since no byte of a multi-byte character equals a
    // backslash or a quote.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
}

// The text of a string value that reads back the same from its quoted form; false for any other.
bool QuotedText(const RegistryValue& value, std::u16string& text) {
  const std::vector<std::uint8_t>& d = value.data;
  if (value.type != kRegString || d.size() < 2 || d.size() % 2 != 0) return false;
  text.clear();
  text.reserve(d.size() / 2);
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) {
    text.push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
  }
  // ParseData adds the zero unit to each quoted text, so data without one must go out as hex to
  // come back unchanged.
  if (text.back() != u'\0') return false;
  text.pop_back();
  // An inner zero unit, a line break or broken UTF-16 would not survive in a quoted line, so such
  // a string is written as hex(1) instead.
  return IsStorableRegistryName(text);
}

void AppendValue(std::string& out, const RegistryValue& value) {
  const std::size_t lineStart = out.size();
  if (value.name.empty()) {
    out.push_back('@');
  } else {
    out.push_back('"');
    AppendEscaped(out, value.name);
    out.push_back('"');
  }
  out.push_back('=');
  static constexpr char kDigits[] = "0123456789abcdef";
  std::u16string text;
  if (QuotedText(value, text)) {
    out.push_back('"');
    AppendEscaped(out, text);
    out.append("\"\n");
    return;
  }
  // A dword with another number of bytes falls through to the form hex(4), which keeps its length.
  if (value.type == kRegDword && value.data.size() == 4) {
    out.append("dword:");
    for (int i = 3; i >= 0; --i) {
      const std::uint8_t b = value.data[static_cast<std::size_t>(i)];
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xF]);
    }
    out.push_back('\n');
    return;
  }
  if (value.type == kRegBinary) {
    out.append("hex:");
  } else {
    out.append("hex(");
    std::string type;
    std::uint32_t t = value.type;
    // Runs at least once, so type 0 is written as hex(0); type 11 becomes hex(b).
    do {
      type.insert(type.begin(), kDigits[t & 0xF]);
      t >>= 4;
    } while (t != 0);
    out.append(type);
    out.append("):");
  }
  // Written straight into room made beforehand: these values can be megabytes long.
  const std::vector<std::uint8_t>& d = value.data;
  std::size_t column = out.size() - lineStart;
  std::size_t end = out.size();
  // Room for 3 characters per byte, 4 per line break and the final line end. A continued line
  // starts at column 2 and passes column 76 after 25 bytes, and a long name can add one early
  // break, so a break per 20 bytes plus one is enough. The loop writes through p without a check,
  // so a smaller kWrapColumn or a longer indent needs this sum changed too.
  out.resize(end + d.size() * 3 + (d.size() / 20 + 1) * 4 + 1);
  char* p = out.data();
  for (std::size_t i = 0; i < d.size(); ++i) {
    p[end++] = kDigits[d[i] >> 4];
    p[end++] = kDigits[d[i] & 0xF];
    column += 2;
    // No comma or break follows the last byte; either would make the value unreadable.
    if (i + 1 < d.size()) {
      p[end++] = ',';
      ++column;
      if (column > kWrapColumn) {
        p[end++] = '\\';
        p[end++] = '\n';
        p[end++] = ' ';
        p[end++] = ' ';
        column = 2;
      }
    }
  }
  p[end++] = '\n';
  // Cuts off the room that was not used, which would otherwise stay in the file as zero
  // characters.
  out.resize(end);
}

void AppendKey(std::string& out, const RegistryKeyNode& key, std::u16string& path, bool isTop) {
  // A key without values still gets its section, or it would be lost on reading back. Only the top
  // key can go without one, as it always exists.
  if (!isTop || !key.values.empty()) {
    out.push_back('[');
    out.append(ToUtf8(path));
    out.append("]\n");
    for (const auto& entry : key.values) AppendValue(out, entry.second);
    out.push_back('\n');
  }
  for (const auto& entry : key.subKeys) {
    const std::size_t length = path.size();
    path.push_back(u'\\');
    path.append(entry.second->name);
    AppendKey(out, *entry.second, path, false);
    // path is one buffer shared by the whole recursion, so it is cut back before the next sub-key
    // adds its name.
    path.resize(length);
  }
}

}  // namespace

// Stores the low byte of each unit first and adds the terminating zero unit: "A" becomes 41 00 00
// 00.
std::vector<std::uint8_t> RegistryStringData(std::u16string_view text) {
  std::vector<std::uint8_t> data;
  data.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

std::u16string_view RegistryHiveName(RegistryHive hive) {
  return hive == RegistryHive::LocalMachine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_CURRENT_USER";
}

std::u16string FoldRegistryName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = FoldUnit(c);
  return folded;
}

// The file keeps each name on one line, so line breaks and zero units are refused. The empty name
// passes, being that of the default value; SplitRegistryPath refuses it for keys itself.
bool IsStorableRegistryName(std::u16string_view name) {
  for (char16_t c : name) {
    if (c == u'\0' || c == u'\n' || c == u'\r') return false;
  }
  return IsValidUtf16(name);
}

bool SplitRegistryPath(std::u16string_view path, std::vector<std::u16string_view>& names) {
  names.clear();
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return true;
  while (true) {
    const std::size_t slash = path.find(u'\\');
    const std::u16string_view name = path.substr(0, slash);
    if (name.empty() || !IsStorableRegistryName(name) || names.size() >= kMaxRegistryDepth) {
      names.clear();
      return false;
    }
    names.push_back(name);
    if (slash == std::u16string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

RegistryKeyNode* FindRegistryKey(RegistryKeyNode& top, const std::vector<std::u16string_view>& names) {
  RegistryKeyNode* node = &top;
  for (std::u16string_view name : names) {
    auto found = node->subKeys.find(FoldRegistryName(name));
    if (found == node->subKeys.end()) return nullptr;
    node = found->second.get();
  }
  return node;
}

RegistryKeyNode& MakeRegistryKey(RegistryKeyNode& top, const std::vector<std::u16string_view>& names) {
  RegistryKeyNode* node = &top;
  for (std::u16string_view name : names) {
    // The index operator adds an empty slot for a missing key, filled at once below. An existing
    // key keeps the spelling it was made with.
    std::unique_ptr<RegistryKeyNode>& slot = node->subKeys[FoldRegistryName(name)];
    if (!slot) {
      slot = std::make_unique<RegistryKeyNode>();
      slot->name = std::u16string(name);
    }
    node = slot.get();
  }
  return *node;
}

bool ParseRegistryFile(std::string_view bytes, RegistryHive hive, RegistryKeyNode& top) {
  std::vector<Line> lines;
  // Kept apart from the result of Run so that a cut file is still parsed up to the cut. The tree
  // is not cleared first: the lines are applied to whatever top already holds.
  const bool complete = DecodeLines(bytes, lines);
  Parser parser(lines, hive, top);
  const bool readable = parser.Run();
  return complete && readable;
}

std::string SerializeRegistryFile(const RegistryKeyNode& top, RegistryHive hive) {
  // The output is UTF-8 without a mark, with bare line feeds, which DecodeLines reads as well as
  // the UTF-16 form.
  std::string out = ToUtf8(kHeader);
  out.append("\n\n");
  std::u16string path(RegistryHiveName(hive));
  AppendKey(out, top, path, true);
  return out;
}

}  // namespace platform
