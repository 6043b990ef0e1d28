/*
 * Carries whole frames over a stream socket, with a byte queue on each side to bridge partial
 * sends and reads. SendNetMessage queues a frame and PumpSendQueue pushes out what the socket
 * takes; ReceiveNetMessage gathers chunks until a complete frame can be copied out. ConnectTo and
 * IsConnected both reach the connected state through OnConnected, while end of stream and fatal
 * errors lead to Close, which also empties the queues. Buffer sizes and the host lookup are shared
 * by the whole process and held in atomics.
 */
#include "transport/socket_wrapper.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "support/log_file.h"

namespace {

// Process-wide; 0 leaves the OS's own size (Linux would turn an explicit 0 into its minimum).
std::atomic<int> sendBufferSize{0};
std::atomic<int> receiveBufferSize{0};

// Null selects the platform's own lookup.
std::atomic<HostLookup> hostLookup{nullptr};

constexpr int kDrainAttempts = 10;
constexpr int kDrainChunk = 4096;

struct SendErrorRow {
  int code;
  SendErrorReport report;
};

// Each row gives the text for standard output, the text for debug output and whether the
// connection is closed. For example, 10054 writes both texts and closes, 10053 writes only the
// first and closes, and 10050 writes both but keeps the connection. 10035 (would block) is silent
// because a full socket buffer is normal on a non-blocking socket.
constexpr SendErrorRow kSendErrors[] = {
    {10004, {"WSAEINTR\n", nullptr, false}},
    {10013, {"WSAEACCES\n", u"WSAEACCES\n", false}},
    {10014, {"WSAEFAULT\n", nullptr, false}},
    {10022, {"WSAEINVAL\n", nullptr, false}},
    {10035, {nullptr, nullptr, false}},
    {10036, {"WSAEINPROGRESS\n", nullptr, false}},
    {10038, {"WSAENOTSOCK\n", nullptr, false}},
    {10040, {"WSAEMSGSIZE\n", nullptr, false}},
    {10045, {"WSAEOPNOTSUPP\n", nullptr, false}},
    {10050, {"WSAENETDOWN\n", u"WSAENETDOWN\n", false}},
    {10052, {"WSAENETRESET\n", u"WSAENETRESET\n", false}},
    {10053, {"WSAECONNABORTED\n", nullptr, true}},
    {10054, {"WSAECONNRESET\n", u"WSAECONNRESET\n", true}},
    {10055, {"WSAENOBUFS\n", u"WSAENOBUFS\n", false}},
    {10057, {"WSAENOTCONN\n", u"WSAENOTCONN\n", true}},
    {10058, {"WSAESHUTDOWN\n", u"WSAESHUTDOWN\n", true}},
    {10060, {"WSAETIMEDOUT\n", nullptr, true}},
    {10065, {"WSAEHOSTUNREACH\n", nullptr, true}},
    {10093, {"WSANOTINITIALISED\n", u"WSANOTINITIALISED\n", false}},
};

struct ErrorName {
  int code;
  const char* name;
};

constexpr ErrorName kReuseAddressErrors[] = {
    {10004, "WSAEINTR\n"},       {10013, "WSAEACCES\n"},        {10014, "WSAEFAULT\n"},
    {10022, "WSAEINVAL\n"},      {10035, "WSAEWOULDBLOCK\n"},   {10036, "WSAEINPROGRESS\n"},
    {10037, "WSAEALREADY\n"},    {10038, "WSAENOTSOCK\n"},      {10047, "WSAEAFNOSUPPORT\n"},
    {10048, "WSAEADDRINUSE\n"},  {10049, "WSAEADDRNOTAVAIL\n"}, {10050, "WSAENETDOWN\n"},
    {10051, "WSAENETUNREACH\n"}, {10055, "WSAENOBUFS\n"},       {10056, "WSAEISCONN\n"},
    {10060, "WSAETIMEDOUT\n"},   {10061, "WSAECONNREFUSED\n"},  {10093, "WSANOTINITIALISED\n"},
};

}  // namespace

