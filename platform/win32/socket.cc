/*
 * Wraps IPv4 Winsock calls behind plain integer results: a call that fails returns -1 or the
 * invalid handle, and most leave their reason in a per-thread error code for LastSocketError. A
 * connection can be made in two ways: ConnectInterruptible blocks until the connect ends or a
 * WakeSignal is raised, while ConnectStart on a non-blocking socket is followed by
 * ConnectCompleted until it stops returning 0. The blocking mode is kept in a process-wide set
 * shared by all threads, so mode changes and closes must go through these functions to keep it
 * true. StartSockets must succeed before the socket calls are used.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <unordered_set>

namespace platform {

namespace {

// Kept per thread, so a failure on one thread cannot overwrite the code another is about to read.
// A successful call does not clear it, so it means something only right after a failure.
thread_local int lastError = 0;

// Winsock's own code of the call that just failed; returns the given failure value for brevity.
template <class T>
T FailWithWinsock(T failure) {
  lastError = ::WSAGetLastError();
  return failure;
}

// For codes that Winsock did not just set: the platform's own errors, and codes saved earlier
// because a cleanup call in between could have replaced the thread's last error.
template <class T>
T FailWithCode(int code, T failure) {
  lastError = code;
  return failure;
}

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Winsock cannot be asked whether a socket is non-blocking, so this file remembers the mode it set.
class BlockingModes {
 public:
  void Set(SOCKET s, bool nonBlocking) {
    std::lock_guard<std::mutex> hold(lock_);
    if (nonBlocking) {
      nonBlocking_.insert(s);
    } else {
      nonBlocking_.erase(s);
    }
  }
  bool IsNonBlocking(SOCKET s) {
    std::lock_guard<std::mutex> hold(lock_);
    return nonBlocking_.count(s) != 0;
  }

 private:
  std::mutex lock_;
  std::unordered_set<SOCKET> nonBlocking_;
};

// Built on first use, which the language makes thread-safe, so it does not depend on the order in
// which static objects are initialised.
BlockingModes& Modes() {
  static BlockingModes modes;
  return modes;
}

int SetMode(SOCKET s, bool nonBlocking) {
  u_long value = nonBlocking ? 1 : 0;
  if (::ioctlsocket(s, FIONBIO, &value) != 0) return FailWithWinsock(-1);
  // Recorded only after ioctlsocket succeeded, so a refused change leaves the remembered mode
  // equal to the real one.
  Modes().Set(s, nonBlocking);
  return 0;
}

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  return a;
}

// Value and failure share the return value, so this suits only options that are never negative, as
// the type and buffer sizes asked for here are.
int GetIntOption(SocketHandle socket, int name) {
  int value = 0;
  int size = sizeof value;
  if (::getsockopt(Native(socket), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size) != 0) {
    return FailWithWinsock(-1);
  }
  return value;
}

int SetIntOption(SocketHandle socket, int name, int value) {
  if (::setsockopt(Native(socket), SOL_SOCKET, name, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
    return FailWithWinsock(-1);
  }
  return 0;
}

// Either output may be null when the caller does not want it. On failure neither is written,
// because the family is checked before the first store.
int GetAddress(bool peer, SocketHandle socket, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in a;
  int size = sizeof a;
  const int rc = peer ? ::getpeername(Native(socket), reinterpret_cast<sockaddr*>(&a), &size)
                      : ::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&a), &size);
  if (rc != 0) return FailWithWinsock(-1);
  if (a.sin_family != AF_INET) return FailWithCode(WSAEAFNOSUPPORT, -1);
  if (address != nullptr) *address = a.sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(a.sin_port);
  return 0;
}

// 0 when the completed connect succeeded, else the Winsock code of its failure.
int PendingConnectResult(SOCKET s) {
  // Reading SO_ERROR also clears it, so the code has to be passed on from here: a second query
  // would find 0.
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    return ::WSAGetLastError();
  }
  if (error != 0) return error;
  sockaddr_in peer;
  int peerSize = sizeof peer;
  // A socket without a pending error may still not be connected; getpeername succeeds only once
  // there is a peer.
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) return ::WSAGetLastError();
  return 0;
}

// select on one socket for reading or writing; a failed connect shows in the exception set on
// Windows, so that set counts as ready too (the next call on the socket reports the failure).
int WaitFor(SocketHandle socket, bool write, int timeoutMs) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(Native(socket), &ready);
  FD_SET(Native(socket), &failed);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero makes
  // select a poll, and a negative timeout passes no limit at all and waits for as long as it
  // takes.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int n = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed,
                         timeoutMs < 0 ? nullptr : &limit);
  if (n < 0) return FailWithWinsock(-1);
  // select counts the socket once for each set it is in, so n can be 2; callers get just 1 for
  // ready, 0 for timed out and -1 for failure.
  return n > 0 ? 1 : 0;
}

}  // namespace

int LastSocketError() { return lastError; }

// Returns the WSAStartup code itself, 0 on success, and leaves lastError alone: WSAGetLastError
// cannot be relied on when the library failed to load. Each success needs a matching StopSockets,
// since Winsock counts them.
int StartSockets() {
  static WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data);
}

void StopSockets() { ::WSACleanup(); }

SocketHandle CreateSocket(int socketType, int protocol) {
  // Other types are refused here, because the value is handed unchanged to WSASocketW.
  if (socketType != kSocketStream && socketType != kSocketDatagram) {
    return FailWithCode(WSAESOCKTNOSUPPORT, kInvalidSocket);
  }
  // Overlapped, so that the streamed download can read it with an OVERLAPPED record.
  const SOCKET s = ::WSASocketW(AF_INET, socketType, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return FailWithWinsock(kInvalidSocket);
  return static_cast<SocketHandle>(s);
}

void CloseSocket(SocketHandle socket) {
  if (socket == kInvalidSocket) return;
  // Forget the mode before closing. Once closed, the same handle value may be given to a new
  // socket on another thread, and erasing it then would wipe out that socket's mode.
  Modes().Set(Native(socket), false);
  ::closesocket(Native(socket));
}

void CloseSocketWithReset(SocketHandle socket) {
  if (socket == kInvalidSocket) return;
  // A zero linger time makes closesocket send a reset instead of the orderly end.
  const linger abortive{1, 0};
  ::setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
  // The close goes ahead even if the linger option was refused; the handle is gone in either case.
  CloseSocket(socket);
}

int SetReuseAddress(SocketHandle socket) { return SetIntOption(socket, SO_REUSEADDR, 1); }

int SetNonBlocking(SocketHandle socket, bool nonBlocking) { return SetMode(Native(socket), nonBlocking); }

int IsNonBlocking(SocketHandle socket) {
  // Asking for the socket's type tells whether the handle is an open socket at all.
  if (GetIntOption(socket, SO_TYPE) < 0) return -1;
  return Modes().IsNonBlocking(Native(socket)) ? 1 : 0;
}

int SetSendBufferSize(SocketHandle socket, int bytes) { return SetIntOption(socket, SO_SNDBUF, bytes); }

int SetReceiveBufferSize(SocketHandle socket, int bytes) {
  return SetIntOption(socket, SO_RCVBUF, bytes);
}

int GetSendBufferSize(SocketHandle socket) { return GetIntOption(socket, SO_SNDBUF); }

int GetReceiveBufferSize(SocketHandle socket) { return GetIntOption(socket, SO_RCVBUF); }

int GetLocalAddress(SocketHandle socket, std::uint32_t* address, std::uint16_t* port) {
  return GetAddress(false, socket, address, port);
}

int GetPeerAddress(SocketHandle socket, std::uint32_t* address, std::uint16_t* port) {
  return GetAddress(true, socket, address, port);
}

// A manual-reset event, initially unset: once raised it stays signalled for every waiter until
// Clear. If it cannot be created the handle becomes -1 and the signal works through its flag
// alone, which waiters then have to poll.
WakeSignal::WakeSignal()
    : handle_(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
  if (handle_ == 0) handle_ = -1;
}

WakeSignal::~WakeSignal() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void WakeSignal::Raise() {
  // Flag and event change together under the lock; otherwise a Raise and a Clear running at once
  // could leave the flag set and the event unset, or the reverse. The flag goes first, so a waiter
  // woken by the event already finds it set.
  std::lock_guard<std::mutex> hold(lock_);
  raised_.store(true);
  if (handle_ != -1) ::SetEvent(reinterpret_cast<HANDLE>(handle_));
}

void WakeSignal::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  raised_.store(false);
  if (handle_ != -1) ::ResetEvent(reinterpret_cast<HANDLE>(handle_));
}

bool WakeSignal::IsRaised() const { return raised_.load(); }

// Blocks until the connect ends or the signal is raised. The socket stays open on every path, so
// the caller still owns it and closes it after a failure or an interruption.
int ConnectInterruptible(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                         const WakeSignal& abort) {
  if (abort.IsRaised()) return FailWithCode(kErrorInterrupted, -1);
  const SOCKET s = Native(socket);
  // Read from the remembered set, which the event tie below does not touch; it therefore still
  // holds the caller's mode when that is restored at the end.
  const bool wasNonBlocking = Modes().IsNonBlocking(s);
  const HANDLE connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (connected == nullptr) return FailWithCode(WSAENOBUFS, -1);
  // The event is tied before the connect starts, so its completion cannot slip past unseen; this
  // also makes the socket non-blocking.
  if (::WSAEventSelect(s, connected, FD_CONNECT) != 0) {
    const int code = ::WSAGetLastError();
    ::CloseHandle(connected);
    return FailWithCode(code, -1);
  }
  int code = 0;
  const sockaddr_in a = MakeAddress(address, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) code = ::WSAGetLastError();
  const HANDLE wake = reinterpret_cast<HANDLE>(abort.NativeHandle());
  // WSAEWOULDBLOCK stands for "still under way". An immediate success (0) or any other error skips
  // the loop and goes straight to the cleanup.
  while (code == WSAEWOULDBLOCK) {
    if (abort.IsRaised()) {
      code = kErrorInterrupted;
      break;
    }
    const HANDLE handles[2] = {connected, wake};
    const bool haveWake = abort.NativeHandle() != -1;
    // With no wake event the wait is cut to 5 ms so that the flag is polled. A wake-up or a
    // timeout matches neither branch below and just returns to the flag check at the top.
    const DWORD n = ::WaitForMultipleObjects(haveWake ? 2 : 1, handles, FALSE, haveWake ? INFINITE : 5);
    if (n == WAIT_OBJECT_0) {
      WSANETWORKEVENTS events;
      // This call also resets the event. If it reports no FD_CONNECT, the code stays
      // WSAEWOULDBLOCK and the wait goes on.
      if (::WSAEnumNetworkEvents(s, connected, &events) != 0) {
        code = ::WSAGetLastError();
      } else if ((events.lNetworkEvents & FD_CONNECT) != 0) {
        code = events.iErrorCode[FD_CONNECT_BIT];
      }
    } else if (n == WAIT_FAILED) {
      code = static_cast<int>(::GetLastError());
    }
  }
  // Undo the event tie before the mode can go back to blocking.
  ::WSAEventSelect(s, nullptr, 0);
  ::CloseHandle(connected);
  // Set directly rather than through SetMode: the remembered mode never changed, and a failure
  // here must not replace the connect's own code.
  u_long mode = wasNonBlocking ? 1 : 0;
  ::ioctlsocket(s, FIONBIO, &mode);
  if (code != 0) return FailWithCode(code, -1);
  return 0;
}

// On a non-blocking socket the usual outcome is -1 with WSAEWOULDBLOCK as the last error, meaning
// the connect has started; ConnectCompleted then follows it.
int ConnectStart(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in a = MakeAddress(address, port);
  if (::connect(Native(socket), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
  return FailWithWinsock(-1);
}

// Never waits: returns 1 when connected, 0 while under way and -1 when the connect failed or was
// never started.
int ConnectCompleted(SocketHandle socket) {
  const SOCKET s = Native(socket);
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval now{0, 0};
  const int n = ::select(0, nullptr, &writable, &failed, &now);
  if (n < 0) return FailWithWinsock(-1);
  if (n == 0) {
    // Neither connected nor failed: under way, unless no connect was ever started, which leaves
    // the socket unbound (getsockname then fails).
    sockaddr_in local;
    int size = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      return FailWithCode(kErrorNotConnected, -1);
    }
    return 0;
  }
  const int code = PendingConnectResult(s);
  if (code != 0) return FailWithCode(code, -1);
  return 1;
}

// May take fewer bytes than offered, so the caller must send the rest itself, starting at the
// returned count.
int SocketSendSome(SocketHandle socket, const void* bytes, int size) {
  if (size < 0) return FailWithCode(WSAEINVAL, -1);
  const int n = ::send(Native(socket), static_cast<const char*>(bytes), size, 0);
  if (n == SOCKET_ERROR) return FailWithWinsock(-1);
  return n;
}

// For a stream, 0 with a non-zero size means the peer has ended its sending side; having no data
// yet on a non-blocking socket is -1 with WSAEWOULDBLOCK.
int SocketReadSome(SocketHandle socket, void* buffer, int size) {
  if (size < 0) return FailWithCode(WSAEINVAL, -1);
  const int n = ::recv(Native(socket), static_cast<char*>(buffer), size, 0);
  if (n == SOCKET_ERROR) return FailWithWinsock(-1);
  return n;
}

int WaitReadable(SocketHandle socket, int timeoutMs) { return WaitFor(socket, false, timeoutMs); }

int WaitWritable(SocketHandle socket, int timeoutMs) { return WaitFor(socket, true, timeoutMs); }

// Ends only the sending direction: the peer reads to the end of the data, and this side can still
// receive.
int ShutdownSend(SocketHandle socket) {
  if (::shutdown(Native(socket), SD_SEND) != 0) return FailWithWinsock(-1);
  return 0;
}

SocketHandle ListenTcp(std::uint32_t address, std::uint16_t port, int backlog) {
  const SocketHandle s = CreateSocket(kSocketStream, kProtocolTcp);
  if (s == kInvalidSocket) return kInvalidSocket;
  const sockaddr_in a = MakeAddress(address, port);
  // SO_REUSEADDR on Windows would let a second listener take the same port, so a listener claims
  // its port exclusively instead.
  const int exclusive = 1;
  // The option must be set before bind to have effect. The three calls stop at the first failure,
  // so the error read below belongs to the one that failed.
  if (::setsockopt(Native(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
      ::bind(Native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(Native(s), backlog) != 0) {
    // Saved first, because closing the socket may change Winsock's last error.
    const int error = ::WSAGetLastError();
    CloseSocket(s);
    return FailWithCode(error, kInvalidSocket);
  }
  return s;
}

SocketHandle AcceptConnection(SocketHandle listener, std::uint32_t* peerAddress,
                              std::uint16_t* peerPort) {
  sockaddr_in a;
  int size = sizeof a;
  const SOCKET s = ::accept(Native(listener), reinterpret_cast<sockaddr*>(&a), &size);
  if (s == INVALID_SOCKET) return FailWithWinsock(kInvalidSocket);
  // An accepted socket inherits the listener's mode; it starts blocking here as on Linux.
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (peerAddress != nullptr) *peerAddress = a.sin_addr.s_addr;
  if (peerPort != nullptr) *peerPort = ntohs(a.sin_port);
  return static_cast<SocketHandle>(s);
}

std::uint32_t ParseDottedAddress(const char* text) {
  if (text == nullptr) return kAddressNone;
  return ::inet_addr(text);
}

// Returns the first IPv4 address in network order, as MakeAddress expects it. Failure shows only
// in the returned value: getaddrinfo reports through its own result, and lastError is not updated.
std::uint32_t LookupHostAddress(const char* name) {
  if (name == nullptr || *name == '\0') return kAddressNone;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return kAddressNone;
  std::uint32_t address = kAddressNone;
  for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
    if (i->ai_family == AF_INET && i->ai_addr != nullptr) {
      address = reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  ::freeaddrinfo(found);
  return address;
}

}  // namespace platform
