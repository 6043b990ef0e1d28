// The standard CRC-32 (reflected polynomial 0xEDB88320) taken over a file piece by piece, so the
// server can checksum a file of any size through a small buffer after opening it confined to its
// folder. Gives the same values as Crc32OfBuffer over the concatenated pieces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace update_server {

class Crc32Accumulator {
 public:
  void Add(const void* bytes, std::size_t length);
  // The CRC-32 of everything added so far; 0 when nothing was added.
  std::uint32_t Value() const { return ~register_; }

 private:
  std::uint32_t register_ = 0xFFFFFFFFu;
};

}  // namespace update_server
