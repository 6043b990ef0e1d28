// The launcher's TCP client endpoint: connects to one update server, queues outgoing frames whole
// and pumps them out in chunks, and gathers incoming bytes until they form whole frames. All of it
// runs on one thread (the owning connection's worker), except AbortConnect and ClearAbort.
//
// The connect behaves as a blocking call for its caller, yet another thread can abort it; after
// that the socket is non-blocking and no send or receive ever waits. Winsock error names go to
// standard output (and some to the debugger output), and a fixed set of send errors closes.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "support/stopwatch.h"
#include "transport/net_message.h"
#include "transport/ring_buffer.h"

enum class SocketState : std::int32_t { Closed = 0, Connecting = 2, Connected = 3 };

// Capacity of each of the two queues.
inline constexpr std::uint32_t kSocketQueueCapacity = 0x20000;
// Largest block handed to one send or one recv call.
inline constexpr int kSocketChunkSize = 8192;

class Tarn_SocketWrapper {
 public:
  Tarn_SocketWrapper();
  ~Tarn_SocketWrapper();
  Tarn_SocketWrapper(const Tarn_SocketWrapper&) = delete;
  Tarn_SocketWrapper& operator=(const Tarn_SocketWrapper&) = delete;

  // Connects to address (network byte order) and port (host byte order); expects no socket to be
  // held. The state is Connecting meanwhile. Returns 1 when connected (state Connected), 0 when the
  // connect failed or was aborted (state Closed); it never returns with a connect still under way.
  int ConnectTo(std::uint32_t addressNetworkOrder, std::uint16_t port);
  // 1 when Connected, possibly just now: with the state Connecting, a connect under way on `socket`
  // that has succeeded completes the connection. Never waits.
  int IsConnected();
  // Ends the connection in order (drains what the peer still sends, at most 10 ms), closes the
  // socket and drops both queues. Without a socket it only sets the state to Closed.
  void Close();

  // Queues the whole frame and pumps; 1 when queued (not necessarily sent), 0 when the send queue
  // has no room for it, in which case nothing is queued.
  int SendNetMessage(const NetMessage& message);
  // Takes one whole frame into message and returns 1, or returns 0 and leaves message untouched.
  // Reads the socket (one recv of at most 8192 bytes, only while 8192 bytes are free in the queue)
  // only when no whole frame is queued yet, so whole frames that arrived before the peer closed or
  // reset the connection are all delivered before the state turns Closed. A frame that announces
  // more than kMaxPayload bytes ends the connection: the queue is dropped and the state is Closed.
  int ReceiveNetMessage(NetMessage& message);
  void ResetReceiveQueue();

  // One send / one recv call on the connected socket: the byte count, 0 when not Connected (or, for
  // Receive, when the peer has closed), -1 on a socket error.
  int Send(const void* bytes, int count);
  int Receive(void* buffer, int size);
  // One send of at most 8192 bytes from the head of the send queue. 1 when the queue is empty after.
  int PumpSendQueue();
  // The pause of the callers' polling loops: waits at most the given milliseconds, and returns as
  // soon as the connected socket has bytes to read (or has closed), so that a poll that found
  // nothing does not hold up data that arrives meanwhile. Without a connection it simply sleeps.
  void PauseForData(int milliseconds);

  // Closes and frees both queues; the wrapper is not used afterwards.
  void Destroy();

  // Thread-safe and latched: a connect under way fails within a few milliseconds, and every later
  // connect fails at once, until ClearAbort.
  void AbortConnect();
  void ClearAbort();

  platform::SocketHandle socket = platform::kInvalidSocket;
  std::uint16_t localPort = 0;
  SocketState state = SocketState::Closed;
  std::uint32_t peerAddress = 0;
  std::uint16_t peerPort = 0;
  RingBuffer receiveQueue;
  RingBuffer sendQueue;
  std::int32_t socketType = platform::kSocketStream;
  std::int32_t protocol = platform::kProtocolTcp;
  Stopwatch connectedAt;

 private:
  void OnConnected();
  void ApplySendBufferSize();
  void ApplyReceiveBufferSize();
  // The length field of the frame at the head of the receive queue, when 2 bytes are queued.
  bool PeekPayloadLength(std::uint32_t* payloadLength) const;

  platform::WakeSignal abort_;
};

// What a failed send writes and whether it closes the wrapper, by Winsock code.
struct SendErrorReport {
  const char* standardOutput;    // null: nothing
  const char16_t* debugOutput;   // null: nothing
  bool closes;
};
SendErrorReport SendErrorReportFor(int code);

// The name written to standard output when SO_REUSEADDR cannot be set; null for codes without one.
const char* ReuseAddressErrorName(int code);

// A dotted IPv4 address as it is, else the first IPv4 address of a name lookup, else
// platform::kAddressNone.
std::uint32_t ResolveHostAddress(const char* host);

// Replaces the name lookup of ResolveHostAddress, for tests; null restores the real one. Returns
// the lookup that was in place.
using HostLookup = std::uint32_t (*)(const char* name);
HostLookup SetHostLookupForTest(HostLookup lookup);

// The SO_SNDBUF and SO_RCVBUF sizes applied to each connection when it is established; a value of
// 0 or less stores 0, which leaves that size to the OS. Set once before any connection exists.
void SetSocketBufferSizes(int send, int receive);

// Process-wide socket start-up (0 = success) and clean-up.
int StartWinsock();
void StopWinsock();
