/*
 * Carries out IPv4 socket calls on Linux descriptors and reports their failures as Winsock codes.
 * A recorded failure goes into a per-thread slot, which LastSocketError reads on the same thread;
 * success leaves the slot untouched, so it has meaning only right after a failure. A connect
 * either waits in ConnectInterruptible, where a WakeSignal can end it, or begins with ConnectStart
 * and is followed up with ConnectCompleted. Addresses stay in network byte order throughout, while
 * ports are in host order. Address lookups answer kAddressNone on failure and record no code.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/socket_errors.h"

namespace platform {

namespace posix {

// The mapping cannot be reversed: ENOBUFS and ENOMEM, for example, both give 10055.
int WinsockCodeFromErrno(int error) {
  switch (error) {
    case EINTR: return 10004;
    case EBADF: return 10038;  // Winsock reports a handle that is no open socket as WSAENOTSOCK.
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EAGAIN: return 10035;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, because equal case labels do not compile.
    case EWOULDBLOCK: return 10035;
#endif
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: return 10058;  // a send after this side shut down, or after the peer reset
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10107;
  }
}

}  // namespace posix

namespace {

thread_local int lastError = 0;

// Records the Winsock code of the current errno; returns the given failure value for brevity.
template <class T>
T FailWithErrno(T failure) {
  lastError = posix::WinsockCodeFromErrno(errno);
  return failure;
}

template <class T>
T FailWithCode(int code, T failure) {
  lastError = code;
  return failure;
}

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  return a;
}

// A connect that cannot start for want of a free local port says EAGAIN on Linux; Winsock calls
// that WSAENOBUFS, and "would block" would wrongly read as a connect in progress.
int ConnectErrorCode(int error) {
  // Winsock reports a started non-blocking connect as "would block", not as the table's 10036. The
  // wait loop in ConnectInterruptible relies on this value too.
  if (error == EINPROGRESS) return kErrorWouldBlock;
  if (error == EAGAIN) return kErrorNoBuffers;
  return posix::WinsockCodeFromErrno(error);
}

// 0 when the completed connect succeeded, else the Winsock code of its failure.
int PendingConnectResult(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  // Reading SO_ERROR also clears it, so a failed connect shows its cause here only once.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return posix::WinsockCodeFromErrno(errno);
  if (error != 0) return ConnectErrorCode(error);
  sockaddr_in peer;
  socklen_t peerSize = sizeof peer;
  // No pending error does not yet prove a connection: poll also reports a socket that never began
  // to connect. Such a socket has no peer and fails here with ENOTCONN, 10057.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
    return posix::WinsockCodeFromErrno(errno);
  }
  return 0;
}

int GetIntOption(SocketHandle socket, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(Fd(socket), SOL_SOCKET, name, &value, &size) != 0) return FailWithErrno(-1);
  return value;
}

int SetIntOption(SocketHandle socket, int name, int value) {
  if (::setsockopt(Fd(socket), SOL_SOCKET, name, &value, sizeof value) != 0) return FailWithErrno(-1);
  return 0;
}

// On failure neither output is written; either pointer may be null when the caller does not need
// that part.
int GetAddress(bool peer, SocketHandle socket, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in a;
  socklen_t size = sizeof a;
  const int rc = peer ? ::getpeername(Fd(socket), reinterpret_cast<sockaddr*>(&a), &size)
                      : ::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&a), &size);
  if (rc != 0) return FailWithErrno(-1);
  if (a.sin_family != AF_INET) return FailWithCode(10047, -1);
  if (address != nullptr) *address = a.sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(a.sin_port);
  return 0;
}

// Answers 1 when ready, 0 when the time is up and -1 on failure. An error or a hang-up on the
// socket also counts as ready, so the next send or receive is what reports it.
int WaitFor(SocketHandle socket, short events, int timeoutMs) {
  pollfd p{Fd(socket), events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) {
      if ((p.revents & POLLNVAL) != 0) return FailWithCode(kErrorNotSocket, -1);
      return 1;
    }
    if (n == 0) return 0;
    if (errno != EINTR) return FailWithErrno(-1);
  }
}

}  // namespace

int LastSocketError() { return lastError; }

// POSIX sockets need no process-wide setup such as WSAStartup, so starting and stopping have
// nothing to do.
int StartSockets() { return 0; }

void StopSockets() {}

SocketHandle CreateSocket(int socketType, int protocol) {
  int type = 0;
  if (socketType == kSocketStream) {
    type = SOCK_STREAM;
  } else if (socketType == kSocketDatagram) {
    type = SOCK_DGRAM;
  } else {
    return FailWithCode(10044, kInvalidSocket);  // WSAESOCKTNOSUPPORT
  }
  // Close-on-exec keeps the descriptor out of programs that this process starts.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FailWithErrno(kInvalidSocket);
  return fd;
}

void CloseSocket(SocketHandle socket) {
  if (socket == kInvalidSocket) return;
  // The descriptor is gone after close even when it reports EINTR, so no retry.
  ::close(Fd(socket));
}

void CloseSocketWithReset(SocketHandle socket) {
  if (socket == kInvalidSocket) return;
  // A zero linger time makes close send a reset instead of the orderly end.
  const linger abortive{1, 0};
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(Fd(socket));
}

int SetReuseAddress(SocketHandle socket) { return SetIntOption(socket, SO_REUSEADDR, 1); }

int SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  const int flags = ::fcntl(Fd(socket), F_GETFL);
  if (flags < 0) return FailWithErrno(-1);
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(Fd(socket), F_SETFL, wanted) != 0) return FailWithErrno(-1);
  return 0;
}

int IsNonBlocking(SocketHandle socket) {
  const int flags = ::fcntl(Fd(socket), F_GETFL);
  if (flags < 0) return FailWithErrno(-1);
  return (flags & O_NONBLOCK) != 0 ? 1 : 0;
}

int SetSendBufferSize(SocketHandle socket, int bytes) { return SetIntOption(socket, SO_SNDBUF, bytes); }

int SetReceiveBufferSize(SocketHandle socket, int bytes) {
  return SetIntOption(socket, SO_RCVBUF, bytes);
}

// Linux doubles the requested size for its own bookkeeping, so a granted request of 65536 reads
// back as 131072.
int GetSendBufferSize(SocketHandle socket) { return GetIntOption(socket, SO_SNDBUF); }

int GetReceiveBufferSize(SocketHandle socket) { return GetIntOption(socket, SO_RCVBUF); }

int GetLocalAddress(SocketHandle socket, std::uint32_t* address, std::uint16_t* port) {
  return GetAddress(false, socket, address, port);
}

int GetPeerAddress(SocketHandle socket, std::uint32_t* address, std::uint16_t* port) {
  return GetAddress(true, socket, address, port);
}

// If no eventfd can be made, handle_ is negative and raised_ alone carries the signal.
// Non-blocking mode lets Clear read a counter of zero without hanging.
WakeSignal::WakeSignal() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void WakeSignal::Raise() {
  // The lock keeps flag and counter in step. Without it, a Clear between the two steps could leave
  // the flag down and the descriptor readable. The flag goes up first, so that a waiter woken by
  // the write finds it set.
  std::lock_guard<std::mutex> hold(lock_);
  raised_.store(true);
  if (handle_ < 0) return;
  const std::uint64_t one = 1;
  // The counter only has to be non-zero; a full counter (EAGAIN) is raised already.
  while (::write(static_cast<int>(handle_), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeSignal::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  raised_.store(false);
  if (handle_ < 0) return;
  std::uint64_t count = 0;
  // One read takes the whole count and resets it to zero, however often Raise ran. With nothing to
  // read it fails with EAGAIN, which ends the loop.
  while (::read(static_cast<int>(handle_), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool WakeSignal::IsRaised() const { return raised_.load(); }

// Waits for the outcome even on a non-blocking socket. The socket stays the caller's on failure
// and is not closed here, even when an abort leaves the connect unfinished.
int ConnectInterruptible(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                         const WakeSignal& abort) {
  if (abort.IsRaised()) return FailWithCode(kErrorInterrupted, -1);
  const int fd = Fd(socket);
  // These flags are put back after the loop, so from the switch to non-blocking on, every outcome
  // is kept in code instead of returning early.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return FailWithErrno(-1);
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailWithErrno(-1);

  int code = 0;
  const sockaddr_in a = MakeAddress(address, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // EINTR leaves the connect going on asynchronously, exactly like EINPROGRESS.
    code = (errno == EINTR) ? kErrorWouldBlock : ConnectErrorCode(errno);
  }
  const int wake = static_cast<int>(abort.NativeHandle());
  while (code == kErrorWouldBlock) {
    // A wake-up has no branch of its own below; the next turn finds the flag here. If the connect
    // finishes in the same poll, its result ends the loop first and wins over the abort.
    if (abort.IsRaised()) {
      code = kErrorInterrupted;
      break;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    // With a wake descriptor the poll can wait without limit, since Raise makes it readable.
    // Without one it returns every 5 ms so that the flag is looked at again.
    const int n = ::poll(p, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 5);
    if (n < 0 && errno != EINTR) {
      code = posix::WinsockCodeFromErrno(errno);
    } else if (n > 0 && p[0].revents != 0) {
      code = PendingConnectResult(fd);
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  if (code != 0) return FailWithCode(code, -1);
  return 0;
}

// On a non-blocking socket the usual answer is -1 with kErrorWouldBlock, which means the connect
// is under way and ConnectCompleted should be asked for its result.
int ConnectStart(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in a = MakeAddress(address, port);
  if (::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
  return FailWithCode(errno == EINTR ? kErrorWouldBlock : ConnectErrorCode(errno), -1);
}

// Never waits: 1 means connected, 0 still under way (or the poll was interrupted, so ask again),
// and -1 failed.
int ConnectCompleted(SocketHandle socket) {
  pollfd p{Fd(socket), POLLOUT, 0};
  const int n = ::poll(&p, 1, 0);
  if (n < 0) return errno == EINTR ? 0 : FailWithErrno(-1);
  if (n == 0) return 0;
  if ((p.revents & POLLNVAL) != 0) return FailWithCode(kErrorNotSocket, -1);
  const int code = PendingConnectResult(Fd(socket));
  if (code != 0) return FailWithCode(code, -1);
  return 1;
}

int SocketSendSome(SocketHandle socket, const void* bytes, int size) {
  if (size < 0) return FailWithCode(10022, -1);
  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into EPIPE, code 10058, where SIGPIPE would by
    // default end the process. Fewer bytes than asked may be taken; the caller sends the rest.
    const ssize_t n = ::send(Fd(socket), bytes, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return FailWithErrno(-1);
  }
}

int SocketReadSome(SocketHandle socket, void* buffer, int size) {
  if (size < 0) return FailWithCode(10022, -1);
  for (;;) {
    const ssize_t n = ::recv(Fd(socket), buffer, static_cast<std::size_t>(size), 0);
    // For a stream, 0 from a non-zero size means that the peer has ended its sending side.
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return FailWithErrno(-1);
  }
}

int WaitReadable(SocketHandle socket, int timeoutMs) { return WaitFor(socket, POLLIN, timeoutMs); }

int WaitWritable(SocketHandle socket, int timeoutMs) { return WaitFor(socket, POLLOUT, timeoutMs); }

int ShutdownSend(SocketHandle socket) {
  if (::shutdown(Fd(socket), SHUT_WR) != 0) return FailWithErrno(-1);
  return 0;
}

SocketHandle ListenTcp(std::uint32_t address, std::uint16_t port, int backlog) {
  const SocketHandle s = CreateSocket(kSocketStream, kProtocolTcp);
  if (s == kInvalidSocket) return kInvalidSocket;
  const sockaddr_in a = MakeAddress(address, port);
  // Address reuse has to be set before bind to take effect there; it lets a restarted listener
  // bind while old connections still linger in TIME_WAIT.
  if (SetReuseAddress(s) != 0 || ::bind(Fd(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(Fd(s), backlog) != 0) {
    // Saved first, because closing the socket may overwrite errno.
    const int error = errno;
    CloseSocket(s);
    return FailWithCode(posix::WinsockCodeFromErrno(error), kInvalidSocket);
  }
  return s;
}

SocketHandle AcceptConnection(SocketHandle listener, std::uint32_t* peerAddress,
                              std::uint16_t* peerPort) {
  for (;;) {
    sockaddr_in a;
    socklen_t size = sizeof a;
    // On Linux the new socket does not inherit the listener's non-blocking mode, and close-on-exec
    // must be asked for again.
    const int fd = ::accept4(Fd(listener), reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peerAddress != nullptr) *peerAddress = a.sin_addr.s_addr;
      if (peerPort != nullptr) *peerPort = ntohs(a.sin_port);
      return fd;
    }
    if (errno != EINTR) return FailWithErrno(kInvalidSocket);
  }
}

std::uint32_t ParseDottedAddress(const char* text) {
  if (text == nullptr) return kAddressNone;
  // The result is in network byte order already. Short forms are accepted too: "127.1" gives
  // 127.0.0.1.
  return ::inet_addr(text);
}

std::uint32_t LookupHostAddress(const char* name) {
  if (name == nullptr || *name == '\0') return kAddressNone;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return kAddressNone;
  std::uint32_t address = kAddressNone;
  for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
    if (i->ai_family == AF_INET && i->ai_addr != nullptr) {
      // The first IPv4 entry wins; its value is copied out before the list is freed.
      address = reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  ::freeaddrinfo(found);
  return address;
}

}  // namespace platform
