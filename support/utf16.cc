/*
 * Measures, copies and lowercases zero-terminated UTF-16 texts, counting in code units and
 * treating a null text or destination as nothing to do.
 */
#include "support/utf16.h"

#include <algorithm>

std::size_t U16Length(const char16_t* text) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

std::size_t CopyTruncated(char16_t* destination, std::size_t capacity, std::u16string_view source) {
  if (destination == nullptr || capacity == 0) return 0;
  // Capacity 4 and a source of 5 units give 3, plus the terminator.
  const std::size_t n = std::min(source.size(), capacity - 1);
  std::copy_n(source.data(), n, destination);
  destination[n] = 0;
  return n;
}

void AsciiLowerInPlace(char16_t* text) {
  if (text == nullptr) return;
  for (; *text != 0; ++text) {
    if (*text >= u'A' && *text <= u'Z') *text = static_cast<char16_t>(*text - u'A' + u'a');
  }
}
