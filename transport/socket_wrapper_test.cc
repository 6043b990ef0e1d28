/*
 * Drives a real wrapper over loopback TCP and UDP sockets and checks its state, its two queues,
 * the bytes on the wire and the text it writes. In the usual case a scripted peer accepts one
 * connection on its own thread while the test thread plays the worker that calls the wrapper.
 * Semaphores order the two sides, and results filled in by the script are read after joining its
 * thread. Expected frames are built by hand from raw bytes, so the wire format is checked
 * independently of the message class. Buffer sizes and the name lookup are process-wide, so a test
 * that changes them puts them back before it ends.
 */
#include "transport/socket_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output_for_test.h"
#include "platform/sockets_for_test.h"
#include "platform/socket.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

std::uint32_t Ip(const char* dotted) { return platform::ParseDottedAddress(dotted); }

// The scripted peers listen here; the OS picks each port, so tests running in parallel never meet.
constexpr const char* kPeerAddress = "127.0.5.1";
// Nothing ever listens on this address.
constexpr const char* kSilentAddress = "127.0.5.250";
constexpr std::uint16_t kSilentPort = 9;

// Lays out the four-byte header by hand, payload length first and type second, both low byte
// first. A payload of 300 bytes (0x012C) with type 0x0302 starts 2C 01 02 03. The length counts
// the payload alone, so the frame is four bytes longer than the field says.
Bytes FrameBytes(std::uint16_t type, const Bytes& payload) {
  Bytes frame = {static_cast<std::uint8_t>(payload.size() & 0xFF), static_cast<std::uint8_t>(payload.size() >> 8),
                 static_cast<std::uint8_t>(type & 0xFF), static_cast<std::uint8_t>(type >> 8)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Multiplying by 31, which is odd, makes 256 neighbouring bytes run through many values, and the i
// >> 7 term stops the sequence from repeating exactly after 256 bytes: index 0 gives seed, index
// 256 gives seed + 2. A block that is lost, doubled or moved therefore shows up in a comparison.
Bytes Pattern(std::size_t count, std::uint8_t seed) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 7));
  return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The payload must fit into one record, at most kMaxPayload bytes; the expectation on Append
// reports a test that asks for more.
NetMessage MessageOf(std::uint16_t type, const Bytes& payload) {
  NetMessage m(type);
  EXPECT_EQ(m.Append(payload.data(), static_cast<std::uint16_t>(payload.size())), 1);
  return m;
}

Bytes WireBytes(const NetMessage& m) { return Bytes(m.Frame(), m.Frame() + m.FrameSize()); }

// Loops because one send may take just part of the bytes. A failed ASSERT leaves this helper but
// not the script that called it, so the script still goes on to close its socket.
void SendAll(platform::SocketHandle s, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int n = platform::SocketSendSome(s, bytes.data() + done, static_cast<int>(bytes.size() - done));
    ASSERT_GT(n, 0) << platform::LastSocketError();
    done += static_cast<std::size_t>(n);
  }
}

// Reads on a blocking socket until the peer closes; returns everything read.
Bytes ReadToEnd(platform::SocketHandle s) {
  Bytes all;
  std::uint8_t chunk[4096];
  for (;;) {
    const int n = platform::SocketReadSome(s, chunk, sizeof chunk);
    // A count of 0 is an orderly end and a negative one an error; both finish the read, so a reset
    // looks the same as a close to the caller. A script that must tell them apart reads the socket
    // directly.
    if (n <= 0) return all;
    all.insert(all.end(), chunk, chunk + n);
  }
}

// Scripts wait with a limit, so that a test that fails half-way never leaves its peer hanging.
void Await(std::binary_semaphore& gate) { EXPECT_TRUE(gate.try_acquire_for(10s)); }

// A peer on loopback that accepts one connection and runs a script on it, on a thread of its own.
// The script closes the connection itself, in order or with a reset.
class ScriptedPeer {
 public:
  // The socket is already listening when the constructor returns, so a client can connect before
  // Serve is called, or without it: the OS completes the handshake and holds the connection in the
  // backlog. Port 0 asks for a free port, which is then read back from the socket.
  explicit ScriptedPeer(int backlog = 4) {
    listener_ = platform::ListenTcp(Ip(kPeerAddress), 0, backlog);
    EXPECT_NE(listener_, platform::kInvalidSocket) << platform::LastSocketError();
    platform::GetLocalAddress(listener_, nullptr, &port_);
  }
  // The thread must end first, because it waits and accepts on listener_. Destroying a std::thread
  // that is still joinable would also end the process.
  ~ScriptedPeer() {
    Join();
    platform::CloseSocket(listener_);
  }

  // The script object is copied into the thread, but what it captures by reference is not.
  // Semaphores and result buffers are usually declared after the peer and so are destroyed before
  // it, which is why tests call Join while those locals still exist. Call Serve again only after a
  // Join, since assigning over a running std::thread terminates the process.
  void Serve(std::function<void(platform::SocketHandle)> script) {
    thread_ = std::thread([this, script] {
      // A test that fails before it connects must not leave the peer waiting for ever.
      if (platform::WaitReadable(listener_, 10000) != 1) return;
      const platform::SocketHandle c = platform::AcceptConnection(listener_, &clientAddress_, &clientPort_);
      // When the accept fails the script does not run, and its captured results keep their initial
      // values.
      if (c != platform::kInvalidSocket) script(c);
    });
  }
  // May be called repeatedly, and without a Serve before it: a thread that was never started or is
  // already joined is not joinable.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint32_t address() const { return Ip(kPeerAddress); }
  std::uint16_t port() const { return port_; }
  platform::SocketHandle listener() const { return listener_; }
  // Valid after Join.
  std::uint16_t clientPort() const { return clientPort_; }

 private:
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::uint32_t clientAddress_ = 0;
  // Written by the peer thread without a lock; the join is what orders that write before the
  // test's read.
  std::uint16_t clientPort_ = 0;
  std::thread thread_;
};

