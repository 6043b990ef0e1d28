// The publisher's signature check over CNG (bcrypt): SHA-256 of the message, then ECDSA P-256
// verification of the raw r and s under the imported public point.
#include "platform/signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr std::size_t kCoordinateBytes = 32;

// A number below 2^256 as eight 32-bit limbs, least significant first.
using Number = std::array<std::uint32_t, 8>;

constexpr Number kPrime = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000,
                           0x00000000, 0x00000000, 0x00000001, 0xFFFFFFFF};
constexpr Number kCurveB = {0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0,
                            0x769886BC, 0xB3EBBD55, 0xAA3A93E7, 0x5AC635D8};

Number FromBigEndian(const std::uint8_t* bytes) {
  Number n{};
  for (std::size_t limb = 0; limb < n.size(); ++limb) {
    const std::uint8_t* b = bytes + kCoordinateBytes - 4 * (limb + 1);
    n[limb] = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  return n;
}

bool Below(const Number& a, const Number& b) {
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a - b over 256 bits; true when it borrowed.
bool Subtract(Number& a, const Number& b) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint64_t difference = std::uint64_t{a[i]} - b[i] - borrow;
    a[i] = static_cast<std::uint32_t>(difference);
    borrow = (difference >> 32) & 1;
  }
  return borrow != 0;
}

// (a + b) mod p for a, b below p.
Number AddMod(const Number& a, const Number& b) {
  Number sum{};
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < sum.size(); ++i) {
    const std::uint64_t total = std::uint64_t{a[i]} + b[i] + carry;
    sum[i] = static_cast<std::uint32_t>(total);
    carry = total >> 32;
  }
  if (carry != 0 || !Below(sum, kPrime)) Subtract(sum, kPrime);
  return sum;
}

Number SubMod(const Number& a, const Number& b) {
  Number difference = a;
  if (Subtract(difference, b)) {
    // Wrapped below zero: adding p back lands in range (the carry out is the borrow undone).
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < difference.size(); ++i) {
      const std::uint64_t total = std::uint64_t{difference[i]} + kPrime[i] + carry;
      difference[i] = static_cast<std::uint32_t>(total);
      carry = total >> 32;
    }
  }
  return difference;
}

// (a * b) mod p by doubling and adding, bit by bit: slow, but only one public point is checked.
Number MulMod(const Number& a, const Number& b) {
  Number product{};
  for (std::size_t bit = 256; bit-- > 0;) {
    product = AddMod(product, product);
    if (((b[bit / 32] >> (bit % 32)) & 1) != 0) product = AddMod(product, a);
  }
  return product;
}

bool IsOnCurve(std::span<const std::uint8_t> publicKey) {
  if (publicKey.size() != kP256PublicKeyBytes || publicKey[0] != 0x04) return false;
  const Number x = FromBigEndian(publicKey.data() + 1);
  const Number y = FromBigEndian(publicKey.data() + 1 + kCoordinateBytes);
  if (!Below(x, kPrime) || !Below(y, kPrime)) return false;
  // y^2 = x^3 - 3x + b (mod p)
  const Number x3 = MulMod(MulMod(x, x), x);
  const Number threeX = AddMod(AddMod(x, x), x);
  return MulMod(y, y) == AddMod(SubMod(x3, threeX), kCurveB);
}

class Algorithm {
 public:
  explicit Algorithm(const wchar_t* name) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle_, name, nullptr, 0))) handle_ = nullptr;
  }
  ~Algorithm() {
    if (handle_ != nullptr) ::BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE Get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// SHA-256 of the message. BCryptCreateHash, BCryptHashData and BCryptFinishHash exist on every
// Windows the program runs on; the one-call BCryptHash only from Windows 10.
bool Sha256(std::span<const std::uint8_t> message, std::array<std::uint8_t, 32>& digest) {
  const Algorithm sha256(BCRYPT_SHA256_ALGORITHM);
  if (sha256.Get() == nullptr) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256.Get(), &hash, nullptr, 0, nullptr, 0, 0))) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < message.size();) {
    const std::size_t chunk = std::min<std::size_t>(message.size() - at, 1u << 30);
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(message.data() + at),
                                         static_cast<ULONG>(chunk), 0));
    at += chunk;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  ::BCryptDestroyHash(hash);
  return ok;
}

}  // namespace

bool IsP256PublicKey(std::span<const std::uint8_t> publicKey) { return IsOnCurve(publicKey); }

bool VerifyP256Signature(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                         const P256RawSignature& raw) {
  if (!IsP256ScalarPairInRange(raw) || !IsOnCurve(publicKey)) return false;
  std::array<std::uint8_t, 32> digest{};
  if (!Sha256(message, digest)) return false;

  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y, big-endian as in the point.
  std::vector<std::uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinateBytes);
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinateBytes};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, publicKey.data() + 1, 2 * kCoordinateBytes);
  const Algorithm ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
  if (ecdsa.Get() == nullptr) return false;
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptImportKeyPair(ecdsa.Get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                            static_cast<ULONG>(blob.size()), 0))) {
    return false;
  }
  // CNG takes the signature as r then s, each 32 bytes: the raw pair as it is.
  std::array<std::uint8_t, kP256RawSignatureBytes> signature = raw;
  const NTSTATUS status = ::BCryptVerifySignature(key, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                                  signature.data(), static_cast<ULONG>(signature.size()), 0);
  ::BCryptDestroyKey(key);
  return BCRYPT_SUCCESS(status);
}

}  // namespace platform
