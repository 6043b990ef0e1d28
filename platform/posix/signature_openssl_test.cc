#include "platform/signature.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::P256RawSignature;

// A fresh P-256 key pair made with OpenSSL, signing as `openssl dgst -sha256 -sign` does.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1")) {}
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  Bytes PublicKey() const {
    Bytes bytes(65);
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size(), &size);
    bytes.resize(size);
    return bytes;
  }

  Bytes Sign(const Bytes& message) const {
    Bytes signature(80);
    std::size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(context, signature.data(), &size, message.data(), message.size());
    EVP_MD_CTX_free(context);
    signature.resize(size);
    return signature;
  }

 private:
  EVP_PKEY* key_;
};

TEST(SignatureTest, VerifiesWhatOpenSslSignsUnderItsOwnKeyOnly) {
  const Signer signer;
  const Signer other;
  ASSERT_EQ(signer.PublicKey().size(), 65u);
  for (const std::size_t length : {0u, 1u, 100000u}) {
    SCOPED_TRACE(length);
    Bytes message(length);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    P256RawSignature raw{};
    ASSERT_TRUE(platform::DecodeDerSignature(signer.Sign(message), raw));
    EXPECT_TRUE(platform::VerifyP256Signature(signer.PublicKey(), message, raw));
    EXPECT_FALSE(platform::VerifyP256Signature(other.PublicKey(), message, raw));
    Bytes changed = message;
    changed.push_back(0);
    EXPECT_FALSE(platform::VerifyP256Signature(signer.PublicKey(), changed, raw));
  }
}

}  // namespace
