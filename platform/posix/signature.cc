#include "platform/signature.h"

#include <openssl/evp.h>

#include <memory>

namespace platform {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

bool VerifyEd25519Signature(std::span<const std::uint8_t> publicKey,
                            std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature) {
  if (publicKey.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // An empty span may carry a null pointer; OpenSSL wants a valid one even for zero bytes.
  static const unsigned char kNothing = 0;
  const unsigned char* bytes = message.empty() ? &kNothing : message.data();
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), bytes, message.size()) == 1;
}

}  // namespace platform
