// Checking a publisher's detached signature over a file's bytes: ECDSA over the curve P-256
// (secp256r1, also named prime256v1) with SHA-256, the signature in the DER form that
// `openssl dgst -sha256 -sign publisher.pem -out FILE.sig FILE` writes. Every backend accepts
// exactly the same keys and signatures: the DER form is read by the portable DecodeDerSignature
// below (one reader for all editions), and a backend only checks the curve point and the ECDSA
// equation over the raw r and s, which every native ECDSA interface takes.
//
// Integers are unsigned big-endian, 32 bytes for a coordinate or a scalar. The curve's prime p and
// group order n are those of P-256:
//   p = FFFFFFFF 00000001 00000000 00000000 00000000 FFFFFFFF FFFFFFFF FFFFFFFF
//   n = FFFFFFFF 00000000 FFFFFFFF FFFFFFFF BCE6FAAD A7179E84 F3B9CAC2 FC632551
// Windows: the SHA-256 digest and the verification are CNG's (BCryptCreateHash, BCryptHashData and
// BCryptFinishHash, which every supported Windows has, then BCryptImportKeyPair of a
// BCRYPT_ECCPUBLIC_BLOB and BCryptVerifySignature over r and s); the point is checked against the
// curve by the backend itself, so no answer depends on what the provider checks on import.
// Nothing here prints, logs or throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// A public key: 0x04, then X, then Y (the uncompressed point form).
inline constexpr std::size_t kP256PublicKeyBytes = 65;
// A signature as r (32 bytes) followed by s (32 bytes).
inline constexpr std::size_t kP256RawSignatureBytes = 64;
// The longest DER signature: both integers 33 bytes long (a leading zero before a high bit).
inline constexpr std::size_t kP256MaxDerSignatureBytes = 72;

using P256RawSignature = std::array<std::uint8_t, kP256RawSignatureBytes>;

// Portable (platform/signature_der.cc). Reads a DER signature into raw (r, then s, each padded on
// the left with zeros to 32 bytes). Answers true exactly when der is, with nothing before or
// after it:
//   - 0x30 (SEQUENCE), one length byte L below 0x80 (the short form; L is the number of bytes
//     that follow it, to the end of der), then two INTEGERs and nothing else;
//   - each INTEGER is 0x02, one length byte from 1 to 33, then that many content bytes, where the
//     first content byte is below 0x80 (not negative), and a first content byte 0x00 is followed
//     by a byte of 0x80 or above (minimal, so the only zero byte allowed is the one that keeps a
//     high bit positive; the single content byte 0x00, the value zero, fails the range test);
//   - the first INTEGER is r, the second s, and each is from 1 to n-1 (IsP256ScalarPairInRange;
//     33 content bytes that do not begin with 0x00 are a value above n-1).
// Every other input answers false, and raw is then all zeros. Long-form lengths, indefinite
// lengths, other tags and empty input all answer false.
bool DecodeDerSignature(std::span<const std::uint8_t> der, P256RawSignature& raw);

// Portable. True when r (raw's first 32 bytes) and s (its last 32) each lie from 1 to n-1.
bool IsP256ScalarPairInRange(const P256RawSignature& raw);

// Backend. True exactly when publicKey is 65 bytes, its first byte is 0x04, X and Y are each
// below p, and (X, Y) satisfies Y^2 = X^3 - 3X + b (mod p) with P-256's b. Every other input,
// including a compressed point, all zeros or another length, answers false.
bool IsP256PublicKey(std::span<const std::uint8_t> publicKey);

// Backend. True exactly when IsP256PublicKey(publicKey), IsP256ScalarPairInRange(raw), and raw is a
// valid ECDSA signature (the verification of SEC 1 / FIPS 186-4, both s and n-s accepted) of the
// SHA-256 digest of message (read as a 256-bit big-endian integer, so no truncation) under
// publicKey. message may be empty (its data pointer then may be null). Every other case,
// including a failure of the cryptographic library, answers false.
bool VerifyP256Signature(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                         const P256RawSignature& raw);

}  // namespace platform
