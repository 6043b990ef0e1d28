// Small helpers of the transfer cipher's tests. Test code only.
#pragma once

#include <cstdint>
#include <vector>

#include "support/transfer_cipher.h"

// RC4 from the start of the key stream, as the server applies it.
inline std::vector<std::uint8_t> Rc4(const std::vector<std::uint8_t>& key, std::vector<std::uint8_t> data) {
  Rc4Apply(key, data.data(), static_cast<std::uint32_t>(data.size()));
  return data;
}

// The plaintext of the recorded vectors: byte i is i mod 251.
inline std::vector<std::uint8_t> Plaintext732() {
  std::vector<std::uint8_t> bytes(732);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}
