/*
 * Sends text straight to the standard error and output descriptors, repeating partial writes until
 * done or failed.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/text_encoding.h"

namespace platform {

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void WriteDebugOutput(std::u16string_view text) { WriteAll(STDERR_FILENO, ToUtf8(text)); }

void WriteStandardOutput(std::string_view text) {
  // Text still buffered by stdio goes first, or it would appear after these direct writes.
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, text);
}

}  // namespace platform
