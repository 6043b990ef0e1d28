// Checking a publisher's detached signature over a file's bytes. The signature scheme is Ed25519
// (pure, no prehash): the signature is the 64 raw bytes that
// `openssl pkeyutl -sign -rawin -inkey key.pem -in FILE` writes, the public key the 32 raw bytes of
// the publisher's Ed25519 key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// Answers true only when publicKey holds exactly 32 bytes, signature exactly 64 bytes, and the
// signature is a valid Ed25519 signature of message under that key. Every other case, including a
// key that is not a valid curve point, answers false.
bool VerifyEd25519Signature(std::span<const std::uint8_t> publicKey,
                            std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature);

}  // namespace platform
