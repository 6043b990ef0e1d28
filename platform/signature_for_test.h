// The check every edition makes of its own system's signer. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/signature.h"

// For messages of several lengths (the empty one where the signer takes it), signer's DER
// signatures read and verify under its own public key, and fail under other's key or for a changed
// message. A signer has PublicKey() (65 bytes) and SignDer(message).
template <class Signer>
void ExpectOwnSignaturesVerifyUnderTheirKeyOnly(const Signer& signer, const Signer& other,
                                                std::initializer_list<std::size_t> lengths) {
  ASSERT_EQ(signer.PublicKey().size(), platform::kP256PublicKeyBytes);
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> message(length);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    platform::P256RawSignature raw{};
    ASSERT_TRUE(platform::DecodeDerSignature(signer.SignDer(message), raw));
    EXPECT_TRUE(platform::VerifyP256Signature(signer.PublicKey(), message, raw));
    EXPECT_FALSE(platform::VerifyP256Signature(other.PublicKey(), message, raw));
    std::vector<std::uint8_t> changed = message;
    changed.push_back(0);
    EXPECT_FALSE(platform::VerifyP256Signature(signer.PublicKey(), changed, raw));
  }
}
