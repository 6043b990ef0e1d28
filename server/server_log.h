// The server's request log: one time-stamped line per entry, to standard error, to a log file, or
// to a sink that the embedding program (a test) provides. Any thread may write; lines go out one
// at a time and whole, so entries never interleave.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class LogFile;

namespace update_server {

using LogSink = std::function<void(std::string_view line)>;

class ServerLog {
 public:
  ServerLog();
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // A sink, when given, receives every line (without time stamp or newline). Otherwise an empty
  // path keeps the log on standard error and any other path names a file opened for appending;
  // false, with a reason, when that file cannot be opened.
  bool Open(const std::u16string& path, LogSink sink, std::string* error);

  // Writes "[dd/mm/yyyy hh:mm:ss] " + text + newline. The text is UTF-8.
  void Line(std::string_view text);

 private:
  std::mutex lock_;
  std::unique_ptr<LogFile> file_;
  LogSink sink_;
};

}  // namespace update_server