// Calls ReceiveNetMessage with 1 ms pauses until it yields a frame or the connection is gone.
int PollFrame(Tarn_SocketWrapper& w, NetMessage& m) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (w.ReceiveNetMessage(m) == 1) return 1;
    // Looked at only after a receive that yielded nothing, because that same call may have found
    // the close. Frames queued earlier have been handed out by then.
    if (w.state == SocketState::Closed) return 0;
    std::this_thread::sleep_for(1ms);
  }
  // Returning 0 alone would look like a closed connection, and a test that expects one could pass
  // after a hang. The recorded failure keeps the two apart.
  ADD_FAILURE() << "no frame and no close within 10 s";
  return 0;
}

// Calls ReceiveNetMessage until the receive queue holds at least `bytes`; every call must yield 0.
void PollQueued(Tarn_SocketWrapper& w, NetMessage& m, std::uint32_t bytes) {
  const auto deadline = Clock::now() + 10s;
  // The peer must have sent less than a whole frame at this point; otherwise ReceiveNetMessage
  // would return 1 and the frame would be gone from the queue. The queue may end up with more than
  // was asked for if the bytes arrive together.
  while (w.receiveQueue.UsedSpace() < bytes && Clock::now() < deadline) {
    ASSERT_EQ(w.ReceiveNetMessage(m), 0);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(w.receiveQueue.UsedSpace(), bytes);
}

// Here err holds the debugger output, not the standard error stream.
struct Captured {
  std::string out;
  std::string err;
};

// Runs body on the calling thread with both outputs redirected. Calls must not be nested, since
// googletest allows one standard output capture at a time. An ASSERT that fails inside the lambda
// returns from the lambda alone, so the captures are still finished.
template <class F>
Captured Capture(F&& body) {
  testing::internal::CaptureStdout();
  platform::DebugOutputCapture debugOutput;
  body();
  Captured c;
  c.err = debugOutput.Finish();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

// A failed connect must leave queued data alone, as a request may be queued before the first
// successful connection. The 10-byte payload makes a 14-byte frame, and it has to survive both the
// refusal and the Close without a socket that follows.
TEST(SocketWrapper, ConnectToAPortWhereNothingListensReportsRefusedAndKeepsTheQueues) {
  Tarn_SocketWrapper w;
  const NetMessage request = MessageOf(2, Pattern(10, 1));
  ASSERT_EQ(w.SendNetMessage(request), 1);
  ASSERT_EQ(w.receiveQueue.Write("abc", 3), 1);

  int result = -1;
  const Captured c = Capture([&] { result = w.ConnectTo(Ip(kSilentAddress), kSilentPort); });
  EXPECT_EQ(result, 0);
  // 10061 is WSAECONNREFUSED. The text goes to the debugger output, and standard output stays
  // empty.
  EXPECT_EQ(c.err, "Tarn_SocketWrapper::ConnectTo failed to connect - error = 10061\n");
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.socket, platform::kInvalidSocket);
  EXPECT_EQ(w.IsConnected(), 0);
  EXPECT_EQ(w.sendQueue.UsedSpace(), request.FrameSize());
  EXPECT_EQ(w.receiveQueue.UsedSpace(), 3u);

  w.Close();  // without a socket: only the state
  EXPECT_EQ(w.sendQueue.UsedSpace(), request.FrameSize());
  EXPECT_EQ(w.receiveQueue.UsedSpace(), 3u);
}

TEST(SocketWrapper, ConnectToAnUnresolvedAddressFails) {
  // INADDR_NONE is the limited broadcast address, where no TCP connection can go: the network
  // counts as unreachable.
  Tarn_SocketWrapper w;
  int result = -1;
  const Captured c = Capture([&] { result = w.ConnectTo(platform::kAddressNone, 60003); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(c.err, "Tarn_SocketWrapper::ConnectTo failed to connect - error = 10051\n");
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.socket, platform::kInvalidSocket);
}

TEST(SocketWrapper, SocketCreationFailureIsReported) {
  Tarn_SocketWrapper w;
  // Not a valid socket type, so creating the socket fails before an address is tried. The message
  // for this case carries no error number.
  w.socketType = 99;
  int result = -1;
  const Captured c = Capture([&] { result = w.ConnectTo(Ip(kSilentAddress), kSilentPort); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(c.err, "Tarn_SocketWrapper::ConnectTo failed with INVALID_SOCKET\n");
  EXPECT_EQ(w.state, SocketState::Closed);
}

TEST(SocketWrapper, ConnectedSocketIsNonBlockingWithTheProcessWideBufferSizes) {
  // Must come before ConnectTo, because the sizes are applied when a connection is established.
  // The call at the end of the test restores the defaults for whatever runs next in this process.
  SetSocketBufferSizes(40000, 50000);
  ScriptedPeer peer;
  std::binary_semaphore done(0);
  peer.Serve([&](platform::SocketHandle c) {
    // Keeps the peer's end open until the test has read the socket options and addresses.
    Await(done);
    platform::CloseSocket(c);
  });

  Tarn_SocketWrapper w;
  int result = -1;
  const Captured c = Capture([&] { result = w.ConnectTo(peer.address(), peer.port()); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(w.state, SocketState::Connected);
  EXPECT_EQ(w.IsConnected(), 1);
  EXPECT_EQ(platform::IsNonBlocking(w.socket), 1);
  // The OS may book more than was asked (Linux doubles it), never less.
  const int sendSize = platform::GetSendBufferSize(w.socket);
  const int receiveSize = platform::GetReceiveBufferSize(w.socket);
  EXPECT_GE(sendSize, 40000);
  EXPECT_LE(sendSize, 80000);
  EXPECT_GE(receiveSize, 50000);
  EXPECT_LE(receiveSize, 100000);
  EXPECT_EQ(w.peerAddress, peer.address());
  EXPECT_EQ(w.peerPort, peer.port());

  done.release();
  peer.Join();
  // The local port the wrapper recorded must be the one the peer saw at accept, which also proves
  // that it was converted to host byte order.
  EXPECT_EQ(w.localPort, peer.clientPort());
  w.Close();
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.socket, platform::kInvalidSocket);
  SetSocketBufferSizes(0, 0);
}

TEST(SocketWrapper, ZeroOrNegativeBufferSizesLeaveTheSystemDefaults) {
  // This peer has no script. The plain connection and the wrapper's both stay in the backlog,
  // which is enough for reading options of an established socket.
  ScriptedPeer peer(8);
  // A plain connection first, for the defaults of this machine.
  const platform::SocketHandle plain = platform::CreateSocket(platform::kSocketStream, platform::kProtocolTcp);
  // Never signalled, so this connect ends by its own outcome.
  platform::WakeSignal never;
  ASSERT_EQ(platform::ConnectInterruptible(plain, peer.address(), peer.port(), never), 0);
  // Read after the connect, so that the defaults come from an established socket, as the wrapper's
  // values do below.
  const int defaultSend = platform::GetSendBufferSize(plain);
  const int defaultReceive = platform::GetReceiveBufferSize(plain);
  platform::CloseSocket(plain);

  SetSocketBufferSizes(-5, 0);
  Tarn_SocketWrapper w;
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  EXPECT_EQ(platform::GetSendBufferSize(w.socket), defaultSend);
  EXPECT_EQ(platform::GetReceiveBufferSize(w.socket), defaultReceive);
  // The handle is closed by hand and then cleared, so that the wrapper does not keep a handle that
  // is no longer open.
  platform::CloseSocket(w.socket);
  w.socket = platform::kInvalidSocket;
}

TEST(SocketWrapper, IsConnectedCompletesAConnectInProgress) {
  ScriptedPeer peer(8);
  Tarn_SocketWrapper w;
  w.socket = platform::CreateSocket(platform::kSocketStream, platform::kProtocolTcp);
  // Without this, ConnectStart could wait for the handshake, and there would be no connect in
  // progress to observe.
  ASSERT_EQ(platform::SetNonBlocking(w.socket, true), 0);
  // A loopback connect may succeed at once or report that it would block; both lead to the same
  // checks. The error code has to be read before another socket call can replace it.
  if (platform::ConnectStart(w.socket, peer.address(), peer.port()) != 0) {
    ASSERT_EQ(platform::LastSocketError(), platform::kErrorWouldBlock);
  }
  // Set by hand because ConnectTo is bypassed. IsConnected looks for a finished connect only in
  // this state, and completing it must also fill in the peer and local ports checked below.
  w.state = SocketState::Connecting;
  const auto deadline = Clock::now() + 10s;
  while (w.IsConnected() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(w.state, SocketState::Connected);
  EXPECT_EQ(w.peerPort, peer.port());
  EXPECT_NE(w.localPort, 0);
  w.Close();
}

TEST(SocketWrapper, AFailedConnectInProgressStaysConnecting) {
  Tarn_SocketWrapper w;
  w.socket = platform::CreateSocket(platform::kSocketStream, platform::kProtocolTcp);
  ASSERT_EQ(platform::SetNonBlocking(w.socket, true), 0);
  // The result is ignored: the refusal may be reported here or arrive later, and the expectations
  // hold for both.
  platform::ConnectStart(w.socket, Ip(kSilentAddress), kSilentPort);
  w.state = SocketState::Connecting;
  std::this_thread::sleep_for(50ms);  // the refusal has long arrived on loopback
  // The return value 0 covers a connect that failed as well as one still under way, and the state
  // does not change. A caller that polls IsConnected therefore needs a time limit of its own and
  // ends the attempt with Close.
  EXPECT_EQ(w.IsConnected(), 0);
  EXPECT_EQ(w.state, SocketState::Connecting);
  w.Close();
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.IsConnected(), 0);
}

// Follows one frame of 104 bytes (100 of payload and 4 of header) through a Close without a socket
// and a refused connect, then onto the wire. The bytes added later show the opposite case, where
// closing an open socket empties the queue.
TEST(SocketWrapper, FrameQueuedWhileClosedGoesOutAfterALaterConnect) {
  const NetMessage request = MessageOf(3, Pattern(100, 9));
  Tarn_SocketWrapper w;
  ASSERT_EQ(w.SendNetMessage(request), 1);
  w.Close();
  Capture([&] { EXPECT_EQ(w.ConnectTo(Ip(kSilentAddress), kSilentPort), 0); });
  ASSERT_EQ(w.sendQueue.UsedSpace(), request.FrameSize());

  ScriptedPeer peer;
  Bytes received;
  peer.Serve([&](platform::SocketHandle c) {
    received = ReadToEnd(c);
    platform::CloseSocket(c);
  });
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  // Must report an empty queue before the Close below, or the frame itself would be dropped.
  EXPECT_EQ(w.PumpSendQueue(), 1);
  // Bytes still queued when an open socket closes are dropped, never sent.
  ASSERT_EQ(w.sendQueue.Write("late", 4), 1);
  w.Close();
  EXPECT_EQ(w.sendQueue.UsedSpace(), 0u);
  peer.Join();
  // Equality also proves that the four bytes of "late" did not reach the peer.
  EXPECT_EQ(received, WireBytes(request));
}

// The wrapper is not connected, so the pump inside SendNetMessage takes nothing out and the fill
// level is exact. A full frame is 4092 + 4 = 4096 bytes, and 32 of them make 131072, the whole
// capacity of 0x20000.
TEST(SocketWrapper, SendNetMessageQueuesAFrameWholeOrNotAtAll) {
  Tarn_SocketWrapper w;
  const NetMessage full = MessageOf(5, Pattern(kMaxPayload, 3));
  for (int i = 0; i < 32; ++i) ASSERT_EQ(w.SendNetMessage(full), 1) << i;
  EXPECT_EQ(w.sendQueue.UsedSpace(), kSocketQueueCapacity);
  // Even an empty payload needs the four header bytes, so it is refused by a full queue.
  EXPECT_EQ(w.SendNetMessage(NetMessage(1)), 0);
  EXPECT_EQ(w.sendQueue.UsedSpace(), kSocketQueueCapacity);

  Bytes sink(100);
  ASSERT_EQ(w.sendQueue.Read(sink.data(), 100), 100u);
  EXPECT_EQ(w.SendNetMessage(MessageOf(1, Pattern(97, 0))), 0);  // 101 bytes into 100 free
  EXPECT_EQ(w.sendQueue.UsedSpace(), kSocketQueueCapacity - 100);
  // 96 + 4 is exactly the 100 bytes that are free, so the queue can be filled to the last byte.
  EXPECT_EQ(w.SendNetMessage(MessageOf(1, Pattern(96, 0))), 1);
  EXPECT_EQ(w.sendQueue.UsedSpace(), kSocketQueueCapacity);
}

TEST(SocketWrapper, SendNetMessageRefusesARecordWhoseLengthPassesItsEnd) {
  Tarn_SocketWrapper w;
  NetMessage broken(1);
  // Set directly, past the checks of Append. A frame of that length would reach beyond the 4092
  // payload bytes a record holds, so it must be refused before anything is copied.
  broken.length = 5000;
  EXPECT_EQ(w.SendNetMessage(broken), 0);
  EXPECT_EQ(w.sendQueue.UsedSpace(), 0u);
}

TEST(SocketWrapper, PartlyTakenChunksStayAtTheHeadAndGoOutInOrder) {
  // Small buffers make the socket stop taking bytes soon while the peer is not reading, which is
  // what leaves partly sent chunks behind.
  SetSocketBufferSizes(4096, 4096);
  ScriptedPeer peer;
  std::binary_semaphore startReading(0);
  Bytes received;
  peer.Serve([&](platform::SocketHandle c) {
    Await(startReading);
    received = ReadToEnd(c);
    platform::CloseSocket(c);
  });

  Tarn_SocketWrapper w;
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  Bytes expected;
  std::uint8_t seed = 0;
  // Until the socket stops taking bytes and the queue is full: every "would block" on the way is
  // silent and leaves the connection up.
  const Captured c = Capture([&] {
    for (;;) {
      // The payload shrinks by one byte per message (4092, 4091, 4090 and so on), so frame ends do
      // not line up with the 8192-byte chunks of the pump. The fill pattern changes with it, which
      // makes a misplaced chunk visible.
      const NetMessage m = MessageOf(7, Pattern(kMaxPayload - seed, seed));
      // The refused message is not added to expected, because a refusal queues no part of it.
      if (w.SendNetMessage(m) == 0) break;
      const Bytes wire = WireBytes(m);
      expected.insert(expected.end(), wire.begin(), wire.end());
      ++seed;
    }
    // 0 means that bytes remain in the queue, not that the connection failed.
    EXPECT_EQ(w.PumpSendQueue(), 0);
  });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(w.state, SocketState::Connected);
  EXPECT_GT(w.sendQueue.UsedSpace(), 0u);

  startReading.release();
  const auto deadline = Clock::now() + 20s;
  while (w.PumpSendQueue() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The queue has to be empty before Close, which drops what is left and would cut the stream
  // short.
  EXPECT_EQ(w.sendQueue.UsedSpace(), 0u);
  w.Close();
  peer.Join();
  EXPECT_EQ(received.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two very large vectors.
  EXPECT_TRUE(received == expected);
  SetSocketBufferSizes(0, 0);
}

// The 24-byte frame arrives in pieces of 1, 13 and 10 bytes: first less than a length field, then
// the header with 10 of 20 payload bytes, then the rest. The test releases the peer again only
// after it has seen the bytes that followed the previous release, so the binary semaphore never
// has to hold two.
TEST(SocketWrapper, ReceiveWaitsForTheWholeFrameAndConsumesNothingMeanwhile) {
  const Bytes frame = FrameBytes(6, Pattern(20, 5));
  ScriptedPeer peer;
  std::binary_semaphore next(0);
  peer.Serve([&](platform::SocketHandle c) {
    SendAll(c, Bytes(frame.begin(), frame.begin() + 1));
    Await(next);
    SendAll(c, Bytes(frame.begin() + 1, frame.begin() + 14));
    Await(next);
    SendAll(c, Bytes(frame.begin() + 14, frame.end()));
    Await(next);
    platform::CloseSocket(c);
  });

  Tarn_SocketWrapper w;
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  // Filled with a recognisable type and payload, so that a write into the message before the frame
  // is whole would show.
  NetMessage m = MessageOf(99, Pattern(3, 0));
  const Bytes untouched = WireBytes(m);
  PollQueued(w, m, 1);
  EXPECT_EQ(w.ReceiveNetMessage(m), 0);
  next.release();
  PollQueued(w, m, 14);
  EXPECT_EQ(w.receiveQueue.UsedSpace(), 14u);
  EXPECT_EQ(WireBytes(m), untouched);
  next.release();
  ASSERT_EQ(PollFrame(w, m), 1);
  EXPECT_EQ(WireBytes(m), frame);
  // A received message is left with its write cursor just behind the payload, as if the bytes had
  // been appended.
  EXPECT_EQ(m.writeCursor, m.payload + 20);
  EXPECT_EQ(w.receiveQueue.UsedSpace(), 0u);
  next.release();
  EXPECT_EQ(PollFrame(w, m), 0);
  EXPECT_EQ(w.state, SocketState::Closed);
  peer.Join();
}

TEST(SocketWrapper, TwoFramesInOneSegmentComeOutOnePerCall) {
  const Bytes first = FrameBytes(1, Pattern(30, 1));
  const Bytes second = FrameBytes(2, {});
  ScriptedPeer peer;
  std::binary_semaphore done(0);
  peer.Serve([&](platform::SocketHandle c) {
    SendAll(c, Concat({first, second}));
    Await(done);
    platform::CloseSocket(c);
  });

  Tarn_SocketWrapper w;
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  NetMessage m;
  // Readable means that at least one byte is there; the short sleep that follows lets the rest
  // arrive, so that a single receive can take both frames, 34 + 4 = 38 bytes.
  ASSERT_EQ(platform::WaitReadable(w.socket, 10000), 1);
  std::this_thread::sleep_for(20ms);  // the one segment has arrived whole
  ASSERT_EQ(w.ReceiveNetMessage(m), 1);
  EXPECT_EQ(WireBytes(m), first);
  EXPECT_EQ(w.receiveQueue.UsedSpace(), second.size());  // both came with one receive
  ASSERT_EQ(w.ReceiveNetMessage(m), 1);
  EXPECT_EQ(WireBytes(m), second);
  // The connection is still open and nothing is queued, so this 0 means "no frame yet" rather than
  // a close.
  EXPECT_EQ(w.ReceiveNetMessage(m), 0);
  done.release();
  w.Close();
  peer.Join();
}

TEST(SocketWrapper, FrameLyingAcrossTheEndOfTheQueueStorageIsReadWhole) {
  // Both positions one byte short of the end: the next frame's length field is split in two.
  Tarn_SocketWrapper w;
  // Writing and reading capacity - 1 bytes leaves the queue empty with both positions at 131071.
  // The low length byte 0x2C of the first frame then lands in the last cell and the high byte 0x01
  // in the first.
  Bytes filler(kSocketQueueCapacity - 1, 0);
  ASSERT_EQ(w.receiveQueue.Write(filler.data(), kSocketQueueCapacity - 1), 1);
  ASSERT_EQ(w.receiveQueue.Read(filler.data(), kSocketQueueCapacity - 1), kSocketQueueCapacity - 1);

  const Bytes first = FrameBytes(0x0302, Pattern(300, 8));
  const Bytes second = FrameBytes(4, Pattern(5, 2));
  ScriptedPeer peer;
  peer.Serve([&](platform::SocketHandle c) {
    SendAll(c, Concat({first, second}));
    // Holds the connection open until the wrapper closes it, so a close cannot interfere with the
    // two reads.
    ReadToEnd(c);
    platform::CloseSocket(c);
  });
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  NetMessage m;
  ASSERT_EQ(PollFrame(w, m), 1);
  EXPECT_EQ(WireBytes(m), first);
  ASSERT_EQ(PollFrame(w, m), 1);
  EXPECT_EQ(WireBytes(m), second);
  // The two frames take 304 + 9 = 313 bytes; counted from 131071 and wrapped at 131072, the read
  // position comes to 312.
  EXPECT_LT(w.receiveQueue.ReadPosition().value(), 400u);  // it did wrap
  w.Close();
  peer.Join();
}

// The three frames are 1004 + 1004 + 12 = 2020 bytes, less than one receive may take. The wrapper
// must hand them out one by one before it reads the socket again and meets the end.
TEST(SocketWrapper, FramesThatArrivedBeforeAnOrderlyCloseAreAllDelivered) {
  const Bytes a = FrameBytes(5, Pattern(1000, 1));
  const Bytes b = FrameBytes(5, Pattern(1000, 2));
  const Bytes c = FrameBytes(4, Pattern(8, 3));
  ScriptedPeer peer;
  peer.Serve([&](platform::SocketHandle s) {
    SendAll(s, Concat({a, b, c}));
    platform::CloseSocket(s);
  });

  Tarn_SocketWrapper w;
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  peer.Join();  // everything, the close included, is on its way before the first receive
  std::this_thread::sleep_for(20ms);
  NetMessage m;
  for (const Bytes* expected : {&a, &b, &c}) {
    ASSERT_EQ(PollFrame(w, m), 1);
    EXPECT_EQ(WireBytes(m), *expected);
  }
  EXPECT_EQ(PollFrame(w, m), 0);
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.socket, platform::kInvalidSocket);
  EXPECT_EQ(w.receiveQueue.UsedSpace(), 0u);
}

TEST(SocketWrapper, HalfAFrameThenACloseIsADroppedConnection) {
  const Bytes frame = FrameBytes(5, Pattern(100, 4));
  ScriptedPeer peer;
  peer.Serve([&](platform::SocketHandle s) {
    // 54 bytes are the header and half of the 100 payload bytes, so the length is known but the
    // frame can never be completed.
    SendAll(s, Bytes(frame.begin(), frame.begin() + 54));
    platform::CloseSocket(s);
  });

  Tarn_SocketWrapper w;
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  NetMessage m(77);
  const Captured c = Capture([&] { EXPECT_EQ(PollFrame(w, m), 0); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.receiveQueue.UsedSpace(), 0u);
  // The message keeps the type it was built with and its zero length: an incomplete frame does not
  // reach the caller even in part.
  EXPECT_EQ(m.type, 77);
  EXPECT_EQ(m.length, 0);
  peer.Join();
}

TEST(SocketWrapper, ResetInTheMiddleOfAFrameDeliversTheWholeOnesThenCloses) {
  const Bytes whole = FrameBytes(5, Pattern(40, 6));
  const Bytes cut = FrameBytes(5, Pattern(200, 7));
  ScriptedPeer peer;
  std::binary_semaphore halfQueued(0);
  peer.Serve([&](platform::SocketHandle s) {
    SendAll(s, Concat({whole, Bytes(cut.begin(), cut.begin() + 100)}));
    Await(halfQueued);
    platform::CloseSocketWithReset(s);
  });

  Tarn_SocketWrapper w;
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  NetMessage m;
  ASSERT_EQ(PollFrame(w, m), 1);
  EXPECT_EQ(WireBytes(m), whole);
  // The reset may discard bytes that the receiver has not read yet. Waiting until the 100 bytes of
  // the cut frame are in the wrapper's queue makes sure that the reset meets a half-received
  // frame.
  PollQueued(w, m, 100);
  halfQueued.release();
  peer.Join();
  const Captured c = Capture([&] { EXPECT_EQ(PollFrame(w, m), 0); });
  EXPECT_EQ(c.out, "");  // receive errors are silent
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.receiveQueue.UsedSpace(), 0u);
  EXPECT_EQ(WireBytes(m), whole);
}

// The refusal must rest on the length field alone. The bad frame carries 300 payload bytes while
// announcing 4093, so a wrapper that waited for the rest would hang here instead of closing.
TEST(SocketWrapper, OversizeLengthFieldEndsTheConnectionAfterTheFramesBeforeIt) {
  const Bytes good = FrameBytes(2, Pattern(12, 1));
  Bytes bad = FrameBytes(2, Pattern(300, 2));
  bad[0] = 0xFD;  // 0x0FFD = 4093 bytes announced: one more than a record holds
  bad[1] = 0x0F;
  ScriptedPeer peer;
  bool sawOrderlyClose = false;
  peer.Serve([&](platform::SocketHandle s) {
    SendAll(s, Concat({good, bad}));
    std::uint8_t chunk[64];
    // An orderly end reads as 0 and a reset as a negative count, so this shows which way the
    // wrapper ended the connection.
    sawOrderlyClose = platform::SocketReadSome(s, chunk, sizeof chunk) == 0;
    platform::CloseSocket(s);
  });

  Tarn_SocketWrapper w;
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  NetMessage m;
  ASSERT_EQ(PollFrame(w, m), 1);
  EXPECT_EQ(WireBytes(m), good);
  const Captured c = Capture([&] { EXPECT_EQ(PollFrame(w, m), 0); });
  EXPECT_EQ(c.err,
            "Tarn_SocketWrapper::ReceiveNetMessage dropped the connection: frame length 4093 is over 4092\n");
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.receiveQueue.UsedSpace(), 0u);
  EXPECT_EQ(WireBytes(m), good);
  peer.Join();
  EXPECT_TRUE(sawOrderlyClose);
}

// The frames a reader of `stream` must see: whole frames in order, up to the first one that
// announces too much or is cut off by the end.
std::vector<Bytes> ExpectedFrames(const Bytes& stream) {
  std::vector<Bytes> frames;
  std::size_t at = 0;
  // Cannot underflow: at advances only by a frame that was found to fit, so it never passes the
  // end of the stream.
  while (stream.size() - at >= 2) {
    const std::size_t length = stream[at] | (std::size_t{stream[at + 1]} << 8);
    // A length of exactly 4092 is still accepted. An oversize length ends the list for good, since
    // without a believable length there is no way to find where the next frame starts.
    if (length > kMaxPayload || stream.size() - at < length + 4) break;
    frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + length + 4));
    at += length + 4;
  }
  return frames;
}

// Compares the wrapper with the simple splitter above on streams of random bytes. The seeds are
// fixed and mt19937 is defined by the standard, so a failing seed can be replayed.
TEST(SocketWrapper, GarbageIsCutIntoFramesOrRefusedButNeverOverruns) {
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 rng(seed);
    Bytes stream;
    // Mostly small length fields so that some frames come through before the refusal.
    for (int i = 0; i < 40; ++i) {
      // About one length in eight is drawn from 0 to 65535, mostly above the limit of 4092; the
      // others are from 0 to 599.
      const std::uint32_t length = (rng() % 8 == 0) ? static_cast<std::uint32_t>(rng() % 65536)
                                                     : static_cast<std::uint32_t>(rng() % 600);
      Bytes frame = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                     static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
      // Capping at 5000 keeps the stream small without changing the outcome: lengths up to 4092
      // still get their full payload, and larger ones are refused from the header.
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(length, 5000); ++k) {
        frame.push_back(static_cast<std::uint8_t>(rng()));
      }
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const std::vector<Bytes> expected = ExpectedFrames(stream);

    ScriptedPeer peer;
    peer.Serve([&](platform::SocketHandle s) {
      SendAll(s, stream);
      platform::CloseSocket(s);
    });
    Tarn_SocketWrapper w;
    ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
    std::vector<Bytes> got;
    NetMessage m;
    Capture([&] {
      while (PollFrame(w, m) == 1) got.push_back(WireBytes(m));
    });
    peer.Join();
    EXPECT_EQ(w.state, SocketState::Closed);
    ASSERT_EQ(got.size(), expected.size()) << "seed " << seed;
    EXPECT_TRUE(got == expected) << "seed " << seed;
  }
}

// Provokes real socket errors and checks the return value, both outputs and the resulting state.
// Each case gets a new peer and wrapper, and its setUp leaves the wrapper Connected so that Send
// reaches the socket.
TEST(SocketWrapper, SendErrorsWriteTheirNamesAndCloseWhereTheyMust) {
  struct Case {
    const char* what;
    std::function<void(Tarn_SocketWrapper&, ScriptedPeer&)> setUp;
    int count;
    const char* out;
    const char* err;
    bool closes;
  };
  const auto connect = [](Tarn_SocketWrapper& w, ScriptedPeer& peer) {
    ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  };
  // A connected datagram socket with the state set by hand stands in for a connection, because a
  // size error of this kind does not arise on a TCP stream.
  const auto udp = [](Tarn_SocketWrapper& w) {
    w.socket = platform::CreateSocket(platform::kSocketDatagram, platform::kProtocolUdp);
    ASSERT_EQ(platform::SetNonBlocking(w.socket, true), 0);
    // A datagram connect only sets the default destination; nothing is sent.
    ASSERT_EQ(platform::ConnectStart(w.socket, Ip(kSilentAddress), kSilentPort), 0);
    w.state = SocketState::Connected;
  };
  const Case cases[] = {
      {"after our own shutdown",
       [&](Tarn_SocketWrapper& w, ScriptedPeer& peer) {
         connect(w, peer);
         // With the sending side shut down, the next send fails on this machine at once, without
         // an answer from the peer.
         platform::ShutdownSend(w.socket);
       },
       1, "WSAESHUTDOWN\n", "WSAESHUTDOWN\n", true},
      {"after the peer reset the connection",
       [&](Tarn_SocketWrapper& w, ScriptedPeer& peer) {
         // Connected first (the listener's queue completes the handshake), so that the reset
         // cannot overtake the connect and fail it instead.
         connect(w, peer);
         peer.Serve([](platform::SocketHandle s) { platform::CloseSocketWithReset(s); });
         ASSERT_EQ(platform::WaitReadable(w.socket, 10000), 1);  // the reset has arrived
       },
       1, "WSAECONNRESET\n", "WSAECONNRESET\n", true},
      {"a datagram too large", [&](Tarn_SocketWrapper& w, ScriptedPeer&) { udp(w); }, 70000,
       "WSAEMSGSIZE\n", "", false},
  };
  // UDP over IPv4 carries at most 65507 bytes (65535 less 20 for the IP header and 8 for the UDP
  // header), so 70000 cannot go out as one datagram. The stream cases send just its first byte.
  const Bytes payload(70000, 0x42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    Tarn_SocketWrapper w;
    c.setUp(w, peer);
    int result = 0;
    const Captured out = Capture([&] { result = w.Send(payload.data(), c.count); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(w.state, c.closes ? SocketState::Closed : SocketState::Connected);
    EXPECT_EQ(w.socket == platform::kInvalidSocket, c.closes);
    // An error that does not close leaves the socket with the wrapper, so the test closes it and
    // resets the handle and state together.
    if (!c.closes) {
      platform::CloseSocket(w.socket);
      w.socket = platform::kInvalidSocket;
      w.state = SocketState::Closed;
    }
    peer.Join();
  }
}

TEST(SocketWrapper, ASendErrorOutsideTheTableWritesNothingAndKeepsTheSocket) {
  // Nothing listens for datagrams at the silent address: a datagram draws a refusal that a later
  // send reports as WSAECONNREFUSED, a code no send table names.
  Tarn_SocketWrapper w;
  w.socket = platform::CreateSocket(platform::kSocketDatagram, platform::kProtocolUdp);
  ASSERT_EQ(platform::SetNonBlocking(w.socket, true), 0);
  ASSERT_EQ(platform::ConnectStart(w.socket, Ip(kSilentAddress), kSilentPort), 0);
  w.state = SocketState::Connected;
  const std::uint8_t byte = 1;
  int result = 1;
  int code = 0;
  const Captured out = Capture([&] {
    const auto deadline = Clock::now() + 10s;
    // The first send normally succeeds, because the refusal comes back later; the loop repeats
    // until a send reports it. The sleep before each attempt gives the refusal time to arrive.
    while (result == 1 && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      result = w.Send(&byte, 1);
    }
    // Read inside the captured body, before finishing the captures can make system calls that
    // change the last error.
    code = platform::LastSocketError();
  });
  ASSERT_EQ(result, -1);
  EXPECT_EQ(code, 10061);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(w.state, SocketState::Connected);
  ASSERT_NE(w.socket, platform::kInvalidSocket);
  platform::CloseSocket(w.socket);
  w.socket = platform::kInvalidSocket;
  w.state = SocketState::Closed;
}

// The state alone decides here: there is no socket in either case, yet the calls return 0 and not
// the -1 of a socket error.
TEST(SocketWrapper, SendAndReceiveOutsideTheConnectedStateDoNothing) {
  Tarn_SocketWrapper w;
  std::uint8_t byte = 1;
  EXPECT_EQ(w.Send(&byte, 1), 0);
  EXPECT_EQ(w.Receive(&byte, 1), 0);
  w.state = SocketState::Connecting;
  EXPECT_EQ(w.Send(&byte, 1), 0);
  EXPECT_EQ(w.Receive(&byte, 1), 0);
  w.state = SocketState::Closed;
}

// Fixes the text and the closing decision for each listed code. A would-block (10035) is silent
// because it is normal on a non-blocking socket, and codes outside the table, including 0, give
// the same silent result that keeps the socket open.
TEST(SocketWrapper, SendErrorTable) {
  struct Row {
    int code;
    const char* out;
    const char16_t* err;
    bool closes;
  };
  const Row rows[] = {
      {10004, "WSAEINTR\n", nullptr, false},
      {10013, "WSAEACCES\n", u"WSAEACCES\n", false},
      {10014, "WSAEFAULT\n", nullptr, false},
      {10022, "WSAEINVAL\n", nullptr, false},
      {10035, nullptr, nullptr, false},
      {10036, "WSAEINPROGRESS\n", nullptr, false},
      {10038, "WSAENOTSOCK\n", nullptr, false},
      {10040, "WSAEMSGSIZE\n", nullptr, false},
      {10045, "WSAEOPNOTSUPP\n", nullptr, false},
      {10050, "WSAENETDOWN\n", u"WSAENETDOWN\n", false},
      {10052, "WSAENETRESET\n", u"WSAENETRESET\n", false},
      {10053, "WSAECONNABORTED\n", nullptr, true},
      {10054, "WSAECONNRESET\n", u"WSAECONNRESET\n", true},
      {10055, "WSAENOBUFS\n", u"WSAENOBUFS\n", false},
      {10057, "WSAENOTCONN\n", u"WSAENOTCONN\n", true},
      {10058, "WSAESHUTDOWN\n", u"WSAESHUTDOWN\n", true},
      {10060, "WSAETIMEDOUT\n", nullptr, true},
      {10065, "WSAEHOSTUNREACH\n", nullptr, true},
      {10093, "WSANOTINITIALISED\n", u"WSANOTINITIALISED\n", false},
      {10039, nullptr, nullptr, false},
      {10061, nullptr, nullptr, false},
      {0, nullptr, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const SendErrorReport report = SendErrorReportFor(row.code);
    // A null pointer must not be turned into a string, so "-" takes its place on both sides; it
    // equals none of the names.
    EXPECT_EQ(std::string(report.standardOutput ? report.standardOutput : "-"), row.out ? row.out : "-");
    EXPECT_EQ(std::u16string(report.debugOutput ? report.debugOutput : u"-"), row.err ? row.err : u"-");
    EXPECT_EQ(report.closes, row.closes);
  }
}

// This table is separate from the one for sends and differs from it: 10035 has a name here and
// none there, while 10054 has one there and none here.
TEST(SocketWrapper, ReuseAddressErrorNames) {
  const std::pair<int, const char*> rows[] = {
      {10004, "WSAEINTR\n"},       {10013, "WSAEACCES\n"},        {10014, "WSAEFAULT\n"},
      {10022, "WSAEINVAL\n"},      {10035, "WSAEWOULDBLOCK\n"},   {10036, "WSAEINPROGRESS\n"},
      {10037, "WSAEALREADY\n"},    {10038, "WSAENOTSOCK\n"},      {10047, "WSAEAFNOSUPPORT\n"},
      {10048, "WSAEADDRINUSE\n"},  {10049, "WSAEADDRNOTAVAIL\n"}, {10050, "WSAENETDOWN\n"},
      {10051, "WSAENETUNREACH\n"}, {10055, "WSAENOBUFS\n"},       {10056, "WSAEISCONN\n"},
      {10060, "WSAETIMEDOUT\n"},   {10061, "WSAECONNREFUSED\n"},  {10093, "WSANOTINITIALISED\n"},
  };
  for (const auto& [code, name] : rows) {
    ASSERT_NE(ReuseAddressErrorName(code), nullptr) << code;
    EXPECT_STREQ(ReuseAddressErrorName(code), name);
  }
  EXPECT_EQ(ReuseAddressErrorName(10054), nullptr);
  EXPECT_EQ(ReuseAddressErrorName(10107), nullptr);
}

TEST(SocketWrapper, AbortEndsAConnectToAnAddressThatNeverAnswers) {
  // A listener with backlog 0 holds one connection that is never accepted; with its queue full,
  // the OS drops every further handshake, so the next connect waits for the OS's own time-out
  // (minutes).
  ScriptedPeer silent(0);
  // Takes the one place in the silent peer's queue. It must stay open until the aborted connect
  // has returned, or the place could become free.
  const platform::SocketHandle filler = platform::CreateSocket(platform::kSocketStream, platform::kProtocolTcp);
  platform::WakeSignal never;
  ASSERT_EQ(platform::ConnectInterruptible(filler, silent.address(), silent.port(), never), 0);

  Tarn_SocketWrapper w;
  std::thread aborter([&] {
    std::this_thread::sleep_for(200ms);
    w.AbortConnect();
  });
  int result = -1;
  // The clock starts after the aborting thread has been launched, so part of its 200 ms may
  // already have passed. The lower bound below is 150 ms for that reason.
  const auto start = Clock::now();
  const Captured c = Capture([&] { result = w.ConnectTo(silent.address(), silent.port()); });
  const auto elapsed = Clock::now() - start;
  // Joined before the checks, so that the thread, which uses w, has ended before either is
  // destroyed.
  aborter.join();
  EXPECT_EQ(result, 0);
  // An abort is reported as 10004, WSAEINTR, which tells it apart from a refusal or a time-out.
  EXPECT_EQ(c.err, "Tarn_SocketWrapper::ConnectTo failed to connect - error = 10004\n");
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.socket, platform::kInvalidSocket);
  // It waited for the abort, not for an answer, and not for the OS.
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 30s);
  platform::CloseSocket(filler);
}

TEST(SocketWrapper, AbortIsLatchedUntilCleared) {
  ScriptedPeer peer(8);
  Tarn_SocketWrapper w;
  w.AbortConnect();
  // Two attempts show that a failed connect does not use up the abort. The peer is listening the
  // whole time, so nothing but the latch can make them fail.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int result = -1;
    const Captured c = Capture([&] { result = w.ConnectTo(peer.address(), peer.port()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.err, "Tarn_SocketWrapper::ConnectTo failed to connect - error = 10004\n");
    EXPECT_EQ(w.state, SocketState::Closed);
  }
  w.ClearAbort();
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  EXPECT_EQ(w.state, SocketState::Connected);
  w.Close();
}

// The peer waits for the semaphore and so keeps its side open for as long as Close is draining.
// Close must still return, and the peer then has to find an orderly end with no stray bytes.
TEST(SocketWrapper, CloseAgainstAPeerThatNeverClosesGivesUpAfterTenDrains) {
  ScriptedPeer peer;
  std::binary_semaphore closed(0);
  Bytes afterShutdown;
  peer.Serve([&](platform::SocketHandle s) {
    Await(closed);
    afterShutdown = ReadToEnd(s);  // ends at the orderly end of the client's side
    platform::CloseSocket(s);
  });
  Tarn_SocketWrapper w;
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  const auto start = Clock::now();
  w.Close();
  const auto elapsed = Clock::now() - start;
  closed.release();
  peer.Join();
  // Only a lower bound is checked, since a 1 ms sleep may last longer on a busy machine.
  EXPECT_GE(elapsed, 10ms);  // ten 1 ms sleeps, the peer never answered
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.socket, platform::kInvalidSocket);
  EXPECT_TRUE(afterShutdown.empty());
}

TEST(SocketWrapper, DestroyLeavesAClosedWrapperWithoutQueues) {
  ScriptedPeer peer(8);
  Tarn_SocketWrapper w;
  ASSERT_EQ(w.ConnectTo(peer.address(), peer.port()), 1);
  w.Destroy();
  EXPECT_EQ(w.state, SocketState::Closed);
  EXPECT_EQ(w.socket, platform::kInvalidSocket);
  EXPECT_EQ(w.sendQueue.Capacity(), 0u);
  EXPECT_EQ(w.receiveQueue.Capacity(), 0u);
  // With a capacity of 0 there is no room even for the four header bytes, so the call is refused
  // like one on a full queue.
  EXPECT_EQ(w.SendNetMessage(NetMessage(1)), 0);
  NetMessage m;
  EXPECT_EQ(w.ReceiveNetMessage(m), 0);
}

// Global because HostLookup is a plain function pointer, which a lambda with captures cannot
// become. It outlives a single test and must be cleared before use.
std::vector<std::string> lookups;
std::uint32_t RecordingLookup(const char* name) {
  lookups.emplace_back(name);
  return 0x04030201;
}

TEST(ResolveHostAddress, DottedTextIsTakenAsItIsAndAnythingElseIsLookedUp) {
  // The earlier lookup is kept and put back at the end, because the replacement applies to the
  // whole process.
  const HostLookup previous = SetHostLookupForTest(&RecordingLookup);
  lookups.clear();
  EXPECT_EQ(ResolveHostAddress("10.0.0.1"), 0x0100000Au);
  EXPECT_EQ(ResolveHostAddress("127.0.5.7"), 0x0705007Fu);
  EXPECT_TRUE(lookups.empty());
  // Its dotted form equals INADDR_NONE, so it cannot be told from a failure and goes to the lookup.
  EXPECT_EQ(ResolveHostAddress("255.255.255.255"), 0x04030201u);
  EXPECT_EQ(ResolveHostAddress("updates.example"), 0x04030201u);
  EXPECT_EQ(lookups, (std::vector<std::string>{"255.255.255.255", "updates.example"}));
  SetHostLookupForTest(previous);
}

TEST(ResolveHostAddress, RealLookups) {
  // Both names are settled on this machine without a query on the network: localhost by the hosts
  // file, and a label of 64 characters is refused by the resolver before it asks anyone.
  EXPECT_EQ(ResolveHostAddress("localhost"), 0x0100007Fu);
  // A DNS label may have at most 63 characters, so 64 is the shortest length that is refused.
  const std::string tooLong = std::string(64, 'a') + ".invalid";
  EXPECT_EQ(ResolveHostAddress(tooLong.c_str()), platform::kAddressNone);
  // The real lookup fails for this text too, and the failure value has the same bits as the
  // address itself.
  EXPECT_EQ(ResolveHostAddress("255.255.255.255"), platform::kAddressNone);
}

}  // namespace
