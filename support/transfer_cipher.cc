#include "support/transfer_cipher.h"

#include <string>

TransferCipher::TransferCipher() {
  usable_ = 1;
  state_ = 0;
  openError_ = platform::AcquireKeyContainer(kKeyContainerName, 0, provider_);
  secondError_ = 0;
  if (openError_ == platform::kCryptOk) {
    state_ = kCipherOpen;
  } else {
    state_ = kCipherOpenFailed;
    if (openError_ == platform::kNteBadKeyset) {
      secondError_ =
          platform::AcquireKeyContainer(kKeyContainerName, platform::kCryptNewKeyset, provider_);
      if (secondError_ == platform::kCryptOk) {
        state_ = kCipherOpen;
      } else {
        state_ = kCipherCreateFailed;
        usable_ = 0;
      }
    } else if (openError_ == platform::kNteBadKeyState) {
      // Damaged keys are not worth keeping: the container is made again with a new pair.
      secondError_ =
          platform::AcquireKeyContainer(kKeyContainerName, platform::kCryptDeleteKeyset, provider_);
      provider_.reset();
      if (secondError_ != platform::kCryptOk) {
        state_ = kCipherDeleteFailed;
        usable_ = 0;
      } else {
        thirdError_ =
            platform::AcquireKeyContainer(kKeyContainerName, platform::kCryptNewKeyset, provider_);
        if (thirdError_ == platform::kCryptOk) {
          state_ = kCipherOpen;
        } else {
          state_ = kCipherCreateFailed;
          usable_ = 0;
        }
      }
    } else {
      usable_ = 0;
    }
  }
  ExportExchangePublicKey(exchangePublicKey_);
}

// The members go in reverse order of declaration: the exchange public key first, then the transfer
// key, then the container (an unusable cipher holds neither).
TransferCipher::~TransferCipher() = default;

int TransferCipher::ExportExchangePublicKey(std::vector<std::uint8_t>& blob) {
  if (usable_ == 0) return 0;
  std::unique_ptr<platform::CryptKey> key;
  std::uint32_t result = platform::GetExchangeKey(*provider_, key);
  if (result == platform::kNteNoKey) result = platform::GenerateExchangeKey(*provider_, key);
  if (result != platform::kCryptOk) return 0;
  std::uint32_t size = 0;
  if (platform::ExportRsaPublicKeyBlob(*key, nullptr, size) != platform::kCryptOk) return 0;
  blob.assign(size, 0);
  result = platform::ExportRsaPublicKeyBlob(*key, blob.data(), size);
  key.reset();
  if (result == platform::kCryptOk) {
    blob.resize(size);
    return 1;
  }
  blob.clear();
  return 0;
}

int TransferCipher::MakeTransferKey(const platform::CryptKey* exchangeKey,
                                    std::vector<std::uint8_t>& blob) {
  if (usable_ == 0) return 0;
  blob.clear();
  transferKey_.reset();
  if (platform::GenerateTransferKey(transferKey_) != platform::kCryptOk) {
    transferKey_.reset();
    return 0;
  }
  // From here on the new key stays in force, exported or not.
  std::uint32_t size = 0;
  if (platform::ExportTransferKeyBlob(*transferKey_, exchangeKey, nullptr, size) !=
      platform::kCryptOk) {
    return 0;
  }
  blob.assign(size, 0);
  if (platform::ExportTransferKeyBlob(*transferKey_, exchangeKey, blob.data(), size) ==
      platform::kCryptOk) {
    blob.resize(size);
    return 1;
  }
  blob.clear();
  return 0;
}

int TransferCipher::Encrypt(std::uint8_t* buffer, std::uint32_t length, bool final) {
  if (usable_ == 0 || transferKey_ == nullptr) return 1;
  return platform::EncryptTransfer(*transferKey_, final, buffer, length) == platform::kCryptOk ? 0
                                                                                              : 3;
}

std::unique_ptr<platform::CryptKey> ImportPublicKeyBlob(std::span<const std::uint8_t> blob) {
  std::unique_ptr<platform::CryptKey> key;
  platform::ImportRsaPublicKeyBlob(blob, key);
  return key;
}

std::unique_ptr<platform::CryptKey> LoadExchangePrivateKey(const char16_t* path) {
  std::unique_ptr<platform::CryptKey> key;
  if (path != nullptr) platform::LoadPrivateKeyFile(path, key);
  return key;
}

int UnwrapSimpleBlob(const platform::CryptKey& privateKey, std::span<const std::uint8_t> blob,
                     std::vector<std::uint8_t>& rc4Key) {
  return platform::UnwrapTransferKeyBlob(privateKey, blob, rc4Key) == platform::kCryptOk ? 1 : 0;
}

void Rc4Apply(std::span<const std::uint8_t> key, std::uint8_t* data, std::uint32_t length) {
  std::unique_ptr<platform::TransferKey> transferKey;
  if (platform::ImportTransferKey(key, transferKey) != platform::kCryptOk) return;
  platform::EncryptTransfer(*transferKey, true, data, length);
}

int ExportPublicKeyBlob(const platform::CryptKey& key, std::vector<std::uint8_t>& blob) {
  std::uint32_t size = 0;
  if (platform::ExportRsaPublicKeyBlob(key, nullptr, size) == platform::kCryptOk) {
    blob.assign(size, 0);
    if (platform::ExportRsaPublicKeyBlob(key, blob.data(), size) == platform::kCryptOk) {
      blob.resize(size);
      return 1;
    }
  }
  blob.clear();
  return 0;
}

std::u16string ServerExchangeKeyPath(const char16_t* directory) {
  return platform::JoinKeyPath(directory != nullptr ? directory : u"", kServerExchangeKeyFile);
}

int MakeServerExchangeKey(const char16_t* directory, std::vector<std::uint8_t>& publicKeyBlob, std::uint32_t bits) {
  publicKeyBlob.clear();
  if (directory == nullptr || *directory == u'\0') return 0;
  std::unique_ptr<platform::CryptKey> key;
  if (platform::CreatePrivateKeyFile(ServerExchangeKeyPath(directory), key, bits) != platform::kCryptOk) {
    return 0;
  }
  return ExportPublicKeyBlob(*key, publicKeyBlob);
}
