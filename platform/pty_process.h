// A child program on a new pseudo-terminal, for tests of code that faces a terminal: the child
// leads its own session with the terminal as its controlling terminal and as its standard input,
// output and error, so what the test types reaches it as keyboard input (Ctrl-C raises the
// interrupt) and what it writes is read back as the screen would receive it. Test code only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class PtyProcess {
 public:
  struct Options {
    int rows = 24;
    int columns = 80;
    // Standard error is a pipe whose reading end is already closed, instead of the terminal.
    bool errorToBrokenPipe = false;
    // The child ignores the hang-up of its terminal, so it lives on when the terminal closes.
    bool ignoreHangup = false;
  };

  PtyProcess();
  // Kills a child that still runs and reaps it.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Starts program (a path) with the arguments and this process's environment plus the given
  // variables. False, with the reason in error, when it cannot be started.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::pair<std::string, std::string>>& environment, const Options& options,
             std::string* error);

  // Reads the terminal's output until text appears at or after byte `from`, for at most
  // timeoutMs; answers whether it appeared.
  bool WaitForText(std::string_view text, int timeoutMs, std::size_t from = 0);
  // Types the bytes on the terminal's keyboard ("\x03" is Ctrl-C, "\r" is Enter).
  void Type(std::string_view bytes);
  // Changes the terminal's size; the child is told as by a terminal window.
  void Resize(int rows, int columns);
  // Closes the terminal, as when its window is closed: the child's terminal hangs up.
  void CloseTerminal();
  // Waits up to timeoutMs for the child to end, reading its output meanwhile. Answers the exit
  // status (0 to 255), 128 plus the signal number when a signal ended it, or -1 on time-out.
  int Wait(int timeoutMs);

  // Everything read from the terminal so far.
  const std::string& Output() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
