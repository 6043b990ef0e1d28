#include "platform/console_port.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/text_encoding.h"

namespace platform {

namespace {

// Set by the control handler, which the system runs on a thread of its own: a lock-free atomic is
// a proper hand-over to the thread that polls it.
std::atomic<int> interruptSeen{0};
static_assert(std::atomic<int>::is_always_lock_free);
int captureDepth = 0;

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interruptSeen.store(1);
  return TRUE;
}

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

bool StandardErrorIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }

bool StandardInputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void ConsoleWrite(std::string_view bytes) {
  // Windows raises nothing for a closed pipe; the write just fails and the rest is dropped.
  const HANDLE output = GetStdHandle(STD_ERROR_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  // A console shows UTF-16 text whatever its code page; a pipe or file gets the bytes as they are.
  if (IsConsole(STD_ERROR_HANDLE)) {
    const std::u16string text = FromUtf8(bytes);
    DWORD written = 0;
    WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(output, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

void WaitForEnterKey() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(input, &c, 1, &got, nullptr) || got == 0 || c == '\n') return;
  }
}

void BeginInterruptCapture() {
  if (captureDepth++ > 0) return;
  interruptSeen.store(0);
  SetConsoleCtrlHandler(OnControl, TRUE);
}

void EndInterruptCapture() {
  if (captureDepth == 0 || --captureDepth > 0) return;
  SetConsoleCtrlHandler(OnControl, FALSE);
  interruptSeen.store(0);
}

bool TakeInterrupt() { return interruptSeen.exchange(0) != 0; }

}  // namespace platform
