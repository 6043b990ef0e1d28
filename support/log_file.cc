/*
 * Appends time-stamped UTF-8 lines to a text file under one recursive lock, so that several
 * threads can share a log. Open starts the stream and sends the first entry through WriteEntry,
 * the same path that formatted entries take: stamp, convert, write, flush. While the stream is
 * closed, entries are dropped.
 */
#include "support/log_file.h"

#include <atomic>
#include <string>

#include "support/utf16.h"

namespace {

// Shared by all logs of the process. Relaxed order is enough because the pointer publishes no
// other data.
std::atomic<platform::CalendarTime (*)()> g_timeSource{nullptr};

platform::CalendarTime Now() {
  const auto source = g_timeSource.load(std::memory_order_relaxed);
  return source != nullptr ? source() : platform::LocalTime();
}

}  // namespace

LogFile::LogFile() = default;

LogFile::~LogFile() { Close(); }

void LogFile::Open(const char16_t* fileName, const char16_t* firstEntry, bool append) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (file_.IsOpen() || fileName == nullptr) return;
  if (!file_.Open(fileName, append ? u"at" : u"wt")) return;
  WriteEntry(firstEntry != nullptr ? std::u16string_view(firstEntry) : std::u16string_view());
}

void LogFile::WriteEntry(std::u16string_view message) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Write tests IsOpen before formatting but releases the lock in between, so another thread may
  // have closed the log by now.
  if (!file_.IsOpen()) return;
  const platform::CalendarTime now = Now();
  char16_t stamp[64];
  const std::size_t stampLength = Format(stamp, u"[%02d/%02d/%04d %02d:%02d:%02d] ", now.day, now.month,
                                         now.year, now.hour, now.minute, now.second);
  // One write per line, so a line reaches the file whole or not at all as far as we can tell.
  std::string line = ToUtf8(std::u16string_view(stamp, stampLength));
  line += ToUtf8(message);
  line += '\n';
  file_.Write(line.data(), line.size());
  file_.Flush();
}

void LogFile::Close() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  file_.Close();
}

bool LogFile::IsOpen() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return file_.IsOpen();
}

void LogFile::SetTimeSourceForTest(platform::CalendarTime (*source)()) {
  g_timeSource.store(source, std::memory_order_relaxed);
}
