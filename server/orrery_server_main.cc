// orrery-server: the reference update server for Orrery launchers.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/file_system.h"
#include "platform/poller.h"
#include "platform/text_encoding.h"
#include "server/command_line.h"
#include "server/update_server.h"
#include "support/transfer_cipher.h"

namespace {

// Descriptors beside the connections: listener, poller, log, files being sent.
constexpr int kSpareDescriptors = 64;

void Print(const std::string& text) { platform::WriteStandardOutput(text); }
void PrintError(const std::string& text) { platform::WriteDebugOutput(platform::FromUtf8("orrery-server: " + text + "\n")); }

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

int MakeExchangeKey(const std::u16string& folder) {
  std::vector<std::uint8_t> blob;
  if (MakeServerExchangeKey(folder.c_str(), blob) != 1) {
    PrintError("cannot make a key pair in '" + platform::ToUtf8(folder) +
               "' (the folder must exist and must not hold a key already)");
    return 1;
  }
  const std::u16string keyPath = ServerExchangeKeyPath(folder.c_str());
  const std::u16string blobPath = platform::JoinKeyPath(folder, u"ServerExchangeKey.blob");
  platform::FileStream file;
  if (!file.Open(blobPath, u"wb") || file.Write(blob.data(), blob.size()) != blob.size() || !file.Flush()) {
    PrintError("the private key is in '" + platform::ToUtf8(keyPath) + "', but the public key blob cannot be written to '" +
               platform::ToUtf8(blobPath) + "'");
    return 1;
  }
  file.Close();
  Print("Private key (keep it private):  " + platform::ToUtf8(keyPath) + "\n" +
        "Public key blob for clients:    " + platform::ToUtf8(blobPath) + "\n\n" +
        "Start the server with:\n  orrery-server --key " + platform::ToUtf8(keyPath) +
        " --secure-folder SECURE_FOLDER FOLDER\n\n" +
        "Install the public key on each client with:\n"
        "  orrery-reg add HKLM\\Software\\Haldenworks\\Orrery /v ServerExchangeKey /t REG_BINARY /d " + Hex(blob) +
        " /f\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  update_server::CommandLine line;
  std::string error;
  if (!update_server::ParseCommandLine(argc, argv, &line, &error)) {
    PrintError(error);
    return 2;
  }
  if (line.help) {
    Print(update_server::HelpText());
    return 0;
  }
  if (!line.makeKeyFolder.empty()) return MakeExchangeKey(line.makeKeyFolder);

  const int wanted = line.options.maxConnections + kSpareDescriptors;
  const int limit = platform::RaiseOpenFileLimit(wanted);
  if (limit >= 0 && limit < wanted) {
    PrintError("the descriptor limit is " + std::to_string(limit) + "; fewer than " +
               std::to_string(line.options.maxConnections) + " connections can be served at once");
  }
  UpdateServer server(line.options);
  if (!server.Start(&error)) {
    PrintError(error);
    return 1;
  }
  // The event loop runs on its own thread; this one only keeps the process alive until a signal ends it.
  for (;;) platform::SleepMilliseconds(60000);
}
