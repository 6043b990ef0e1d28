// TCP/IPv4 sockets: the client side used by the socket wrapper, the listening side used by the
// update server, name resolution, and the one mapping of the backend's error numbers onto the
// Winsock codes that the logic names and prints.
//
// Error reporting: every function here that fails records a Winsock code (10035 "would block",
// 10061 "refused", ...) for the calling thread and returns its failure value; LastSocketError()
// reads that code back. A successful call does not clear it. On Windows the codes are Winsock's own
// as WSAGetLastError gives them, any code at all; on POSIX errno values are mapped onto them, and
// one without a counterpart gives 10107. No function here ever raises SIGPIPE or any other signal,
// and no function here writes to any output.
//
// Addresses are IPv4 in network byte order (as they travel, 127.0.0.1 is 0x0100007F on a
// little-endian host); ports are in host byte order.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {

// An open socket of the backend (a file descriptor on POSIX, a SOCKET on Windows), or
// kInvalidSocket. It is a plain number so that headers above the platform need no OS header.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// All 32 bits set: the "no address" value of a failed resolution.
inline constexpr std::uint32_t kAddressNone = 0xFFFFFFFFu;

// Socket types and protocols by their Winsock numbers (the same numbers as on Linux).
inline constexpr int kSocketStream = 1;
inline constexpr int kSocketDatagram = 2;
inline constexpr int kProtocolTcp = 6;
inline constexpr int kProtocolUdp = 17;

// Winsock codes that the logic tests for by name. LastSocketError() may return any other Winsock
// code as well (see the mapping in the backend).
inline constexpr int kErrorInterrupted = 10004;      // WSAEINTR; also an aborted connect
inline constexpr int kErrorWouldBlock = 10035;       // WSAEWOULDBLOCK; also a connect in progress
inline constexpr int kErrorNotSocket = 10038;        // WSAENOTSOCK; also a handle that is not open
inline constexpr int kErrorMessageSize = 10040;      // WSAEMSGSIZE
inline constexpr int kErrorAddressInUse = 10048;     // WSAEADDRINUSE
inline constexpr int kErrorConnectionAborted = 10053;  // WSAECONNABORTED
inline constexpr int kErrorConnectionReset = 10054;  // WSAECONNRESET
inline constexpr int kErrorNoBuffers = 10055;        // WSAENOBUFS; also no free local port
inline constexpr int kErrorNotConnected = 10057;     // WSAENOTCONN
inline constexpr int kErrorShutdown = 10058;         // WSAESHUTDOWN; a send after shutdown
inline constexpr int kErrorTimedOut = 10060;         // WSAETIMEDOUT
inline constexpr int kErrorConnectionRefused = 10061;  // WSAECONNREFUSED

// The Winsock code of the last failed call of this file on the calling thread (0 when none failed).
int LastSocketError();

// Prepares and releases the socket service for the process. On Windows they are WSAStartup for
// version 2.2 (StartSockets answers its result, 0 for success) and WSACleanup, and no other
// function here works before a successful start. On POSIX there is nothing to prepare:
// StartSockets returns 0, StopSockets does nothing.
int StartSockets();
void StopSockets();

// Creates an IPv4 socket of the given type and protocol (kSocketStream/kProtocolTcp for TCP). The
// socket is blocking and is not inherited by programs the process starts. On Windows it is made for
// overlapped I/O as well, so OverlappedTransfer can read it. kInvalidSocket on failure.
SocketHandle CreateSocket(int socketType, int protocol);

// Closes the socket; a connection still open is ended as by the OS. kInvalidSocket is ignored.
void CloseSocket(SocketHandle socket);

// Closes the socket abortively: the peer's next receive or send fails with kErrorConnectionReset.
// For test peers and servers that must cut a connection short. kInvalidSocket is ignored.
void CloseSocketWithReset(SocketHandle socket);

// Sets SO_REUSEADDR to 1. 0 on success, -1 on failure.
int SetReuseAddress(SocketHandle socket);

// Switches the socket to non-blocking (true) or blocking (false) mode. 0 on success, -1 on failure.
int SetNonBlocking(SocketHandle socket, bool nonBlocking);

// 1 when the socket is in non-blocking mode, 0 when blocking, -1 when it cannot be told (not an
// open socket). Winsock cannot be asked, so on Windows the answer is the mode that this file last
// gave the socket (new and accepted sockets are blocking).
int IsNonBlocking(SocketHandle socket);

// Sets SO_SNDBUF / SO_RCVBUF to the given byte count. 0 on success, -1 on failure.
int SetSendBufferSize(SocketHandle socket, int bytes);
int SetReceiveBufferSize(SocketHandle socket, int bytes);

// Reads SO_SNDBUF / SO_RCVBUF back. The OS may report more than was set (Linux doubles the value
// for its own bookkeeping). -1 on failure.
int GetSendBufferSize(SocketHandle socket);
int GetReceiveBufferSize(SocketHandle socket);

