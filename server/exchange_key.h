// The server's key-exchange pair for secure downloads, made once by the operator: the private key
// file the server loads, and the public key blob that every client installs.
#pragma once

#include <string>

namespace update_server {

// The file name of the public key blob beside the private key file.
inline constexpr char16_t kExchangePublicBlobFile[] = u"ServerExchangeKey.blob";

// Makes a new pair in the existing folder: the private key file (mode 0600, never replacing one)
// and the PUBLICKEYBLOB file. On success *instructions tells the operator where the files are,
// how to start the server with the key and the orrery-reg command that installs the public key on
// a client; on failure *error says why.
bool MakeExchangeKeyFiles(const std::u16string& folder, std::string* instructions, std::string* error);

}  // namespace update_server
