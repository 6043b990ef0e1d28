// UTF-8 and UTF-16 conversion, hex digits, and the cutting of texts into fixed buffers, checked
// against small independent models: what is valid survives a round trip unchanged, what is not
// comes back with U+FFFD in exactly the places the model predicts, and no copy writes past its
// buffer or differs from the uncut text's prefix.
#include <cstdint>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/text_encoding.h"
#include "support/file_utils.h"
#include "support/text_format.h"
#include "support/utf16.h"

namespace {

using fuzz_support::Input;
using fuzz_support::Units;

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF, no cut sequence.
bool IsStrictUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t c = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, c = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must exist: a lone E2 82 gives 0 + 2
    // >= 2 and is refused.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    // The lead byte alone lets bad values through: E0 80 80 decodes to 0, ED A0 80 to D800 and F4
    // 90 80 80 to 110000. Two-byte forms need no minimum here, since a lead of C2 already gives at
    // least 0x80.
    if ((n == 2 && c < 0x800) || (n == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool High(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool Low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The text with every unpaired surrogate replaced by U+FFFD.
std::u16string Repaired(std::u16string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a high unit directly followed by a low one is a pair, and ++i steps over its second
    // half. D800 D800 DC00 becomes FFFD D800 DC00: the first unit is replaced, the second finds
    // its partner.
    if (High(text[i]) && i + 1 < text.size() && Low(text[i + 1])) {
      out += text[i];
      out += text[++i];
    } else {
      out += (High(text[i]) || Low(text[i])) ? u'\uFFFD' : text[i];
    }
  }
  return out;
}

void CheckUtf8(std::string_view bytes) {
  const std::u16string wide = platform::FromUtf8(bytes);
  FUZZ_CHECK(platform::IsValidUtf16(wide));
  const std::string back = platform::ToUtf8(wide);
  FUZZ_CHECK(IsStrictUtf8(back));
  // The check above makes back strict, so malformed input can never equal it; what this adds is
  // that strict input must return byte for byte.
  FUZZ_CHECK((back == bytes) == IsStrictUtf8(bytes));
  // Converting again changes nothing: the replacement is stable.
  FUZZ_CHECK(platform::FromUtf8(back) == wide);
}

void CheckUtf16(std::u16string_view units) {
  bool paired = true;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (High(units[i]) && i + 1 < units.size() && Low(units[i + 1])) {
      ++i;
    } else if (High(units[i]) || Low(units[i])) {
      paired = false;
    }
  }
  FUZZ_CHECK(platform::IsValidUtf16(units) == paired);
  const std::string narrow = platform::ToUtf8(units);
  FUZZ_CHECK(IsStrictUtf8(narrow));
  FUZZ_CHECK(platform::FromUtf8(narrow) == Repaired(units));
}

void CheckHex(std::string_view text) {
  // The vector starts with one byte to pin down what happens to earlier contents: success appends,
  // so "0aFf" gives AB 0A FF, and failure leaves AB alone even when good pairs came before the bad
  // one. Empty text succeeds and adds nothing.
  std::vector<std::uint8_t> bytes = {0xAB};
  const bool parsed = platform::ParseHexPairs(text, bytes);
  bool expected = text.size() % 2 == 0;
  std::vector<std::uint8_t> model = {0xAB};
  for (std::size_t i = 0; expected && i < text.size(); i += 2) {
    const std::string pair(text.substr(i, 2));
    const bool digits =
        std::isxdigit(static_cast<unsigned char>(pair[0])) && std::isxdigit(static_cast<unsigned char>(pair[1]));
    // The digit test has to come first, because stoul alone would take " 1" or "+1" as the number
    // 1.
    if (!digits) expected = false;
    else model.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  FUZZ_CHECK(parsed == expected);
  FUZZ_CHECK(bytes == (parsed ? model : std::vector<std::uint8_t>{0xAB}));
}

// A buffer with guard units on both sides, so a write outside it shows even without a sanitizer.
class GuardedBuffer {
 public:
  // Every unit starts as kMark, the usable ones too. With capacity 5 the guards are units 0 to 7
  // and 13 to 20, and data() points at unit 8.
  explicit GuardedBuffer(std::size_t capacity) : units_(capacity + 2 * kGuard, kMark), capacity_(capacity) {}
  char16_t* data() { return units_.data() + kGuard; }
  bool GuardsIntact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (units_[i] != kMark || units_[kGuard + capacity_ + i] != kMark) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kGuard = 8;
  static constexpr char16_t kMark = 0xBEEF;
  std::vector<char16_t> units_;
  std::size_t capacity_;
};

void CheckCopy(std::u16string_view text, std::size_t capacity) {
  GuardedBuffer buffer(capacity);
  const std::size_t n = CopyTruncated(buffer.data(), capacity, text);
  FUZZ_CHECK(buffer.GuardsIntact());
  // With no room even for the terminator, nothing may be written. Returning here also keeps
  // capacity - 1 below from wrapping round.
  if (capacity == 0) {
    FUZZ_CHECK(n == 0);
    return;
  }
  // One unit is kept for the terminator: ten units into a capacity of 4 give n = 3, with the zero
  // at index 3.
  FUZZ_CHECK(n == std::min(text.size(), capacity - 1));
  FUZZ_CHECK(std::u16string_view(buffer.data(), n) == text.substr(0, n));
  FUZZ_CHECK(buffer.data()[n] == 0);
}

void CheckFormat(Input& in) {
  std::u16string format = Units(in.Piece());
  const std::size_t zero = format.find(u'\0');
  if (zero != std::u16string::npos) format.resize(zero);
  std::vector<std::u16string> texts;
  // At most four texts are added, so this reserve keeps the vector from reallocating, which could
  // leave the views already put in args dangling.
  texts.reserve(4);
  std::vector<FormatArg> args;
  const int count = in.Byte() % 5;
  for (int i = 0; i < count; ++i) {
    switch (in.Byte() % 4) {
      case 0: args.emplace_back(static_cast<int>(in.U32())); break;
      case 1: args.emplace_back(static_cast<unsigned>(in.U32())); break;
      case 2: {
        double value = 0;
        const std::string_view raw = in.Bytes(sizeof value);
        std::memcpy(&value, raw.data(), raw.size());
        args.emplace_back(value);
        break;
      }
      default:
        texts.push_back(Units(in.Piece()));
        args.emplace_back(std::u16string_view(texts.back()));
        break;
    }
  }
  const std::u16string whole = FormatToString(format.c_str(), args);
  const std::size_t capacity = in.U16() % 600;
  GuardedBuffer buffer(capacity);
  const std::size_t n = FormatInto(buffer.data(), capacity, format.c_str(), args);
  FUZZ_CHECK(buffer.GuardsIntact());
  if (capacity == 0) {
    FUZZ_CHECK(n == 0);
    return;
  }
  // The expected return is the number of units stored, not the length the whole text needs, which
  // snprintf would report.
  FUZZ_CHECK(n == std::min(whole.size(), capacity - 1));
  FUZZ_CHECK(std::u16string_view(buffer.data(), n) == std::u16string_view(whole).substr(0, n));
  FUZZ_CHECK(buffer.data()[n] == 0);
}

// The path surgery on full path buffers: the results stay inside them and keep to their rules.
void CheckPaths(std::u16string_view path, std::u16string_view extension) {
  std::u16string source(path.substr(0, std::min<std::size_t>(path.size(), kMaxPathUnits - 1)));
  const std::size_t zero = source.find(u'\0');
  if (zero != std::u16string::npos) source.resize(zero);

  GuardedBuffer folder(kMaxPathUnits);
  DirectoryOfPath(folder.data(), source.c_str());
  FUZZ_CHECK(folder.GuardsIntact());
  const std::u16string_view folderText(folder.data());
  FUZZ_CHECK(source.substr(0, folderText.size()) == folderText);
  // The folder excludes its slash: for "a/b" a result of "a" passes, since source[1] is the slash.
  // An empty result is accepted without this test.
  if (!folderText.empty()) FUZZ_CHECK(folderText.size() < source.size() && source[folderText.size()] == u'/');

  std::u16string ext(extension);
  const std::size_t extZero = ext.find(u'\0');
  if (extZero != std::u16string::npos) ext.resize(extZero);
  GuardedBuffer changed(kMaxPathUnits);
  CopyTruncated(changed.data(), kMaxPathUnits, source);
  // No capacity is passed, so the buffer has to be a full kMaxPathUnits; ext may be long, and the
  // result must still fit.
  ChangeExtension(changed.data(), ext.c_str());
  FUZZ_CHECK(changed.GuardsIntact());
  const std::u16string_view result(changed.data());
  FUZZ_CHECK(result.size() < kMaxPathUnits);
  if (result != source) {
    // The path up to the last element's stem is kept, and the new extension ends it.
    FUZZ_CHECK(result.size() >= ext.size() && result.substr(result.size() - ext.size()) == ext);
  }
}

}  // namespace

// The first byte modulo 6 picks the check and the bytes after it feed that check, so renumbering
// the cases changes what kept inputs exercise.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.Byte() % 6) {
    case 0: CheckUtf8(in.Rest()); break;
    case 1: CheckUtf16(Units(in.Rest())); break;
    case 2: CheckHex(in.Rest()); break;
    case 3: {
      // Read in a statement of its own before the rest is taken, because the order in which call
      // arguments are evaluated is not fixed.
      const std::size_t capacity = in.U16() % 600;
      CheckCopy(Units(in.Rest()), capacity);
      break;
    }
    case 4: CheckFormat(in); break;
    default: {
      const std::u16string path = Units(in.Piece());
      CheckPaths(path, Units(in.Rest()));
      break;
    }
  }
  return 0;
}
