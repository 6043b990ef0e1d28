// Conversion between the system's UTF-16 texts and the UTF-8 of the OS boundary. Pure
// computation, shared by every backend.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Lossless for valid text; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
// Invalid UTF-8 (overlong forms, surrogates, cut sequences) becomes U+FFFD.
std::u16string FromUtf8(std::string_view text);
// True when the text holds no unpaired surrogate.
bool IsValidUtf16(std::u16string_view text);

}  // namespace platform
