// Bytes written as hexadecimal text, for the vectors, blobs and keys of tests. Header only, so the
// tests of every folder can use it. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

// The bytes of the hex digit pairs (either case); blanks may stand between pairs so that long
// vectors can be grouped. Anything else, or a digit without its pair, fails the test.
inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ' && high < 0) continue;
    const int value = digit(c);
    if (value < 0) {
      ADD_FAILURE() << "not hex: \"" << hex << '"';
      return {};
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "an odd number of hex digits: \"" << hex << '"';
  return bytes;
}