SendErrorReport SendErrorReportFor(int code) {
  for (const SendErrorRow& row : kSendErrors) {
    if (row.code == code) return row.report;
  }
  // An unlisted code is neither reported nor does it close the connection.
  return {nullptr, nullptr, false};
}

const char* ReuseAddressErrorName(int code) {
  for (const ErrorName& row : kReuseAddressErrors) {
    if (row.code == code) return row.name;
  }
  return nullptr;
}

Tarn_SocketWrapper::Tarn_SocketWrapper() {
  receiveQueue.Init(kSocketQueueCapacity);
  sendQueue.Init(kSocketQueueCapacity);
}

Tarn_SocketWrapper::~Tarn_SocketWrapper() { Destroy(); }

int Tarn_SocketWrapper::ConnectTo(std::uint32_t addressNetworkOrder, std::uint16_t port) {
  state = SocketState::Connecting;
  const platform::SocketHandle s = platform::CreateSocket(socketType, protocol);
  if (s == platform::kInvalidSocket) {
    DebugTrace(u"Tarn_SocketWrapper::ConnectTo failed with INVALID_SOCKET\n");
    state = SocketState::Closed;
    return 0;
  }
  if (platform::SetReuseAddress(s) != 0) {
    // Fetched before the trace, since later calls may change the last error. Failing to set this
    // option does not end the attempt.
    const int code = platform::LastSocketError();
    DebugTrace(u"Tarn_SocketWrapper::ConnectTo failed trying to set ReuseAddress option\n");
    if (const char* name = ReuseAddressErrorName(code)) platform::WriteStandardOutput(name);
  }
  // Blocking for this thread, but AbortConnect from another thread ends it early; it never
  // reports a connect still in progress.
  if (platform::ConnectInterruptible(s, addressNetworkOrder, port, abort_) != 0) {
    const int code = platform::LastSocketError();
    DebugTrace(u"Tarn_SocketWrapper::ConnectTo failed to connect - error = %d\n", code);
    // Until the connect succeeds the handle lives only in the local s, so it has to be closed
    // here; Close would not find it.
    platform::CloseSocket(s);
    state = SocketState::Closed;
    return 0;
  }
  if (platform::SetNonBlocking(s, true) != 0) {
    DebugTrace(u"Tarn_SocketWrapper::ConnectTo failed to set non-blocking\n");
  }
  // Must come before OnConnected, which reads the addresses and sets the buffer sizes through the
  // member.
  socket = s;
  OnConnected();
  return 1;
}

int Tarn_SocketWrapper::IsConnected() {
  switch (state) {
    case SocketState::Connected:
      return 1;
    case SocketState::Connecting:
      // A pending connect is completed by this query itself: the first call that finds it done
      // runs OnConnected, and later calls return at the Connected case.
      if (platform::ConnectCompleted(socket) == 1) {
        OnConnected();
        return 1;
      }
      return 0;
    case SocketState::Closed:
      break;
  }
  return 0;
}

void Tarn_SocketWrapper::OnConnected() {
  state = SocketState::Connected;
  connectedAt.Start();
  platform::GetLocalAddress(socket, nullptr, &localPort);
  platform::GetPeerAddress(socket, &peerAddress, &peerPort);
  ApplySendBufferSize();
  ApplyReceiveBufferSize();
}

void Tarn_SocketWrapper::ApplySendBufferSize() {
  const int size = sendBufferSize.load(std::memory_order_relaxed);
  if (socket != platform::kInvalidSocket && size > 0) platform::SetSendBufferSize(socket, size);
}

void Tarn_SocketWrapper::ApplyReceiveBufferSize() {
  const int size = receiveBufferSize.load(std::memory_order_relaxed);
  if (socket != platform::kInvalidSocket && size > 0) platform::SetReceiveBufferSize(socket, size);
}

