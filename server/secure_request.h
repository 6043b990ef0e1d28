// The secure download request: a CryptoAPI SIMPLEBLOB carrying an RC4 key wrapped under the
// server's key-exchange public key, then the 732-byte download request record encrypted with that
// key. The server unwraps the key with its private key and decrypts the record.
#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto_provider.h"
#include "server/served_name.h"

namespace update_server {

enum class SecureDecode {
  kOk,
  kTooShort,       // the payload cannot even hold the blob length word
  kNoKeyBlob,      // the client sent no key blob (it has no server key): the record is unreadable
  kWrongLength,    // the payload is not exactly the length word, the blob and one record
  kBadKeyBlob,     // the blob does not unwrap with this server's private key
};

const char* DescribeSecureDecode(SecureDecode result);

struct SecureRequest {
  std::uint32_t kind = 0;
  std::uint32_t offset = 0;
  std::int32_t version = 0;
  std::uint16_t game = 0;
  NameFault nameFault = NameFault::kEmpty;
  ServedName name;
};

// Unwraps and decrypts a type 15 payload. The record's texts supplied by the caller of the
// download (its two secure arguments) are not kept: the server has no use for them and they must
// not reach a log.
SecureDecode DecodeSecureRequest(const platform::CryptKey& privateKey,
                                 std::span<const std::uint8_t> payload, SecureRequest* request);

}  // namespace update_server
