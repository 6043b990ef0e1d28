// Text helpers over the system's UTF-16 texts. The system's texts are char16_t throughout (paths of
// 260 units, wire names in UTF-16LE); UTF-8 appears only at the OS boundary (platform/text_encoding.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text_encoding.h"

// Units of the path buffers, terminator included.
inline constexpr std::size_t kMaxPathUnits = 260;

// Length of a zero-terminated UTF-16 text; 0 for a null pointer.
std::size_t U16Length(const char16_t* text);

// Copies at most capacity - 1 units of source into destination and terminates it there. Returns the
// units copied. A capacity of 0 writes nothing. Every copy into a fixed buffer goes through this.
std::size_t CopyTruncated(char16_t* destination, std::size_t capacity, std::u16string_view source);

// Letters A to Z become a to z; nothing else changes.
void AsciiLowerInPlace(char16_t* text);

using platform::FromUtf8;
using platform::IsValidUtf16;
using platform::ToUtf8;
