/*
 * Makes the server's key pair, writes the public half beside the private one and builds the text
 * that tells the operator how to use both. The length is checked before the disk is touched, then
 * the pair is made, then the blob is written; a failure in one of these steps sets the error and
 * leaves the instructions alone. The warning for clients on the Base provider depends on the
 * length alone.
 */
#include "server/exchange_key.h"

#include <cstdint>
#include <vector>

#include "platform/crypto_provider.h"
#include "platform/file_system.h"
#include "platform/text_encoding.h"
#include "support/transfer_cipher.h"

namespace update_server {
namespace {

// Two digits a byte, high half first, with no separators, so the result is a single command
// argument: 0x0A gives "0A".
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace

bool MakeExchangeKeyFiles(const std::u16string& folder, std::uint32_t bits, std::string* instructions,
                          std::string* error) {
  if (bits < platform::kMinRsaKeyBits || bits > platform::kMaxRsaKeyBits || bits % 8 != 0) {
    *error = "cannot make a key of " + std::to_string(bits) + " bits (" + std::to_string(platform::kMinRsaKeyBits) +
             " to " + std::to_string(platform::kMaxRsaKeyBits) + ", a multiple of 8)";
    return false;
  }
  std::vector<std::uint8_t> blob;
  if (MakeServerExchangeKey(folder.c_str(), blob, bits) != 1) {
    *error = "cannot make a key pair in '" + platform::ToUtf8(folder) +
             "' (the folder must exist and must not hold a key already)";
    return false;
  }
  const std::string keyPath = platform::ToUtf8(ServerExchangeKeyPath(folder.c_str()));
  const std::u16string blobPath = platform::JoinKeyPath(folder, kExchangePublicBlobFile);
  platform::FileStream file;
  // The private key exists by now and a second run in this folder would be refused, so the message
  // says where the key is. Flush is checked too, since a buffered write may fail only there.
  if (!file.Open(blobPath, u"wb") || file.Write(blob.data(), blob.size()) != blob.size() || !file.Flush()) {
    *error = "the private key is in '" + keyPath + "', but the public key blob cannot be written to '" +
             platform::ToUtf8(blobPath) + "'";
    return false;
  }
  file.Close();
  *instructions = "Private key (keep it private):  " + keyPath + "\n" +
                  "Public key blob for clients:    " + platform::ToUtf8(blobPath) + "\n\n" +
                  "Start the server with:\n  orrery-server --key " + keyPath +
                  " --secure-folder SECURE_FOLDER FOLDER\n\n" +
                  "Install the public key on each client with:\n"
                  "  orrery-reg add HKLM\\Software\\Haldenworks\\Orrery /v ServerExchangeKey /t REG_BINARY /d " +
                  Hex(blob) + " /f\n";
  return true;
}

std::string BaseProviderWarning(std::uint32_t bits) {
  // The limit itself is still accepted, so a key of exactly that length gives no warning.
  if (bits <= kBaseProviderMaxExchangeKeyBits) return {};
  return "warning: the key-exchange key has " + std::to_string(bits) +
         " bits; clients using CryptoAPI's Base provider import at most " +
         std::to_string(kBaseProviderMaxExchangeKeyBits) + "-bit keys and cannot make secure downloads with it";
}

}  // namespace update_server
