// The launcher's log: one time-stamped line per entry, shared by the user-interface thread and the
// connection's worker thread, every line flushed to disk before the call returns. The log never
// reports a failure of its own: a log that cannot be opened or written drops its lines.
// DebugTrace sends a formatted text to the debugger output channel.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/file_system.h"
#include "support/text_format.h"

class LogFile {
 public:
  LogFile();
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens fileName (appending when append is set, else emptying it) and writes firstEntry, taken
  // literally, as the first line. Does nothing when the log is already open.
  void Open(const char16_t* fileName, const char16_t* firstEntry, bool append);

  // Formats one entry with the system's formatter (%s a UTF-16 text, %d, %.1f, ...) and writes it
  // as "[dd/mm/yyyy hh:mm:ss] " + message + "\n". Dropped while the log is closed.
  template <class... A>
  void Write(const char16_t* format, const A&... args) {
    if (!IsOpen()) return;
    WriteEntry(FormatString(format, args...));
  }

  void Close();
  bool IsOpen() const;

  // Replaces the local time of the time stamps, for tests; nullptr restores the real clock.
  static void SetTimeSourceForTest(platform::CalendarTime (*source)());

 private:
  void WriteEntry(std::u16string_view message);

  // Re-entrant: Open holds it while it writes the first entry.
  mutable std::recursive_mutex lock_;
  platform::FileStream file_;
};

// Units of DebugTrace's buffer; a longer text is cut to one unit less.
inline constexpr std::size_t kDebugTraceUnits = 2048;

// Formats the text and hands it to the debugger output unchanged: no time stamp, no newline.
template <class... A>
void DebugTrace(const char16_t* format, const A&... args) {
  char16_t buffer[kDebugTraceUnits];
  const std::size_t length = Format(buffer, format, args...);
  platform::WriteDebugOutput(std::u16string_view(buffer, length));
}
