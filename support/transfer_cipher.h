// The key container and RC4 transfer key of one connection, and the few key operations the update
// server needs to read what the launcher sends.
//
// A TransferCipher opens the current user's key container "Tesk Key Container" when it is built
// (creating it, or replacing a damaged one, as needed) and makes sure it holds a key-exchange pair.
// It then makes fresh RC4 transfer keys on request, each exported as a CryptoAPI SIMPLEBLOB wrapped
// under a peer's key-exchange public key, and encrypts buffers in place with the current one. It
// never fails loudly: when the container cannot be opened the cipher is unusable, MakeTransferKey
// answers 0 and Encrypt leaves the data alone. No key material is logged or shown.
//
// The cipher takes no lock; its owner keeps two threads from using it at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/crypto_provider.h"

// The name of the per-user key container.
inline constexpr char16_t kKeyContainerName[] = u"Tesk Key Container";

// The file name of the update server's key-exchange private key inside its key folder.
inline constexpr char16_t kServerExchangeKeyFile[] = u"ServerExchangeKey.pem";

// Outcomes of opening the container (TransferCipher::State).
enum CipherState : int {
  kCipherOpenFailed = 1,    // the open failed, not for a missing or damaged container
  kCipherDeleteFailed = 2,  // a damaged container could not be deleted
  kCipherCreateFailed = 3,  // a new container could not be created
  kCipherOpen = 4,          // the container is open
};

class TransferCipher {
 public:
  // Opens the container and exports its key-exchange public key; always yields an object, usable
  // or not.
  TransferCipher();
  ~TransferCipher();
  TransferCipher(const TransferCipher&) = delete;
  TransferCipher& operator=(const TransferCipher&) = delete;

  // Replaces the transfer key with a fresh RC4 key and puts its SIMPLEBLOB, wrapped under
  // exchangeKey, into blob. Returns 1 on success. Returns 0 without touching blob when the cipher
  // is unusable; returns 0 with blob emptied when no key could be made (no transfer key then) or
  // when the export failed (a null exchangeKey, for instance: the new key stays in force).
  int MakeTransferKey(const platform::CryptKey* exchangeKey, std::vector<std::uint8_t>& blob);

  // RC4 over length bytes in place. Returns 0 on success; 3 when the provider refused (the content
  // is then undefined); 1, with the data unchanged, when the cipher is unusable or has no transfer
  // key. With final set the next call starts again from the key stream's first byte.
  int Encrypt(std::uint8_t* buffer, std::uint32_t length, bool final);

  // The container's key-exchange public key as a PUBLICKEYBLOB into blob, generating the pair
  // when the container has none. Returns 1, or 0 with blob emptied (untouched when the cipher is
  // unusable). Called by the constructor.
  int ExportExchangePublicKey(std::vector<std::uint8_t>& blob);

  // One of CipherState.
  int State() const { return static_cast<int>(state_); }
  bool IsUsable() const { return usable_ != 0; }
  bool HasTransferKey() const { return transferKey_ != nullptr; }
  // The result words of the opening steps, kept for diagnosis.
  std::uint32_t OpenError() const { return openError_; }
  std::uint32_t SecondError() const { return secondError_; }
  std::uint32_t ThirdError() const { return thirdError_; }
  // The PUBLICKEYBLOB made at construction; empty when making it failed.
  std::span<const std::uint8_t> ExchangePublicKey() const { return exchangePublicKey_; }

 private:
  std::uint32_t usable_ = 1;
  std::unique_ptr<platform::KeyContainer> provider_;
  std::unique_ptr<platform::TransferKey> transferKey_;
  std::uint32_t openError_ = 0;
  std::uint32_t secondError_ = 0;
  std::uint32_t thirdError_ = 0;
  std::vector<std::uint8_t> exchangePublicKey_;
  std::uint32_t state_ = 0;
};

// A peer's key-exchange public key from its PUBLICKEYBLOB; null when the blob is malformed.
std::unique_ptr<platform::CryptKey> ImportPublicKeyBlob(std::span<const std::uint8_t> blob);

// A key-exchange pair from a private key file (PEM: PKCS#8 or PKCS#1 RSA, unencrypted); null when
// the file is missing, unreadable, damaged or holds another kind of key.
std::unique_ptr<platform::CryptKey> LoadExchangePrivateKey(const char16_t* path);

// The raw RC4 key (5 to 7 bytes) carried by a SIMPLEBLOB, unwrapped with the pair's private key.
// Returns 1, or 0 with rc4Key emptied for a malformed blob, bad padding or a key of another
// length.
int UnwrapSimpleBlob(const platform::CryptKey& privateKey, std::span<const std::uint8_t> blob,
                     std::vector<std::uint8_t>& rc4Key);

// RC4 from the start of the key stream over length bytes in place, keyed as CryptoAPI keys an
// imported SIMPLEBLOB key: a 5-byte key is followed by 11 zero salt bytes, other lengths are used
// as they are. So a key from UnwrapSimpleBlob decrypts what TransferCipher::Encrypt made with
// final set. A key that is empty or longer than 256 bytes leaves the data unchanged.
void Rc4Apply(std::span<const std::uint8_t> key, std::uint8_t* data, std::uint32_t length);

// The PUBLICKEYBLOB of a key (a pair's public part). Returns 1, or 0 with blob emptied.
int ExportPublicKeyBlob(const platform::CryptKey& key, std::vector<std::uint8_t>& blob);

// The largest key-exchange key that CryptoAPI's Base provider imports, and so the default length
// of the server's pair: its clients could not use a longer one.
inline constexpr std::uint32_t kBaseProviderMaxExchangeKeyBits = 1024;
inline constexpr std::uint32_t kServerExchangeKeyBits = kBaseProviderMaxExchangeKeyBits;

// Makes the update server's key-exchange pair of bits bits (platform::kMinRsaKeyBits to
// platform::kMaxRsaKeyBits, a multiple of 8): writes kServerExchangeKeyFile (mode 0600) into the
// existing folder directory and puts the pair's PUBLICKEYBLOB, which clients install, into
// publicKeyBlob. An existing key file is never replaced. Returns 1, or 0 with publicKeyBlob
// emptied.
int MakeServerExchangeKey(const char16_t* directory, std::vector<std::uint8_t>& publicKeyBlob,
                          std::uint32_t bits = kServerExchangeKeyBits);

// The path of the server's key file inside directory.
std::u16string ServerExchangeKeyPath(const char16_t* directory);
