/*
 * Decodes a secure download request. The private key unwraps the RC4 key from the blob, then that
 * key decrypts the fixed-size record and its fields are copied out. The caller's request stays
 * untouched until the blob has unwrapped, and a bad name shows up in nameFault while the result is
 * still kOk.
 */
#include "server/secure_request.h"

#include <algorithm>
#include <array>
#include <vector>

#include "server/wire_format.h"
#include "support/transfer_cipher.h"

namespace update_server {

const char* DescribeSecureDecode(SecureDecode result) {
  switch (result) {
    case SecureDecode::kOk: return "readable";
    case SecureDecode::kTooShort: return "payload too short";
    case SecureDecode::kNoKeyBlob: return "no key blob (the client has no server key)";
    case SecureDecode::kWrongLength: return "payload length does not match the key blob and record";
    case SecureDecode::kBadKeyBlob: return "key blob does not unwrap with this server's key";
  }
  return "unknown";
}

SecureDecode DecodeSecureRequest(const platform::CryptKey& privateKey,
                                 std::span<const std::uint8_t> payload, SecureRequest* request) {
  if (payload.size() < 4) return SecureDecode::kTooShort;
  const std::uint32_t blobLength = LoadU32(payload.data());
  // Tested before the total length, so a client without a key gets this answer whatever follows
  // the length word.
  if (blobLength == 0) return SecureDecode::kNoKeyBlob;
  // The sum is 64-bit because a blob length near 2^32 would wrap in 32 bits. A 76-byte blob needs
  // 4 + 76 + 732 = 812 bytes.
  if (payload.size() != 4 + static_cast<std::uint64_t>(blobLength) + kDownloadRequestBytes) {
    return SecureDecode::kWrongLength;
  }
  std::vector<std::uint8_t> rc4Key;
  if (UnwrapSimpleBlob(privateKey, payload.subspan(4, blobLength), rc4Key) != 1) {
    return SecureDecode::kBadKeyBlob;
  }
  // Rc4Apply works in place and the payload is read-only, so the record is decrypted in a copy.
  std::array<std::uint8_t, kDownloadRequestBytes> record;
  const std::span<const std::uint8_t> encrypted = payload.subspan(4 + blobLength);
  std::copy(encrypted.begin(), encrypted.end(), record.begin());
  Rc4Apply(rc4Key, record.data(), kDownloadRequestBytes);
  std::fill(rc4Key.begin(), rc4Key.end(), std::uint8_t{0});

  request->kind = LoadU32(record.data() + kDownloadKindAt);
  request->offset = LoadU32(record.data() + kDownloadOffsetAt);
  request->version = static_cast<std::int32_t>(LoadU32(record.data() + kDownloadVersionAt));
  request->game = LoadU16(record.data() + kDownloadGameAt);
  request->nameFault = ParseNameField(record.data() + kDownloadNameAt, kNameUnits, &request->name);
  record.fill(0);
  return SecureDecode::kOk;
}

}  // namespace update_server
