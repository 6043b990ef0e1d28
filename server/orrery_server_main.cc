// orrery-server: the reference update server for Orrery launchers.
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/poller.h"
#include "platform/program_main.h"
#include "platform/text_encoding.h"
#include "server/command_line.h"
#include "server/exchange_key.h"
#include "server/update_server.h"
#include "support/transfer_cipher.h"

namespace {

// Descriptors beside the connections: listener, poller, log, files being sent.
constexpr int kSpareDescriptors = 64;

void Print(const std::string& text) { platform::WriteStandardOutput(text); }
void PrintError(const std::string& text) { platform::WriteDebugOutput(platform::FromUtf8("orrery-server: " + text + "\n")); }

}  // namespace

int ProgramMain(int argc, char** argv) {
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
  if (!line.makeKeyFolder.empty()) {
    std::string instructions;
    const std::uint32_t bits = line.makeKeyBits != 0 ? line.makeKeyBits : kServerExchangeKeyBits;
    if (!update_server::MakeExchangeKeyFiles(line.makeKeyFolder, bits, &instructions, &error)) {
      PrintError(error);
      return 1;
    }
    Print(instructions);
    const std::string warning = update_server::BaseProviderWarning(bits);
    if (!warning.empty()) PrintError(warning);
    return 0;
  }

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
