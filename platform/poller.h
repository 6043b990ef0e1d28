// Readiness notification for many sockets at once, so that one thread can serve many connections
// without blocking on any of them (epoll on Linux).
//
// A Poller watches sockets that were added to it, each with a caller-chosen 64-bit token and a set
// of interests (readable, writable). Wait returns the sockets that are ready, by token. Readiness is
// level-triggered: a socket that stays readable is reported by every Wait until its data is read,
// so a caller may read part of what is there and come back later.
//
// A Poller is used by one thread, except Wake, which any thread may call at any time to make a
// Wait under way (or the next one) return early. A socket must be removed before it is closed.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace platform {

// Interest and event bits.
inline constexpr std::uint32_t kPollReadable = 1;  // data to read, or a connection to accept
inline constexpr std::uint32_t kPollWritable = 2;  // room to send
inline constexpr std::uint32_t kPollHangup = 4;    // the peer closed or reset (events only)
inline constexpr std::uint32_t kPollError = 8;     // an error is pending on the socket (events only)

struct PollEvent {
  std::uint64_t token = 0;
  std::uint32_t events = 0;  // kPoll* bits
};

class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // False when the backend could not create the poller; every other call then fails.
  bool IsValid() const;

  // Starts watching a socket for the given interests (a mask of kPollReadable and kPollWritable,
  // possibly 0: hang-ups and errors are still reported). 0 on success, -1 on failure (for example
  // when the socket is already watched).
  int Add(SocketHandle socket, std::uint64_t token, std::uint32_t interests);

  // Changes the token and interests of a watched socket. 0 on success, -1 on failure.
  int Modify(SocketHandle socket, std::uint64_t token, std::uint32_t interests);

  // Stops watching the socket. 0 on success, -1 on failure.
  int Remove(SocketHandle socket);

  // Waits up to timeoutMs milliseconds (-1: without limit, 0: just look) for ready sockets and
  // writes at most `capacity` of them into `events`. Returns the number written, 0 when the time
  // ran out or Wake was called, -1 on failure. An interrupted wait returns 0.
  int Wait(PollEvent* events, int capacity, int timeoutMs);

  // Makes the current or next Wait return. Safe from any thread; several calls before a Wait
  // count as one.
  void Wake();

 private:
  std::intptr_t handle_;  // the backend's poller
  std::intptr_t wakeHandle_;  // the backend's wake-up object
};

// Raises the process's limit of open descriptors (sockets and files) towards `wanted`, as far as
// the hard limit allows. Returns the limit in force afterwards, or -1 when it cannot be read.
int RaiseOpenFileLimit(int wanted);

}  // namespace platform