// Can be called repeatedly. Without a socket it only sets the state and leaves the queues as they
// are; otherwise bytes still queued in either direction are lost.
void Tarn_SocketWrapper::Close() {
  if (socket == platform::kInvalidSocket) {
    state = SocketState::Closed;
    return;
  }
  platform::ShutdownSend(socket);
  // Give the peer a moment to see our end and close its side, so the close is orderly.
  std::uint8_t scratch[kDrainChunk];
  for (int i = 0; i < kDrainAttempts; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Whatever arrives here is thrown away. Only 0, the peer's end of stream, stops the loop
    // early; a negative result such as no data yet uses up one of the 10 rounds, so a silent peer
    // delays the close by at least 10 ms.
    if (platform::SocketReadSome(socket, scratch, kDrainChunk) == 0) break;
  }
  platform::CloseSocket(socket);
  // Clearing the handle sends a later Close, such as the one from the destructor, down the early
  // return, so the handle is not closed twice.
  socket = platform::kInvalidSocket;
  receiveQueue.Reset();
  sendQueue.Reset();
  state = SocketState::Closed;
}

int Tarn_SocketWrapper::Send(const void* bytes, int count) {
  if (state != SocketState::Connected) return 0;
  const int n = platform::SocketSendSome(socket, bytes, count);
  if (n >= 0) return n;
  // The error code is read before any output, which could replace it.
  const SendErrorReport report = SendErrorReportFor(platform::LastSocketError());
  if (report.standardOutput != nullptr) platform::WriteStandardOutput(report.standardOutput);
  if (report.debugOutput != nullptr) platform::WriteDebugOutput(report.debugOutput);
  if (report.closes) Close();
  return -1;
}

void Tarn_SocketWrapper::PauseForData(int milliseconds) {
  if (state == SocketState::Connected && socket != platform::kInvalidSocket) {
    platform::WaitReadable(socket, milliseconds);
  } else {
    // Without a connection there is nothing to wait on, but the pause is kept so that a polling
    // caller does not spin.
    platform::SleepMilliseconds(milliseconds);
  }
}

int Tarn_SocketWrapper::Receive(void* buffer, int size) {
  if (state != SocketState::Connected) return 0;
  const int n = platform::SocketReadSome(socket, buffer, size);
  // A read of 0 bytes means that the peer has ended the stream. The caller gets 0 for this as well
  // as for a wrapper that was not connected.
  if (n == 0) {
    Close();
    return 0;
  }
  if (n < 0) {
    const int code = platform::LastSocketError();
    if (code == platform::kErrorConnectionAborted || code == platform::kErrorConnectionReset ||
        code == platform::kErrorTimedOut) {
      Close();
    }
    // Other errors, would-block among them, keep the connection open, so -1 alone does not mean
    // that it is lost.
    return -1;
  }
  return n;
}

// Sends at most one chunk per call. The result 1 says that the queue is empty, which is also the
// case after a failed send that closed the connection and so cleared it.
int Tarn_SocketWrapper::PumpSendQueue() {
  if (sendQueue.UsedSpace() == 0) return 1;
  std::uint8_t scratch[kSocketChunkSize];
  const std::uint32_t peeked = sendQueue.Peek(scratch, kSocketChunkSize);
  const int sent = Send(scratch, static_cast<int>(peeked));
  // Consumes only what the socket took. If 1000 bytes were peeked and 300 sent, the other 700 stay
  // at the front, in order, for the next call.
  if (sent > 0) sendQueue.Read(scratch, static_cast<std::uint32_t>(sent));
  return sendQueue.UsedSpace() == 0 ? 1 : 0;
}

int Tarn_SocketWrapper::SendNetMessage(const NetMessage& message) {
  // A length beyond the record would send bytes from outside it.
  if (message.length > kMaxPayload) return 0;
  const std::uint32_t frameLength = message.FrameSize();
  // Makes room first, so that a frame is not refused while older bytes could still go out.
  PumpSendQueue();
  if (sendQueue.FreeSpace() < frameLength) return 0;
  sendQueue.Write(message.Frame(), frameLength);
  PumpSendQueue();
  // Means that the frame was queued whole, not that it has been sent; the rest leaves with later
  // pumps.
  return 1;
}

