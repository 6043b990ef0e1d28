/*
 * Sends text to an attached debugger or straight to the process's standard output handle; the two
 * routes share no state.
 */
#include "platform/debug_output.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace platform {

void WriteDebugOutput(std::u16string_view text) {
  // The debugger takes a zero-terminated text; a zero unit inside would cut it.
  const std::u16string terminated(text);
  OutputDebugStringW(reinterpret_cast<const wchar_t*>(terminated.c_str()));
}

void WriteStandardOutput(std::string_view text) {
  // Text still buffered in the C stream goes out first, since the raw handle writes below bypass
  // that buffer.
  std::fflush(stdout);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = text.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(text.size());
    if (!WriteFile(output, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace platform
