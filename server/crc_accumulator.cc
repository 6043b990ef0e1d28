/*
 * Advances a CRC-32 register byte by byte through a 256-entry table built at compile time.
 */
#include "server/crc_accumulator.h"

#include <array>

namespace update_server {
namespace {

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

}  // namespace

void Crc32Accumulator::Add(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::uint32_t crc = register_;
  for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFFu];
  // Stored without the final inversion, which Value() applies to a copy, so more pieces can follow
  // after a read.
  register_ = crc;
}

}  // namespace update_server
