/*
 * Turns a command line into one download and reports how it ended. ParseFetchArguments fills and
 * checks a FetchRequest, and RunFetch takes a request that came back as Run, resolves the server
 * and runs the modal download dialog over a ServerConnection. The dialog reaches the connection
 * through FetchPort, which notes a cancel so that it can be told from a failure. The log is the
 * other source for the report: when a download fails, the lines this run added to it become part
 * of the reason.
 */
#include "tools/orrery_fetch.h"

#include <atomic>
#include <string_view>

#include "connection/server_connection.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "support/log_file.h"
#include "support/registry_store.h"
#include "support/text_format.h"
#include "support/utf16.h"
#include "transport/socket_wrapper.h"
#include "ui/dialog_connection.h"
#include "ui/download_dlg.h"

namespace {

// The units the request records keep of each text; a longer one would be cut without a word.
constexpr std::size_t kSecureText1Units = 64;
constexpr std::size_t kSecureText2Units = 32;

// The limits 64 and 32, the default port and the exit statuses are written out by hand here.
// Change them together with kSecureText1Units, kSecureText2Units, FetchRequest::port and the
// kFetch constants.
const char kUsage[] =
    "Usage: orrery-fetch [--streamed | --secure TEXT1 TEXT2] [--port N] [--log FILE]\n"
    "                    SERVER SERVER-PATH LOCAL-PATH\n"
    "\n"
    "Downloads the file SERVER-PATH from the update server SERVER (a dotted IPv4 address or a host\n"
    "name) into LOCAL-PATH, with the launcher's own connection and download dialog. An existing\n"
    "LOCAL-PATH is replaced.\n"
    "\n"
    "Kinds of download:\n"
    "  (default)            the message-based public file download the launcher uses\n"
    "  --streamed           the streamed public file download\n"
    "  --secure TEXT1 TEXT2 a secure (encrypted) download; TEXT1 holds at most 64 and TEXT2 at most\n"
    "                       32 characters. The server's exchange key is the REG_BINARY value\n"
    "                       ServerExchangeKey in HKLM\\Software\\Haldenworks\\Orrery (see orrery-reg).\n"
    "\n"
    "Options:\n"
    "  --port N             the server's TCP port (default 60003)\n"
    "  --log FILE           append the connection's log to FILE; without it the log is shown only\n"
    "                       when the download fails\n"
    "  --help               show this text\n"
    "\n"
    "SERVER-PATH is the server's name of the file, as in Brindle\\Brindle.dll.\n"
    "\n"
    "The dialog appears as ORRERY_UI chooses: 'console' (progress on standard error; Ctrl-C\n"
    "cancels), 'none' (nothing shown); by default 'console' when standard error is a terminal, else\n"
    "'none'.\n"
    "\n"
    "Exit status: 0 the file is complete, 1 the download failed (the reason is on standard error),\n"
    "2 bad command line, 3 cancelled.\n";

// Takes decimal digits only, with no sign or space. The limit of five characters keeps the value
// at 99999 or less, so the sum cannot overflow: "65536" gets through the loop and fails the range
// check, "00080" gives 80, and "000080" is refused for its length. On failure port keeps its old
// value.
bool ParsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Forwards to the connection and remembers whether the dialog withdrew the request.
class FetchPort final : public DialogConnection {
 public:
  explicit FetchPort(ServerConnection* connection) : port_(connection) {}

  std::uint32_t GetStatus() const override { return port_.GetStatus(); }
  std::uint32_t GetFileSize() const override { return port_.GetFileSize(); }
  std::uint32_t GetReceivedBytes() const override { return port_.GetReceivedBytes(); }
  // The dialog's result does not tell RunFetch why a download did not complete, so the withdrawal
  // is recorded here on its way to the connection.
  void Cancel() override {
    cancelled = true;
    port_.Cancel();
  }
  void RequestPublicFile(PublicFileRequest& request, const char16_t* localPath, int streamed) override {
    port_.RequestPublicFile(request, localPath, streamed);
  }
  void RequestDownload(DownloadRequest& request, const char16_t* localPath) override {
    port_.RequestDownload(request, localPath);
  }
  void SetListener(ConnectionListener* listener) override { port_.SetListener(listener); }
  void RemoveListener(ConnectionListener* listener) override { port_.RemoveListener(listener); }

  bool cancelled = false;

