// The server's key-exchange pair for secure downloads, made once by the operator: the private key
// file the server loads, and the public key blob that every client installs.
#pragma once

#include <cstdint>
#include <string>

namespace update_server {

// The file name of the public key blob beside the private key file.
inline constexpr char16_t kExchangePublicBlobFile[] = u"ServerExchangeKey.blob";

// Makes a new pair of bits bits in the existing folder: the private key file (mode 0600, never
// replacing one) and the PUBLICKEYBLOB file. On success *instructions tells the operator where the
// files are, how to start the server with the key and the orrery-reg command that installs the
// public key on a client; on failure *error says why.
bool MakeExchangeKeyFiles(const std::u16string& folder, std::uint32_t bits, std::string* instructions,
                          std::string* error);

// For a key-exchange key longer than CryptoAPI's Base provider imports, the warning that says so
// (one line, no line end); empty for a key that every client can use.
std::string BaseProviderWarning(std::uint32_t bits);

}  // namespace update_server
