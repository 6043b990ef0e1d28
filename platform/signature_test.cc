#include "platform/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/hex_for_test.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A fresh key pair made with OpenSSL, signing as `openssl pkeyutl -sign -rawin` does.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key_);
    EVP_PKEY_CTX_free(context);
  }
  ~Signer() { EVP_PKEY_free(key_); }

  Bytes PublicKey() const {
    Bytes bytes(32);
    std::size_t size = bytes.size();
    EVP_PKEY_get_raw_public_key(key_, bytes.data(), &size);
    return bytes;
  }

  Bytes Sign(const Bytes& message) const {
    Bytes signature(64);
    std::size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, signature.data(), &size, message.data(), message.size());
    EVP_MD_CTX_free(context);
    return signature;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

TEST(SignatureTest, AcceptsThePublishedTestVectorOfAnEmptyMessage) {
  const Bytes key = FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes signature = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
      "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(platform::VerifyEd25519Signature(key, {}, signature));
  const Bytes one = {0x72};
  EXPECT_FALSE(platform::VerifyEd25519Signature(key, one, signature));
}

TEST(SignatureTest, AcceptsOnlyTheUnchangedMessageUnderItsOwnKey) {
  const Signer signer;
  const Signer other;
  Bytes message(100000);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes signature = signer.Sign(message);
  EXPECT_TRUE(platform::VerifyEd25519Signature(signer.PublicKey(), message, signature));
  EXPECT_FALSE(platform::VerifyEd25519Signature(other.PublicKey(), message, signature));

  Bytes changed = message;
  changed[54321] ^= 0x01;
  EXPECT_FALSE(platform::VerifyEd25519Signature(signer.PublicKey(), changed, signature));
  Bytes shorter(message.begin(), message.end() - 1);
  EXPECT_FALSE(platform::VerifyEd25519Signature(signer.PublicKey(), shorter, signature));
  for (std::size_t bit : {0u, 255u, 256u, 511u}) {
    Bytes damaged = signature;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(platform::VerifyEd25519Signature(signer.PublicKey(), message, damaged)) << bit;
  }
}

TEST(SignatureTest, RefusesKeysAndSignaturesOfTheWrongSize) {
  const Signer signer;
  const Bytes message = {1, 2, 3};
  const Bytes key = signer.PublicKey();
  const Bytes signature = signer.Sign(message);
  ASSERT_TRUE(platform::VerifyEd25519Signature(key, message, signature));

  Bytes longKey = key;
  longKey.push_back(0);
  const Bytes shortKey(key.begin(), key.end() - 1);
  Bytes longSignature = signature;
  longSignature.push_back(0);
  const Bytes shortSignature(signature.begin(), signature.end() - 1);
  EXPECT_FALSE(platform::VerifyEd25519Signature(longKey, message, signature));
  EXPECT_FALSE(platform::VerifyEd25519Signature(shortKey, message, signature));
  EXPECT_FALSE(platform::VerifyEd25519Signature({}, message, signature));
  EXPECT_FALSE(platform::VerifyEd25519Signature(key, message, longSignature));
  EXPECT_FALSE(platform::VerifyEd25519Signature(key, message, shortSignature));
  EXPECT_FALSE(platform::VerifyEd25519Signature(key, message, {}));
}

TEST(SignatureTest, RefusesAKeyThatIsNoCurvePointAndAnAllZeroSignature) {
  const Signer signer;
  const Bytes message = {9, 8, 7};
  const Bytes noPoint(32, 0xFF);
  EXPECT_FALSE(platform::VerifyEd25519Signature(noPoint, message, signer.Sign(message)));
  EXPECT_FALSE(platform::VerifyEd25519Signature(signer.PublicKey(), message, Bytes(64, 0)));
}

}  // namespace