 private:
  ServerConnectionPort port_;
};

// Only makes up a name and creates nothing. The serial keeps two names from one process apart even
// if the clock gives the same reading twice.
std::u16string PrivateLogPath() {
  static std::atomic<int> serial{0};
  return platform::TemporaryFolder() + u"/orrery-fetch-" +
         FromUtf8(std::to_string(platform::MonotonicNanoseconds()) + "-" + std::to_string(serial++)) + u".log";
}

// The lines the log gained since it was `from` bytes long, after this run's own first entry, each
// indented, for the failure report.
std::string LogLinesSince(const std::u16string& path, std::uint64_t from) {
  // A log that cannot be opened or positioned gives an empty text, and the failure report then
  // simply leaves the log part out.
  platform::FileStream file;
  if (!file.Open(path, u"rb") || !file.Seek(from)) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  std::string lines;
  const std::size_t firstEnd = text.find('\n');
  // Starts behind the first line, which is this run's header. Empty lines are dropped, and a last
  // line without a line end still counts: a header followed by "A", an empty line and "B" gives
  // "A" and "B", each indented by two spaces. Without any line end there is nothing after the
  // header, and the loop does not run.
  for (std::size_t at = firstEnd == std::string::npos ? text.size() : firstEnd + 1; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines += "  " + text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return lines;
}

// Asks for the value with a size of 0 and looks only at the size that comes back, so the key
// itself is not needed here. The lookup relies on the registry base path being set beforehand.
bool ExchangeKeyIsStored() {
  std::uint8_t probe = 0;
  std::uint32_t size = 0;
  ReadRegBinary(RegRootMachine, u"", u"ServerExchangeKey", &probe, &size);
  return size > 0;
}

}  // namespace

const char* FetchUsage() { return kUsage; }

// Reads the arguments once from left to right, so options may stand before, between or after the
// three names. Flags are only ever switched on, so the caller should pass a fresh request. After
// Invalid the request may be partly filled and must not be run.
FetchCommand ParseFetchArguments(const std::vector<std::string>& arguments, FetchRequest& request,
                                 std::string& error) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" and an empty argument count as names, not options; an empty name is refused
    // further down. After "--" everything is a name, which lets a path begin with a dash.
    if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
      positional.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--help" || argument == "-h") {
      // Help wins over whatever follows it, but an error in an earlier argument has already
      // returned.
      return FetchCommand::Help;
    } else if (argument == "--streamed") {
      request.streamed = true;
    } else if (argument == "--secure") {
      // Both texts must follow: with "--secure a" alone, i is 0 and the size 2, so 2 >= 2 refuses
      // it. The two are taken as they stand, even when they begin with a dash.
      if (i + 2 >= arguments.size()) {
        error = "--secure needs two texts";
        return FetchCommand::Invalid;
      }
      request.secure = true;
      request.secureText1 = FromUtf8(arguments[++i]);
      request.secureText2 = FromUtf8(arguments[++i]);
    } else if (argument == "--port") {
      if (i + 1 >= arguments.size() || !ParsePort(arguments[i + 1], request.port)) {
        error = "--port needs a port number from 1 to 65535";
        return FetchCommand::Invalid;
      }
      ++i;
    } else if (argument == "--log") {
      // An empty name cannot be let through, because RunFetch reads an empty logPath as a wish for
      // a private log.
      if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
        error = "--log needs a file name";
        return FetchCommand::Invalid;
      }
      request.logPath = FromUtf8(arguments[++i]);
    } else {
      error = "unknown option " + argument;
      return FetchCommand::Invalid;
    }
  }
  // Checked after the loop so that the order of the two options does not matter.
  if (request.streamed && request.secure) {
    error = "--streamed and --secure exclude each other";
    return FetchCommand::Invalid;
  }
  if (positional.size() != 3) {
    error = "expected SERVER SERVER-PATH LOCAL-PATH";
    return FetchCommand::Invalid;
  }
  request.server = positional[0];
  request.serverPath = FromUtf8(positional[1]);
  request.localPath = FromUtf8(positional[2]);
  // The entries refer to the request's texts and do not copy them. Lengths count UTF-16 units, not
  // characters: 33 characters that each need a surrogate pair make 66 units and are too long for
  // TEXT1. Texts that were not given are empty and pass.
  const struct {
    const std::u16string& text;
    std::size_t most;
    const char* name;
  } limits[] = {{request.serverPath, kMaxPathUnits - 1, "SERVER-PATH"},
                {request.localPath, kMaxPathUnits - 1, "LOCAL-PATH"},
                {request.secureText1, kSecureText1Units, "TEXT1"},
                {request.secureText2, kSecureText2Units, "TEXT2"}};
  for (const auto& limit : limits) {
    if (limit.text.size() > limit.most) {
      error = std::string(limit.name) + " is longer than " + std::to_string(limit.most) + " UTF-16 units";
      return FetchCommand::Invalid;
    }
    // RunFetch hands these texts on as zero-terminated strings, so a zero inside would cut them
    // short.
    if (limit.text.find(u'\0') != std::u16string::npos) {
      error = std::string(limit.name) + " holds a zero character";
      return FetchCommand::Invalid;
    }
  }
  if (request.server.empty() || request.serverPath.empty() || request.localPath.empty()) {
    error = "SERVER, SERVER-PATH and LOCAL-PATH must not be empty";
    return FetchCommand::Invalid;
  }
  return FetchCommand::Run;
}

