// orrery-fetch: downloads one file from an update server with the launcher's own connection and
// download dialog, for operators checking a server by hand or from a script:
//   orrery-fetch [--streamed | --secure TEXT1 TEXT2] [--port N] [--log FILE] SERVER SERVER-PATH LOCAL-PATH
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kFetchComplete = 0;
inline constexpr int kFetchFailed = 1;
inline constexpr int kFetchBadCommandLine = 2;
inline constexpr int kFetchCancelled = 3;

struct FetchRequest {
  std::string server;  // dotted IPv4 address or host name
  std::uint16_t port = 60003;
  std::u16string serverPath;
  std::u16string localPath;
  bool streamed = false;
  bool secure = false;
  std::u16string secureText1;
  std::u16string secureText2;
  std::u16string logPath;  // empty: a private log, shown only when the download fails
};

enum class FetchCommand { Run, Help, Invalid };

// Reads the arguments after the program name (UTF-8). Invalid comes with a one-line error.
FetchCommand ParseFetchArguments(const std::vector<std::string>& arguments, FetchRequest& request,
                                 std::string& error);

// The --help text.
const char* FetchUsage();

// Runs the download dialog for the request on the window backend that ORRERY_UI chooses. The socket
// service, CRC table, stopwatch and registry base paths must be ready (see orrery_fetch_main.cc).
// Answers one of the kFetch* exit statuses; on failure, reason says why in one or more lines.
int RunFetch(const FetchRequest& request, std::string& reason);
