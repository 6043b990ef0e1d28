/*
 * Runs a program on a pseudo-terminal, gathers what it prints and reports how it ended. Start
 * opens the terminal and forks; the parent keeps the non-blocking master end and the child's pid
 * in State. Nothing reads in the background: output grows only while WaitForText, Wait or
 * CloseTerminal pump the master. The exit status is collected once and kept, so later waits return
 * the same value.
 */
#include "platform/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace platform {

// A master of -1 means no open terminal, and a child of -1 means not started or already reaped.
struct PtyProcess::State {
  int master = -1;
  pid_t child = -1;
  int status = -1;  // once reaped
  std::string output;

  // Reads what is available, waiting at most waitMs for the first bytes.
  void Pump(int waitMs) {
    // Sleeping keeps the polling loops in WaitForText and Wait from spinning once the terminal is
    // closed.
    if (master < 0) {
      ::usleep(static_cast<useconds_t>(waitMs) * 1000);
      return;
    }
    struct pollfd entry = {master, POLLIN, 0};
    if (::poll(&entry, 1, waitMs) <= 0) return;
    char buffer[4096];
    // Reads until the master has no more; this ends only because Start made the master
    // non-blocking.
    for (;;) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // nothing more now, or the child side is gone (EIO)
    }
  }

  // Returns true once there is no child left to wait for, including when none was started.
  // Clearing child keeps a later call from waiting on, or the destructor from killing, a pid the
  // system may have reused.
  bool Reap(bool block) {
    if (child < 0) return true;
    int raw = 0;
    const pid_t done = ::waitpid(child, &raw, block ? 0 : WNOHANG);
    if (done != child) return false;
    // An exit code is kept as it is and a signal becomes 128 plus its number: death by SIGKILL (9)
    // gives 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    child = -1;
    return true;
  }
};

PtyProcess::PtyProcess() : state_(std::make_unique<State>()) {}

PtyProcess::~PtyProcess() {
  if (state_->child > 0) {
    ::kill(state_->child, SIGKILL);
    state_->Reap(true);
  }
  if (state_->master >= 0) ::close(state_->master);
}

// Returns true once the fork succeeded. A program that cannot be executed shows up later, as exit
// status 127 from Wait.
bool PtyProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::pair<std::string, std::string>>& environment,
                       const Options& options, std::string* error) {
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return fail("posix_openpt");
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return fail("grantpt");
  }
  const char* slaveName = ::ptsname(master);
  if (slaveName == nullptr) {
    ::close(master);
    return fail("ptsname");
  }
  // Copied because ptsname returns a buffer that a later call may overwrite.
  const std::string slavePath = slaveName;
  struct winsize size = {};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);

  // With the read end closed at once, the child's writes to standard error meet a pipe without a
  // reader.
  int brokenPipe[2] = {-1, -1};
  if (options.errorToBrokenPipe) {
    if (::pipe(brokenPipe) != 0) {
      ::close(master);
      return fail("pipe");
    }
    ::close(brokenPipe[0]);
  }

  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only after argStore is complete, since growing the vector would move its
  // strings.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Comparing with the "=" included keeps a change to PATH from also dropping PATHEXT.
    for (const auto& change : environment) replaced |= entry.rfind(change.first + "=", 0) == 0;
    if (!replaced) envStore.push_back(entry);
  }
  for (const auto& change : environment) envStore.push_back(change.first + "=" + change.second);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) {
    ::close(master);
    if (brokenPipe[1] >= 0) ::close(brokenPipe[1]);
    return fail("fork");
  }
  if (child == 0) {
    ::setsid();
    // Opened after setsid, because only a session leader without a terminal can take this one as
    // its controlling terminal. Status 126 tells a failed open from a failed exec.
    const int slave = ::open(slavePath.c_str(), O_RDWR);
    if (slave < 0) ::_exit(126);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::ioctl(slave, TIOCSWINSZ, &size);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(brokenPipe[1] >= 0 ? brokenPipe[1] : slave, 2);
    // If open returned 0, 1 or 2, the descriptor is itself a standard stream and must stay open.
    if (slave > 2) ::close(slave);
    ::close(master);
    // Ignored signals and the blocked mask survive execve, so what the parent set is undone here;
    // an ignored SIGHUP is passed on the same way when asked for.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGPIPE, &action, nullptr);
    action.sa_handler = options.ignoreHangup ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGHUP, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (brokenPipe[1] >= 0) ::close(brokenPipe[1]);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  state_->master = master;
  state_->child = child;
  return true;
}

// Searches from the offset from, so a caller can skip output it has already seen.
bool PtyProcess::WaitForText(std::string_view text, int timeoutMs, std::size_t from) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (state_->output.size() >= from && state_->output.find(text, from) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Reaping comes before pumping: once the child is known to have ended, one more pump picks up
    // its last bytes before the search gives up. The 50 ms cap makes the loop notice an exit soon.
    const bool ended = state_->child < 0 || state_->Reap(false);
    state_->Pump(ended ? 0 : static_cast<int>(std::min<long long>(left.count(), 50)));
    if (ended && state_->output.find(text, from) == std::string::npos) return false;
  }
}

void PtyProcess::Type(std::string_view bytes) {
  while (!bytes.empty() && state_->master >= 0) {
    const ssize_t n = ::write(state_->master, bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    // The terminal may take only part of the bytes; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PtyProcess::Resize(int rows, int columns) {
  if (state_->master < 0) return;
  struct winsize size = {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(state_->master, TIOCSWINSZ, &size);
}

void PtyProcess::CloseTerminal() {
  if (state_->master < 0) return;
  // Output still waiting must be read first, as it is out of reach after the close.
  state_->Pump(0);
  ::close(state_->master);
  state_->master = -1;
}

// Returns the exit status, or -1 when time runs out. Pumping in each round keeps the child from
// blocking on a full terminal.
int PtyProcess::Wait(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    state_->Pump(10);
    if (state_->Reap(false)) {
      state_->Pump(0);
      return state_->status;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
  }
}

const std::string& PtyProcess::Output() const { return state_->output; }

}  // namespace platform