// Checks what can be checked before the log and the dialog exist, so that an unknown server name
// or a missing key gets its own message and leaves no log behind. It then runs the dialog to its
// end and turns the result into an exit status. On kFetchComplete, reason is left alone.
int RunFetch(const FetchRequest& request, std::string& reason) {
  const std::uint32_t address = ResolveHostAddress(request.server.c_str());
  if (address == platform::kAddressNone) {
    reason = "cannot resolve the server name \"" + request.server + "\"";
    return kFetchFailed;
  }
  if (request.secure && !ExchangeKeyIsStored()) {
    reason =
        "a secure download needs the server's exchange key: the REG_BINARY value ServerExchangeKey in "
        "HKLM\\Software\\Haldenworks\\Orrery";
    return kFetchFailed;
  }

  const bool privateLog = request.logPath.empty();
  const std::u16string logPath = privateLog ? PrivateLogPath() : request.logPath;
  std::uint64_t logStart = 0;
  // The length is taken before Open adds this run's header. If a --log file already holds 500
  // bytes, the failure report starts at byte 500 and leaves out earlier runs; a file that does not
  // exist yet starts at 0.
  if (!platform::QueryFileSize(logPath, logStart)) logStart = 0;
  LogFile log;
  const std::u16string header =
      FormatString(u"orrery-fetch %s:%d %s", FromUtf8(request.server), static_cast<int>(request.port),
                   request.serverPath);
  log.Open(logPath.c_str(), header.c_str(), true);

  int result = 0;
  bool cancelled = false;
  {
    // The block fixes the order of destruction: dialog first, then port, then connection, each
    // before what it points to. The connection also holds a pointer to the log, so it must be gone
    // before the log is closed.
    ServerConnection connection(address, request.port);
    connection.SetLog(&log);
    FetchPort port(&connection);
    // A download that is not secure passes null for both texts, not empty strings. The pointers
    // lead into the request, which outlives the dialog.
    Tesk::CDownloadDlg dialog(request.localPath.c_str(), request.serverPath.c_str(), &port, WindowHandle::None,
                              request.secure ? request.secureText1.c_str() : nullptr,
                              request.secure ? request.secureText2.c_str() : nullptr, request.streamed ? 1 : 0);
    result = dialog.DoModal();
    // Copied out because the port ends with this block.
    cancelled = port.cancelled;
  }
  log.Close();
  // Must come after Close, so that the log is finished, and before the private log is removed. A
  // completed or cancelled download needs no log lines.
  const std::string logLines = result == 1 || cancelled ? std::string() : LogLinesSince(logPath, logStart);
  if (privateLog) platform::RemoveFile(logPath);

  // Completion is tested first, so a cancel that came too late to stop the download still counts
  // as success. The cancel comes before the failure cases, which would otherwise report it as a
  // failed download.
  if (result == 1) return kFetchComplete;
  if (cancelled) {
    reason = "cancelled";
    return kFetchCancelled;
  }
  const std::string where = request.server + ":" + std::to_string(request.port);
  if (result < 0) {
    reason = "the window system could not create the download dialog";
  } else {
    reason = "the download of \"" + ToUtf8(request.serverPath) + "\" from " + where + " failed";
    if (!logLines.empty()) reason += "; the connection's log says:\n" + logLines;
  }
  return kFetchFailed;
}
