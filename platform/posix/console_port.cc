#include "platform/console_port.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

// Set by the handler, which may run on any thread (a worker's, too): a lock-free atomic is both
// safe in a signal handler and a proper hand-over to the thread that polls it.
std::atomic<int> interruptSeen{0};
static_assert(std::atomic<int>::is_always_lock_free);
int captureDepth = 0;
struct sigaction previousInterrupt;

void OnInterrupt(int) { interruptSeen.store(1); }

// A write to a closed pipe raises SIGPIPE; it is blocked around the write and a SIGPIPE that the
// write itself raised is taken off the thread again, so the rest of the process is left as it was.
void WriteWithoutSigpipe(int fd, std::string_view bytes) {
  sigset_t pipeSet;
  sigset_t oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  bool broken = false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) broken = true;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broken && !wasPending) {
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

}  // namespace

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

int TerminalColumns() {
  struct winsize size = {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void ConsoleWrite(std::string_view bytes) { WriteWithoutSigpipe(STDERR_FILENO, bytes); }

void WaitForEnterKey() {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

void BeginInterruptCapture() {
  if (captureDepth++ > 0) return;
  interruptSeen.store(0);
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInterrupt);
}

void EndInterruptCapture() {
  if (captureDepth == 0 || --captureDepth > 0) return;
  sigaction(SIGINT, &previousInterrupt, nullptr);
  interruptSeen.store(0);
}

bool TakeInterrupt() { return interruptSeen.exchange(0) != 0; }

}  // namespace platform
