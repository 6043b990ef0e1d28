#include <string>
#include <vector>

#include "platform/console_port.h"
#include "platform/debug_output.h"
#include "platform/program_main.h"
#include "support/crc32.h"
#include "support/registry_store.h"
#include "support/stopwatch.h"
#include "support/utf16.h"
#include "tools/orrery_fetch.h"
#include "transport/socket_wrapper.h"

namespace {

void Complain(const std::string& text) {
  std::string line = "orrery-fetch: " + text;
  if (line.back() != '\n') line += '\n';
  // Standard error on both systems: on Windows the debugger channel is no place for a tool's complaints.
  platform::ConsoleWrite(line);
}

}  // namespace

int ProgramMain(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  FetchRequest request;
  std::string error;
  switch (ParseFetchArguments(arguments, request, error)) {
    case FetchCommand::Help:
      platform::WriteStandardOutput(FetchUsage());
      return kFetchComplete;
    case FetchCommand::Invalid:
      Complain(error + "\nTry 'orrery-fetch --help'.");
      return kFetchBadCommandLine;
    case FetchCommand::Run:
      break;
  }

  // The same preparation as the launcher's, so the connection behaves as it does there.
  SetRegBasePath(RegRootMachine, u"Software\\Haldenworks\\Orrery");
  SetRegBasePath(RegRootUser, u"Software\\Haldenworks\\Orrery");
  SetSocketBufferSizes(8192, 65536);
  if (StartWinsock() != 0) {
    Complain("the socket service could not be started");
    return kFetchFailed;
  }
  BuildCrc32Table();
  Stopwatch::Initialise();

  std::string reason;
  const int status = RunFetch(request, reason);
  StopWinsock();
  if (status != kFetchComplete) Complain(reason);
  return status;
}
