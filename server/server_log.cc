/*
 * Sends each line to the sink, else to the file, else to the debug output; Open chooses without
 * taking the lock, so it must finish before other threads call Line.
 */
#include "server/server_log.h"

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/text_encoding.h"
#include "support/log_file.h"
#include "support/text_format.h"

namespace update_server {

// Defined here because unique_ptr<LogFile> needs the complete type, which the header only
// declares.
ServerLog::ServerLog() = default;
ServerLog::~ServerLog() = default;

bool ServerLog::Open(const std::u16string& path, LogSink sink, std::string* error) {
  sink_ = std::move(sink);
  if (sink_ || path.empty()) return true;
  file_ = std::make_unique<LogFile>();
  file_->Open(path.c_str(), u"orrery-server log opened", true);
  if (file_->IsOpen()) return true;
  file_.reset();
  if (error != nullptr) *error = "cannot open the log file " + platform::ToUtf8(path);
  return false;
}

void ServerLog::Line(std::string_view text) {
  // Held while the sink runs, so a sink must not call Line itself.
  std::lock_guard<std::mutex> hold(lock_);
  if (sink_) {
    sink_(text);
    return;
  }
  const std::u16string message = platform::FromUtf8(text);
  if (file_) {
    // The text goes in as an argument, so a % in it is not read as a format.
    file_->Write(u"%s", message);
    return;
  }
  const platform::CalendarTime t = platform::LocalTime();
  platform::WriteDebugOutput(FormatString(u"[%02d/%02d/%04d %02d:%02d:%02d] %s\n", t.day, t.month, t.year,
                                          t.hour, t.minute, t.second, message));
}

}  // namespace update_server
