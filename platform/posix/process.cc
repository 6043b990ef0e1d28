/*
 * Gives a program its own command line, path and environment, finds or makes a folder for shared
 * application data, and runs child processes. A child is spawned with its output and error on two
 * pipes whose read ends are non-blocking. Nothing reads those pipes in the background: text
 * arrives only while the caller is inside one of the waiting or collecting calls, which check for
 * the child's exit and otherwise poll the pipes. Once the exit has been seen, the status is kept
 * and no more signals go to that process id.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/text_encoding.h"

// POSIX leaves it to the program to declare this variable; no header has to.
extern char** environ;

namespace platform {

namespace {

std::string ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Doubles the buffer while getcwd finds it too small (256, 512, 1024 and so on); any other error
// gives an empty string.
std::string CurrentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the folder when it is missing; answers whether it is a directory afterwards.
bool EnsureDirectory(const std::string& path, mode_t mode) {
  if (IsDirectory(path)) return true;
  // EEXIST is let through because another process may have made the folder since the check above;
  // a plain file of that name gives the same error, so the type is checked once more.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return IsDirectory(path);
}

// Makes each prefix in turn: for "/a/b/c" that is "/a", "/a/b" and then the whole path. The search
// starts at index 1 to skip the root's own slash, which would give an empty prefix.
bool EnsureDirectoryWithParents(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (!EnsureDirectory(path.substr(0, slash), mode)) return false;
  }
  return EnsureDirectory(path, mode);
}

// A lone "/" is kept, since stripping it would leave no path at all.
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Takes the descriptor by reference and sets it to -1, so a second call does nothing and cannot
// close a number that has since been reused.
void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The kernel separates arguments with NUL bytes. Trailing ones are dropped first so that they do
// not turn into spaces; the inner ones become spaces, so an argument that itself contains a space
// can no longer be told from two.
std::u16string ProcessCommandLine() {
  std::string bytes = ReadWholeFile("/proc/self/cmdline");
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  for (char& c : bytes) {
    if (c == '\0') c = ' ';
  }
  return FromUtf8(bytes);
}

std::u16string ExecutablePath() {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  // readlink neither terminates its result nor reports truncation, so a result that fills the
  // whole buffer is taken as cut off and refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::u16string();
  target.resize(static_cast<std::size_t>(n));
  // The kernel marks an executable that was replaced while it runs.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return FromUtf8(target);
}

std::u16string ExecutableBaseName() {
  const std::u16string path = ExecutablePath();
  const std::size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Answers 1 for success and 0 for failure, the reverse of setenv. A null value removes the
// variable, and removing one that is not set also succeeds.
int SetEnvironmentValue(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0') return 0;
  const int result = value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  return result == 0 ? 1 : 0;
}

int CommonAppDataFolder(char16_t* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  // Cleared before anything can fail, so that after a later failure the caller finds an empty
  // string.
  out[0] = 0;
  std::string path;
  bool perUser = false;
  const std::optional<std::string> configured = EnvironmentValue("ORRERY_COMMON_APPDATA");
  if (configured && !configured->empty()) {
    path = *configured;
    // A relative setting is resolved against the working directory at the time of the call, so the
    // answer changes if the process moves.
    if (path[0] != '/') path = CurrentDirectory() + "/" + path;
  } else if (::access("/var/lib", W_OK | X_OK) == 0) {
    path = "/var/lib";
  } else {
    const std::optional<std::string> xdg = EnvironmentValue("XDG_DATA_HOME");
    const std::optional<std::string> home = EnvironmentValue("HOME");
    if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
      path = *xdg;
    } else if (home && !home->empty() && (*home)[0] == '/') {
      path = *home + "/.local/share";
    } else {
      return 0;
    }
    perUser = true;
  }
  path = WithoutTrailingSeparators(path);
  // A name that is not valid UTF-8 cannot travel as UTF-16 and back; it would name another folder.
  const std::u16string wide = FromUtf8(path);
  // Needs one unit more than the path for the terminator: a path of 20 units fits a capacity of 21
  // but not 20. Checked before any folder is made, so a refused path leaves nothing behind on
  // disk.
  if (ToUtf8(wide) != path || wide.size() + 1 > capacity) return 0;
  // The per-user path may lack its parents, which are made too and kept private to the user.
  // Otherwise only the last component is made, so a setting below a missing folder fails.
  const bool ready = perUser ? EnsureDirectoryWithParents(path, 0700) : EnsureDirectory(path, 0755);
  if (!ready) return 0;
  wide.copy(out, wide.size());
  out[wide.size()] = 0;
  return 1;
}

// What is known of one child. pid stays -1 until a start succeeds and is not cleared afterwards;
// reaped tells whether it may still be signalled. A descriptor of -1 means that pipe is closed.
struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = false;
  int exitStatus = -1;
  int outFd = -1;
  int errFd = -1;
  std::string out;
  std::string err;

  // Reads what the pipes hold, waiting up to timeoutMs for something to arrive.
  void Collect(int timeoutMs) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outFd >= 0) fds[count++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
    if (count == 0) return;
    if (::poll(fds, count, timeoutMs) <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      // Any event counts, not just POLLIN: a hangup must reach Drain as well, because that is
      // where the end of the stream is seen and the descriptor closed.
      if (fds[i].revents == 0) continue;
      int& fd = fds[i].fd == outFd ? outFd : errFd;
      std::string& sink = fds[i].fd == outFd ? out : err;
      Drain(fd, sink);
    }
  }

  // Reads until the pipe is empty or ended. Empty keeps the descriptor for later; end of stream or
  // an error closes it and sets the caller's field to -1. It relies on the non-blocking mode set
  // in Start, without which it would hang on an open but silent pipe.
  static void Drain(int& fd, std::string& sink) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      CloseIfOpen(fd);
      return;
    }
  }

  // Answers whether the child has ended and been collected, and may be called again after that.
  // Without block a running child gives false at once, since waitpid then returns 0 rather than
  // the pid.
  bool Reap(bool block) {
    if (reaped || pid < 0) return reaped;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return false;
    reaped = true;
    if (WIFEXITED(status)) {
      exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // Follows the shell's convention for death by signal: SIGINT, number 2, gives 130 and
      // SIGKILL, number 9, gives 137.
      exitStatus = 128 + WTERMSIG(status);
    }
    return true;
  }

  // After the child has ended, takes what is left in the pipes without waiting for writers that
  // may have inherited them.
  void DrainAfterExit() {
    if (outFd >= 0) Drain(outFd, out);
    if (errFd >= 0) Drain(errFd, err);
  }
};

ChildProcess::ChildProcess() : state_(std::make_unique<State>()) {}

ChildProcess::~ChildProcess() {
  if (state_->pid > 0 && !state_->reaped) {
    ::kill(state_->pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends soon; without it the child would stay
    // behind as a zombie.
    state_->Reap(true);
  }
  CloseIfOpen(state_->outFd);
  CloseIfOpen(state_->errFd);
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<EnvironmentChange>& environment,
                         const std::string& workingDirectory, std::string* error) {
  auto fail = [error](const std::string& what, int code) {
    if (error != nullptr) *error = what + ": " + std::strerror(code);
    return false;
  };
  // An object runs one child in its lifetime, even after that child has ended. A failed start
  // leaves pid at -1, so it can be tried again.
  if (state_->pid > 0) return fail("start", EBUSY);

  // The child gets this process's variables with the changes laid over them: a value adds or
  // replaces, an empty optional removes. The map keeps each name single.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> envText;
  envText.reserve(variables.size());
  for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
  // These pointers lead into the strings of envText, which must not grow or change until the spawn
  // is done. The same holds for argv and argText below.
  std::vector<char*> envp;
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText;
  argText.push_back(program);
  argText.insert(argText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on 1
  // and 2 do not inherit the flag and survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved first because the close calls may overwrite errno.
    const int code = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return fail("pipe", code);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  }
  // The child starts with every signal at its default action and none blocked, whatever this
  // process ignores or blocks: an interrupt must reach it as it would from a terminal.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  // These two signals cannot be given another action, so they are left out of the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The two signal sets above take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // The program is taken as a path, without a search through PATH. The error comes back as the
  // return value, not in errno. Just after, the parent closes its write ends; if it kept them, the
  // read ends would never reach end of stream.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return fail(program, spawned);
  }
  ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  state_->pid = pid;
  state_->outFd = outPipe[0];
  state_->errFd = errPipe[0];
  return true;
}

// Looks at error text collected earlier before it waits, and counts only matches that begin at or
// after from, so a caller can pass the current length to wait for a fresh occurrence. If the child
// ends first, the rest of its text is searched once more before the answer is false.
bool ChildProcess::WaitForErrorText(const std::string& text, int timeoutMs, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (state_->err.size() >= from && state_->err.find(text, from) != std::string::npos) return true;
    if (state_->Reap(false)) {
      state_->DrainAfterExit();
      return state_->err.size() >= from && state_->err.find(text, from) != std::string::npos;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 10 ms so that an exit is noticed even when a grandchild holds the
    // pipes open and no hangup arrives.
    state_->Collect(static_cast<int>(std::min<long long>(left.count(), 10)));
  }
}

// False means that no child was started or that it has ended, in which case the remaining output
// has just been taken. True says only that it was still running, not that anything arrived.
bool ChildProcess::CollectOutput(int timeoutMs) {
  if (state_->pid <= 0) return false;
  if (state_->Reap(false)) {
    state_->DrainAfterExit();
    return false;
  }
  state_->Collect(timeoutMs);
  return true;
}

void ChildProcess::Interrupt() {
  // After the child is reaped its pid may belong to another process, so no signal is sent. The
  // call does not wait; the status comes from Wait.
  if (state_->pid > 0 && !state_->reaped) ::kill(state_->pid, SIGINT);
}

void ChildProcess::Kill() {
  if (state_->pid > 0 && !state_->reaped) ::kill(state_->pid, SIGKILL);
}

// Gives the exit status, or -1 if nothing was started or time ran out; the child then keeps
// running and Wait can be called again. Reading the pipes meanwhile matters, because a child that
// fills one would block and never exit.
int ChildProcess::Wait(int timeoutMs) {
  if (state_->pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (state_->Reap(false)) {
      state_->DrainAfterExit();
      return state_->exitStatus;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    // Once both pipes are closed there is nothing to poll; wait for the exit in short steps.
    if (state_->outFd < 0 && state_->errFd < 0) {
      ::usleep(1000);
    } else {
      state_->Collect(static_cast<int>(std::min<long long>(left.count(), 10)));
    }
  }
}

const std::string& ChildProcess::StandardOutput() const { return state_->out; }
const std::string& ChildProcess::StandardError() const { return state_->err; }

}  // namespace platform
