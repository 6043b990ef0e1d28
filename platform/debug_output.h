// The debugger output channel. There is no debugger channel on Linux; the text goes to standard
// error as UTF-8, whole, in one write, so lines from two threads do not interleave. On Windows it is
// the system's own (OutputDebugStringW): a debugger or a debug viewer shows it, standard error does
// not, and the text ends at its first zero unit.
#pragma once

#include <string_view>

namespace platform {

// Writes the text unchanged (no newline added). Never fails loudly.
void WriteDebugOutput(std::u16string_view text);

// Writes narrow text to the process's standard output and flushes it.
void WriteStandardOutput(std::string_view text);

}  // namespace platform