// Looks at the length without consuming it, so the header stays in front of its payload until the
// whole frame is there. The bytes 10 00 give 16.
bool Tarn_SocketWrapper::PeekPayloadLength(std::uint32_t* payloadLength) const {
  std::uint8_t header[2];
  if (receiveQueue.Peek(header, 2) < 2) return false;
  *payloadLength = header[0] | (std::uint32_t{header[1]} << 8);
  return true;
}

int Tarn_SocketWrapper::ReceiveNetMessage(NetMessage& message) {
  PumpSendQueue();
  std::uint8_t scratch[kSocketChunkSize];
  std::uint32_t payloadLength = 0;
  bool haveHeader = PeekPayloadLength(&payloadLength);
  // Whole frames already queued come out before the socket is read again, so that a close or a
  // reset right behind them cannot drop them with the queue.
  const bool decided = haveHeader && (payloadLength > kMaxPayload ||
                                      receiveQueue.UsedSpace() >= payloadLength + kFrameHeaderSize);
  // Reads only when a full chunk fits, because the queue's Write is all-or-nothing and bytes
  // already taken from the socket would otherwise be lost.
  if (!decided && receiveQueue.FreeSpace() >= kSocketChunkSize) {
    const int n = Receive(scratch, kSocketChunkSize);
    if (n > 0) receiveQueue.Write(scratch, static_cast<std::uint32_t>(n));
    // Looked up again because the new bytes may complete the header, or because Receive may have
    // closed the connection and emptied the queue.
    haveHeader = PeekPayloadLength(&payloadLength);
  }
  if (!haveHeader) return 0;
  if (payloadLength > kMaxPayload) {
    // No record can hold it and the stream cannot be trusted past it: end the connection, so the
    // waiting code sees it dropped.
    DebugTrace(u"Tarn_SocketWrapper::ReceiveNetMessage dropped the connection: frame length %d is over %d\n",
               static_cast<int>(payloadLength), static_cast<int>(kMaxPayload));
    // Close leaves the queues alone when there is no socket, so the bad frame is dropped here in
    // either case.
    receiveQueue.Reset();
    Close();
    return 0;
  }
  const std::uint32_t frameLength = payloadLength + kFrameHeaderSize;
  // A payload of 16 needs 20 bytes. With only 12 queued nothing is consumed, and a later call goes
  // on from there.
  if (receiveQueue.UsedSpace() < frameLength) return 0;
  // scratch also takes the whole frame, so kSocketChunkSize must not be below kMaxFrameSize.
  receiveQueue.Read(scratch, frameLength);
  message.CopyFrom(scratch);
  return 1;
}

void Tarn_SocketWrapper::ResetReceiveQueue() { receiveQueue.Reset(); }

// Afterwards the queues have capacity 0, so SendNetMessage refuses every frame.
void Tarn_SocketWrapper::Destroy() {
  Close();
  receiveQueue.Destroy();
  sendQueue.Destroy();
}

void Tarn_SocketWrapper::AbortConnect() { abort_.Raise(); }

// ConnectTo makes no call to Clear, so taking back an abort is left to the caller.
void Tarn_SocketWrapper::ClearAbort() { abort_.Clear(); }

std::uint32_t ResolveHostAddress(const char* host) {
  if (host == nullptr) return platform::kAddressNone;
  const std::uint32_t dotted = platform::ParseDottedAddress(host);
  // A dotted address is answered without any lookup, so the replaced lookup sees only real names.
  if (dotted != platform::kAddressNone) return dotted;
  const HostLookup lookup = hostLookup.load();
  return lookup != nullptr ? lookup(host) : platform::LookupHostAddress(host);
}

// Returns the previous lookup so that a test can put it back.
HostLookup SetHostLookupForTest(HostLookup lookup) { return hostLookup.exchange(lookup); }

// Zero and negative sizes are stored as 0. No open socket is changed here; OnConnected applies the
// sizes to each new connection.
void SetSocketBufferSizes(int send, int receive) {
  sendBufferSize.store(send > 0 ? send : 0, std::memory_order_relaxed);
  receiveBufferSize.store(receive > 0 ? receive : 0, std::memory_order_relaxed);
}

int StartWinsock() { return platform::StartSockets(); }

void StopWinsock() { platform::StopSockets(); }
