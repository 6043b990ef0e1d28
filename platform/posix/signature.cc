#include "platform/signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

namespace platform {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct SignatureDeleter {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
struct BufferDeleter {
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The key, or null for anything but an uncompressed point of P-256. The point is decoded and
// checked against the curve on import, and checked once more as a whole public key.
KeyPtr ImportPublicKey(std::span<const std::uint8_t> publicKey) {
  if (publicKey.size() != kP256PublicKeyBytes || publicKey[0] != 0x04) return nullptr;
  char group[] = "prime256v1";
  unsigned char point[kP256PublicKeyBytes];
  std::copy(publicKey.begin(), publicKey.end(), point);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end(),
  };
  std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  KeyPtr key(made);
  std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

bool Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
            const P256RawSignature& raw) {
  if (!IsP256ScalarPairInRange(raw)) return false;
  const KeyPtr key = ImportPublicKey(publicKey);
  if (!key) return false;

  // OpenSSL verifies DER; the one DER form of r and s is made here from the raw pair.
  std::unique_ptr<ECDSA_SIG, SignatureDeleter> pair(ECDSA_SIG_new());
  if (!pair) return false;
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(pair.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(pair.get(), &der);
  const std::unique_ptr<unsigned char, BufferDeleter> derOwner(der);
  if (derLength <= 0) return false;

  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  // An empty span may carry a null pointer; OpenSSL wants a valid one even for zero bytes.
  static const unsigned char kNothing = 0;
  const unsigned char* bytes = message.empty() ? &kNothing : message.data();
  return EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(derLength), bytes, message.size()) == 1;
}

}  // namespace

bool IsP256PublicKey(std::span<const std::uint8_t> publicKey) {
  const bool valid = ImportPublicKey(publicKey) != nullptr;
  ERR_clear_error();
  return valid;
}

bool VerifyP256Signature(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                         const P256RawSignature& raw) {
  const bool valid = Verify(publicKey, message, raw);
  ERR_clear_error();
  return valid;
}

}  // namespace platform
