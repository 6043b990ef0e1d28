/*
 * Waits for readiness on many sockets through one epoll instance and lets another thread end that
 * wait early. Each socket is registered with a caller's token and interest bits, which are
 * translated to epoll's masks on the way in and back on the way out. An eventfd sits in the same
 * set under a reserved token; the wait drains it and leaves it out of its results. The last
 * function stands apart and raises the process's limit on open descriptors.
 */
#include "platform/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

// The wake-up descriptor is registered under this token, which callers never see.
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};

// Hangup and error have no bit here because epoll reports them unasked, even for an empty mask.
std::uint32_t ToEpoll(std::uint32_t interests) {
  std::uint32_t mask = 0;
  if (interests & kPollReadable) mask |= EPOLLIN;
  if (interests & kPollWritable) mask |= EPOLLOUT;
  return mask;
}

std::uint32_t FromEpoll(std::uint32_t mask) {
  std::uint32_t events = 0;
  if (mask & (EPOLLIN | EPOLLPRI)) events |= kPollReadable;
  if (mask & EPOLLOUT) events |= kPollWritable;
  if (mask & EPOLLHUP) events |= kPollHangup;
  if (mask & EPOLLERR) events |= kPollError;
  return events;
}

int Control(std::intptr_t poller, int operation, SocketHandle socket, std::uint64_t token,
            std::uint32_t interests) {
  if (poller < 0 || socket < 0) return -1;
  epoll_event event{};
  event.events = ToEpoll(interests);
  event.data.u64 = token;
  return epoll_ctl(static_cast<int>(poller), operation, static_cast<int>(socket), &event) == 0 ? 0 : -1;
}

}  // namespace

Poller::Poller() : handle_(epoll_create1(EPOLL_CLOEXEC)), wakeHandle_(-1) {
  if (handle_ < 0) return;
  wakeHandle_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Both descriptors exist or neither does: if this step fails, what was opened is closed and both
  // go back to -1, which later calls test.
  if (wakeHandle_ < 0 || Control(handle_, EPOLL_CTL_ADD, wakeHandle_, kWakeToken, kPollReadable) != 0) {
    if (wakeHandle_ >= 0) close(static_cast<int>(wakeHandle_));
    close(static_cast<int>(handle_));
    handle_ = -1;
    wakeHandle_ = -1;
  }
}

Poller::~Poller() {
  if (wakeHandle_ >= 0) close(static_cast<int>(wakeHandle_));
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool Poller::IsValid() const { return handle_ >= 0; }

int Poller::Add(SocketHandle socket, std::uint64_t token, std::uint32_t interests) {
  // Wait would take events under this token for wake-ups and swallow them.
  if (token == kWakeToken) return -1;
  return Control(handle_, EPOLL_CTL_ADD, socket, token, interests);
}

int Poller::Modify(SocketHandle socket, std::uint64_t token, std::uint32_t interests) {
  if (token == kWakeToken) return -1;
  return Control(handle_, EPOLL_CTL_MOD, socket, token, interests);
}

int Poller::Remove(SocketHandle socket) {
  if (handle_ < 0 || socket < 0) return -1;
  return epoll_ctl(static_cast<int>(handle_), EPOLL_CTL_DEL, static_cast<int>(socket), nullptr) == 0 ? 0 : -1;
}

int Poller::Wait(PollEvent* events, int capacity, int timeoutMs) {
  if (handle_ < 0 || events == nullptr || capacity <= 0) return -1;
  constexpr int kBatch = 256;
  epoll_event ready[kBatch];
  // Sockets beyond the batch are not lost: they are level-triggered, so a later call reports them.
  const int wanted = capacity < kBatch ? capacity : kBatch;
  const int n = epoll_wait(static_cast<int>(handle_), ready, wanted, timeoutMs);
  // A signal ends the wait early with no events, so 0 does not prove that the timeout has passed.
  if (n < 0) return errno == EINTR ? 0 : -1;
  int written = 0;
  for (int i = 0; i < n; ++i) {
    if (ready[i].data.u64 == kWakeToken) {
      // Reading resets the eventfd's counter, so several wakes collapse into one; left unread, it
      // would end every later wait at once.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = read(static_cast<int>(wakeHandle_), &count, sizeof count);
      continue;
    }
    events[written].token = ready[i].data.u64;
    events[written].events = FromEpoll(ready[i].events);
    ++written;
  }
  return written;
}

void Poller::Wake() {
  if (wakeHandle_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(static_cast<int>(wakeHandle_), &one, sizeof one);
}

int RaiseOpenFileLimit(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const rlim_t target = wanted < 0 ? 0 : static_cast<rlim_t>(wanted);
  if (limit.rlim_cur < target) {
    rlimit raised = limit;
    // With a soft limit of 1024, a hard limit of 4096 and 10000 wanted, the soft limit becomes
    // 4096. If the raise fails, the old value is returned.
    raised.rlim_cur = (limit.rlim_max == RLIM_INFINITY || target <= limit.rlim_max) ? target : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  constexpr rlim_t kIntMax = 0x7FFFFFFF;
  return static_cast<int>(limit.rlim_cur > kIntMax ? kIntMax : limit.rlim_cur);
}

}  // namespace platform
