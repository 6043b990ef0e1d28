/*
 * Checks the signature code against keys and signatures that CNG makes during the run, rather than
 * stored samples. CngSigner generates a key pair, gives its public half as a raw point and signs
 * messages in DER; the test passes two such signers to the shared helper, so that one's signatures
 * can be tried under the other's key.
 */
#include "platform/signature.h"

#include <windows.h>
#include <bcrypt.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/signature_for_test.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A fresh P-256 key pair of the system's own CNG, signing as a publisher's tool would: the
// SHA-256 digest, the raw r and s, then the DER form.
class CngSigner {
 public:
  CngSigner() {
    BCryptOpenAlgorithmProvider(&ecdsa_, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    BCryptOpenAlgorithmProvider(&sha256_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptGenerateKeyPair(ecdsa_, &key_, 256, 0);
    BCryptFinalizeKeyPair(key_, 0);
  }
  ~CngSigner() {
    BCryptDestroyKey(key_);
    BCryptCloseAlgorithmProvider(ecdsa_, 0);
    BCryptCloseAlgorithmProvider(sha256_, 0);
  }
  CngSigner(const CngSigner&) = delete;
  CngSigner& operator=(const CngSigner&) = delete;

  Bytes PublicKey() const {
    std::array<std::uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + 64> blob{};
    ULONG size = 0;
    if (!BCRYPT_SUCCESS(BCryptExportKey(key_, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(),
                                        static_cast<ULONG>(blob.size()), &size, 0))) {
      return {};
    }
    // The exported blob is a header, then X and Y of 32 bytes each. Putting 0x04 in front in place
    // of the header gives the 65-byte uncompressed point.
    Bytes point{0x04};
    point.insert(point.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB), blob.end());
    return point;
  }

  Bytes SignDer(const Bytes& message) const {
    std::array<std::uint8_t, 32> digest{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    BCryptCreateHash(sha256_, &hash, nullptr, 0, nullptr, 0, 0);
    BCryptHashData(hash, const_cast<PUCHAR>(message.data()), static_cast<ULONG>(message.size()), 0);
    BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    BCryptDestroyHash(hash);
    std::array<std::uint8_t, 64> raw{};
    ULONG size = 0;
    if (!BCRYPT_SUCCESS(BCryptSignHash(key_, nullptr, digest.data(), static_cast<ULONG>(digest.size()), raw.data(),
                                       static_cast<ULONG>(raw.size()), &size, 0))) {
      return {};
    }
    Bytes integers;
    for (int half = 0; half < 2; ++half) {
      const std::uint8_t* value = raw.data() + 32 * half;
      // DER wants the shortest form: leading zero bytes go, but one byte stays even if the number
      // is zero.
      int first = 0;
      while (first < 31 && value[first] == 0) ++first;
      // A set top bit would make the number negative, so a zero goes in front: a value starting
      // 0x80 takes 33 bytes, one starting 00 7F takes 31.
      const bool pad = value[first] >= 0x80;
      integers.push_back(0x02);
      integers.push_back(static_cast<std::uint8_t>(32 - first + (pad ? 1 : 0)));
      if (pad) integers.push_back(0);
      integers.insert(integers.end(), value + first, value + 32);
    }
    // One length byte is enough: two integers take at most 2 * (2 + 33) = 70 bytes, below the 128
    // where the longer form starts.
    Bytes der{0x30, static_cast<std::uint8_t>(integers.size())};
    der.insert(der.end(), integers.begin(), integers.end());
    return der;
  }

 private:
  BCRYPT_ALG_HANDLE ecdsa_ = nullptr;
  BCRYPT_ALG_HANDLE sha256_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

TEST(SignatureCngTest, VerifiesWhatCngSignsUnderItsOwnKeyOnly) {
  const CngSigner signer;
  const CngSigner other;
  EXPECT_TRUE(platform::IsP256PublicKey(signer.PublicKey()));
  ExpectOwnSignaturesVerifyUnderTheirKeyOnly(signer, other, {0u, 1u, 100000u});
}

}  // namespace
