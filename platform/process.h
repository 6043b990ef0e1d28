// The process and its surroundings: the command line, the executable's name, the environment, the
// machine's common application-data folder, and child processes (started by operator tools and the
// end-to-end tests, which drive the real programs). The working directory is the file system's
// (platform/file_system.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The command line of this process: the program name as it was invoked, then every argument. On
// Linux they are joined by single blanks (arguments are not quoted); on Windows it is the line the
// system holds (GetCommandLineW), quotes and all, without trailing blanks. Empty when it cannot be
// read.
std::u16string ProcessCommandLine();

// The full path of this process's executable file. Empty when it cannot be determined.
std::u16string ExecutablePath();

// The base name of this process's executable file, without folders and, on Windows, without the
// ".exe" ending ("orrery" on both). Empty when it cannot be determined.
std::u16string ExecutableBaseName();

// The value of an environment variable as UTF-8 (on Windows converted from the system's UTF-16);
// nothing when it is not set. An empty value is a value on both systems.
std::optional<std::string> EnvironmentValue(const char* name);

// Sets an environment variable of this process to value, or removes it when value is null.
// Settings are read by other threads without a lock, so change them only while no other thread
// runs (tests, before they start the code under test). Answers 1 on success, 0 on failure.
int SetEnvironmentValue(const char* name, const char* value);

// The machine's common application-data folder, the root under which the launcher keeps its data
// folder. It is the environment variable ORRERY_COMMON_APPDATA when that is set and not empty (a
// relative value is taken relative to the working directory at the time of the call); otherwise,
// on Linux, the machine-wide folder /var/lib when this process may create entries in it, else the
// per-user data folder ($XDG_DATA_HOME, else $HOME/.local/share), and on Windows the system's
// common application-data folder (SHGetFolderPathW with CSIDL_COMMON_APPDATA). A missing folder is
// created (only its last component for ORRERY_COMMON_APPDATA; the per-user folder with its parents).
// Writes the absolute path, without a trailing separator, zero-terminated into out and answers 1.
// Answers 0, and leaves out as an empty text, when the folder is not a directory or cannot be made,
// or when the path with its terminator does not fit in capacity units; nothing is then created.
int CommonAppDataFolder(char16_t* out, std::size_t capacity);

// A program started by this process with pipes on its standard output and standard error (standard
// input reads as empty). What the child writes is collected while the caller waits on the object;
// the texts are whatever bytes the child wrote. Destroying the object while the child still runs
// kills the child and reaps it, so no child outlives its owner.
class ChildProcess {
 public:
  // An environment change: set name to the value, or remove name when the value is absent.
  using EnvironmentChange = std::pair<std::string, std::optional<std::string>>;

  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program (a path; it is not looked up in a search path) with the given arguments (not
  // counting the program name, which the child sees as its first argument), in the working
  // directory workingDirectory when that is not empty, with this process's environment changed by
  // the given changes. Answers true when the program runs; false (with the reason in error) when
  // it could not be started, including a program that does not exist or cannot be executed. On
  // Windows the arguments travel quoted in one command line, as the C runtime of the child reads
  // them back, and environment names compare without regard to case.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<EnvironmentChange>& environment, const std::string& workingDirectory,
             std::string* error);

  // Collects output for up to timeoutMs milliseconds or until text appears in standard error at or
  // after byte position `from`; answers whether it appeared. Also answers false at once when the
  // child has ended and its standard error holds no such text.
  bool WaitForErrorText(const std::string& text, int timeoutMs, std::size_t from = 0);

  // Collects what the child has written so far, waiting up to timeoutMs for something to arrive.
  // Answers whether the child still runs.
  bool CollectOutput(int timeoutMs);

  // Sends the interrupt to the child: SIGINT (what Ctrl-C sends on a terminal) on Linux; on Windows
  // Ctrl-Break to the child's process group, which reaches it only where it shares a console with
  // this process.
  void Interrupt();

  // Ends the child at once (on Windows with exit code 1).
  void Kill();

  // Waits up to timeoutMs milliseconds for the child to end, collecting its output until both pipes
  // are closed. Answers its exit status (0 to 255) or, on Linux, 128 plus the signal number when a
  // signal ended it; on Windows the exit code as the system gives it. -1 when it still runs after
  // the time (it keeps running; Kill ends it).
  int Wait(int timeoutMs);

  // Everything collected so far from the child's standard output and standard error.
  const std::string& StandardOutput() const;
  const std::string& StandardError() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
