/*
 * Makes two P-256 key pairs with OpenSSL and hands them to the shared expectation, so that
 * signatures can be tried under the signer's own key and under a foreign one.
 */
#include "platform/signature.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

#include "platform/signature_for_test.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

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

  Bytes SignDer(const Bytes& message) const {
    // A P-256 signature in DER takes at most 72 bytes: two integers of up to 33 bytes with 2
    // header bytes each, and 2 for the sequence. The length varies, so the vector shrinks to what
    // was written.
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
  ExpectOwnSignaturesVerifyUnderTheirKeyOnly(signer, other, {0u, 1u, 100000u});
}

}  // namespace