// The local (getsockname) and the remote (getpeername) address and port of the socket. 0 on
// success, -1 on failure (the outputs are then left as they were).
int GetLocalAddress(SocketHandle socket, std::uint32_t* address, std::uint16_t* port);
int GetPeerAddress(SocketHandle socket, std::uint32_t* address, std::uint16_t* port);

// A wake-up that another thread raises to abort a connect under way in ConnectInterruptible. It is
// latched: once raised it stays raised, and every later connect waiting on it fails at once, until
// Clear. Raise, Clear and IsRaised may be called from any thread at any time.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Raise();
  void Clear();
  bool IsRaised() const;

  // The backend's waitable handle (-1 when the OS had none to give; a waiting connect then looks
  // at the flag every few milliseconds). Only the backend uses it.
  std::intptr_t NativeHandle() const { return handle_; }

 private:
  // Keeps the flag and the handle's readiness in step when Raise and Clear race.
  std::mutex lock_;
  std::atomic<bool> raised_{false};
  std::intptr_t handle_;
};

// Connects a blocking socket to address:port and returns only when the connection stands (0), or
// has failed (-1, with the code of the failure, e.g. kErrorConnectionRefused, or kErrorTimedOut when
// the OS gives up), or when `abort` was or is raised (-1 with kErrorInterrupted; the socket is then
// useless and should be closed). The socket is blocking again on return. A connect that the OS
// cannot start for want of a free local port fails with kErrorNoBuffers.
int ConnectInterruptible(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                         const WakeSignal& abort);

// Starts a connect and returns at once: 0 when the connection already stands, -1 with
// kErrorWouldBlock when it is under way (ConnectCompleted then tells), -1 with another code when
// it failed. Meant for a non-blocking socket.
int ConnectStart(SocketHandle socket, std::uint32_t address, std::uint16_t port);

// Without waiting, tells whether a connect under way has succeeded: 1 connected, 0 still under way,
// -1 failed (with its code) or not a socket.
int ConnectCompleted(SocketHandle socket);

// Sends up to `size` bytes and returns how many the socket took (at least 1 for size > 0), or -1
// with the code (kErrorWouldBlock when a non-blocking socket has no room, kErrorShutdown after
// ShutdownSend, kErrorConnectionReset when the peer reset the connection, ...). After a reset the
// first send fails with kErrorConnectionReset; later ones fail with kErrorShutdown on POSIX and
// with kErrorConnectionReset again on Windows. Never raises SIGPIPE.
int SocketSendSome(SocketHandle socket, const void* bytes, int size);

// Receives up to `size` bytes: the byte count, 0 when the peer has closed its side (orderly close),
// or -1 with the code (kErrorWouldBlock when a non-blocking socket has nothing yet). Used by the
// socket wrapper and, directly on the connected socket, by the streamed download receiver.
int SocketReadSome(SocketHandle socket, void* buffer, int size);

// Waits up to timeoutMs milliseconds (-1: without limit) until the socket has data to read or the
// peer has closed. 1 readable, 0 timed out, -1 failed.
int WaitReadable(SocketHandle socket, int timeoutMs);

// Waits up to timeoutMs milliseconds (-1: without limit) until the socket can take more bytes to
// send (or has failed, which the next send reports). 1 writable, 0 timed out, -1 failed.
int WaitWritable(SocketHandle socket, int timeoutMs);

// Ends the sending direction (the peer reads an orderly close). 0 on success, -1 on failure.
int ShutdownSend(SocketHandle socket);

// Listening side. Creates a TCP socket, binds it to address:port (port 0 lets the OS pick one;
// GetLocalAddress tells which) and listens with the given backlog. kInvalidSocket on failure
// (kErrorAddressInUse when the address and port are taken). The socket has SO_REUSEADDR on POSIX
// (a restart is not kept out by old connections) and SO_EXCLUSIVEADDRUSE on Windows, where
// SO_REUSEADDR would let a second listener take the port.
SocketHandle ListenTcp(std::uint32_t address, std::uint16_t port, int backlog);

// Accepts one connection from the queue of a listening socket. On a non-blocking listener an empty
// queue fails at once with kErrorWouldBlock. The new socket is blocking, whatever the listener's
// mode; peerAddress and peerPort may be null. kInvalidSocket on failure.
SocketHandle AcceptConnection(SocketHandle listener, std::uint32_t* peerAddress,
                              std::uint16_t* peerPort);

// Dotted IPv4 text to an address, with the classic inet_addr rules (also "10.1", hexadecimal and
// octal parts). kAddressNone when the text is not such an address, which is also the result for
// "255.255.255.255".
std::uint32_t ParseDottedAddress(const char* text);

// Looks the host name up (IPv4 only) and returns its first address, or kAddressNone when no host
// is found. May wait for the resolver.
std::uint32_t LookupHostAddress(const char* name);

}  // namespace platform
