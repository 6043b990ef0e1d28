/*
 * Captures standard error for a test by pointing its descriptor at a temporary file and keeping a
 * duplicate of the original. Finish restores the descriptor, reads the file back and clears the
 * file pointer, so the destructor's later call finds nothing to do.
 */
#include "platform/debug_output_for_test.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

// Standard error goes to a scratch file for the capture; a pipe could fill and stall the writer.
struct DebugOutputCapture::Channel {
  std::FILE* file = nullptr;
  int savedError = -1;
};

DebugOutputCapture::DebugOutputCapture() : channel_(std::make_unique<Channel>()) {
  // Text buffered before the capture belongs to the original standard error, not to the file.
  std::fflush(stderr);
  channel_->file = std::tmpfile();
  if (channel_->file == nullptr) return;
  channel_->savedError = ::dup(STDERR_FILENO);
  if (channel_->savedError < 0 || ::dup2(::fileno(channel_->file), STDERR_FILENO) < 0) {
    if (channel_->savedError >= 0) ::close(channel_->savedError);
    channel_->savedError = -1;
    std::fclose(channel_->file);
    channel_->file = nullptr;
  }
}

DebugOutputCapture::~DebugOutputCapture() { Finish(); }

bool DebugOutputCapture::Ready() const { return channel_->file != nullptr; }

std::string DebugOutputCapture::Finish() {
  std::string text;
  if (channel_->file == nullptr) return text;
  std::fflush(stderr);
  ::dup2(channel_->savedError, STDERR_FILENO);
  ::close(channel_->savedError);
  // Both descriptors share one file offset, which the captured writes left at the end.
  std::rewind(channel_->file);
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, channel_->file)) > 0) text.append(buffer, n);
  std::fclose(channel_->file);
  channel_->file = nullptr;
  return text;
}

}  // namespace platform
