// The terminal chores of the console window backend: whether the standard streams are terminals,
// the terminal's width, writing to standard error without ever dying of a closed pipe, waiting for
// Enter, and catching the interrupt (Ctrl-C) while a dialog is shown.
//
// On Windows a terminal is a console: the UTF-8 bytes written to one are shown as the UTF-16 text
// they spell, whatever the console's code page (to a pipe or file they go as they are). The
// interrupt is Ctrl-C or Ctrl-Break, caught by a console control handler, which the system runs on
// a thread of its own; on Linux it is SIGINT, whose handler runs on any thread.
#pragma once

#include <string_view>

namespace platform {

bool StandardErrorIsTerminal();
bool StandardInputIsTerminal();

// Columns of the terminal on standard error now (it may have been resized); 0 when unknown.
int TerminalColumns();

// Writes the bytes to standard error, whole unless the stream fails. A closed pipe or terminal is
// not an error the caller hears of, and never raises a signal.
void ConsoleWrite(std::string_view bytes);

// Reads standard input up to and including the next newline, or to its end.
void WaitForEnterKey();

// While at least one capture is open, an interrupt does not end the process but is remembered for
// TakeInterrupt. Captures nest; when the last one closes, the interrupt's earlier handling returns
// and a remembered interrupt is forgotten.
void BeginInterruptCapture();
void EndInterruptCapture();
// True when an interrupt came since the last call (several in between count as one).
bool TakeInterrupt();

}  // namespace platform
