// Conversion between the system's UTF-16 texts and the UTF-8 of the OS boundary, and the reading
// of hexadecimal digits. Pure computation, shared by every backend and the logic above.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Lossless for valid text; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
// Invalid UTF-8 (overlong forms, surrogates, cut sequences) becomes U+FFFD.
std::u16string FromUtf8(std::string_view text);
// True when the text holds no unpaired surrogate.
bool IsValidUtf16(std::u16string_view text);

// The value of a hexadecimal digit (0-9, a-f, A-F); -1 for any other character.
int HexDigitValue(char32_t c);

// Bytes written as pairs of hex digits with nothing between them ("C0A8010A"), appended to bytes.
// False, with bytes as they were, for an odd number of digits or anything that is not a digit.
bool ParseHexPairs(std::string_view text, std::vector<std::uint8_t>& bytes);

}  // namespace platform
