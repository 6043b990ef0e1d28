/*
 * Turns a DER signature into the fixed 64-byte pair of r and s in one forward pass. Decode checks
 * the outer sequence, ReadInteger takes r and then s from a position the two calls share, and the
 * range check comes last, over the filled pair. DecodeDerSignature clears the result on refusal,
 * since r may already be written when s fails.
 */
#include "platform/signature.h"

#include <algorithm>

namespace platform {

namespace {

constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

constexpr std::uint8_t kSequenceTag = 0x30;
constexpr std::uint8_t kIntegerTag = 0x02;

// A 32-byte big-endian scalar from 1 to n-1.
bool ScalarInRange(std::span<const std::uint8_t, 32> scalar) {
  if (std::all_of(scalar.begin(), scalar.end(), [](std::uint8_t b) { return b == 0; })) return false;
  // Both arrays are big-endian and equally long, so byte order is number order. The comparison is
  // strict, which refuses n itself.
  return std::lexicographical_compare(scalar.begin(), scalar.end(), kGroupOrder.begin(), kGroupOrder.end());
}

// Reads one minimal, non-negative INTEGER at der[at] into out (32 bytes, left-padded); at moves
// past it. False when it is malformed or does not fit in 32 bytes.
bool ReadInteger(std::span<const std::uint8_t> der, std::size_t& at, std::span<std::uint8_t, 32> out) {
  // The subtraction cannot wrap, because at moves only after a check that the bytes are there.
  if (der.size() - at < 2 || der[at] != kIntegerTag) return false;
  const std::size_t length = der[at + 1];
  at += 2;
  if (length < 1 || length > 33 || der.size() - at < length) return false;
  std::span<const std::uint8_t> content = der.subspan(at, length);
  at += length;
  if (content[0] >= 0x80) return false;
  if (content.size() > 1 && content[0] == 0x00) {
    if (content[1] < 0x80) return false;
    content = content.subspan(1);
  }
  // Reached with 33 bytes only when the first was 01 to 7F, as a leading zero has been dropped
  // above.
  if (content.size() > out.size()) return false;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::copy(content.begin(), content.end(), out.end() - static_cast<std::ptrdiff_t>(content.size()));
  return true;
}

bool Decode(std::span<const std::uint8_t> der, P256RawSignature& raw) {
  if (der.size() < 2 || der.size() > kP256MaxDerSignatureBytes || der[0] != kSequenceTag) return false;
  if (der[1] >= 0x80 || der[1] != der.size() - 2) return false;
  std::size_t at = 2;
  const std::span<std::uint8_t, 64> both(raw);
  if (!ReadInteger(der, at, both.first<32>()) || !ReadInteger(der, at, both.last<32>())) return false;
  return at == der.size() && IsP256ScalarPairInRange(raw);
}

}  // namespace

bool IsP256ScalarPairInRange(const P256RawSignature& raw) {
  const std::span<const std::uint8_t, 64> both(raw);
  return ScalarInRange(both.first<32>()) && ScalarInRange(both.last<32>());
}

bool DecodeDerSignature(std::span<const std::uint8_t> der, P256RawSignature& raw) {
  if (Decode(der, raw)) return true;
  raw.fill(0);
  return false;
}

}  // namespace platform
