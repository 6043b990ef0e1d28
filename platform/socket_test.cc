/*
 * Runs the socket calls against the real loopback stack, with client and server usually living on
 * the one test thread. That works because the OS completes a handshake from the listen queue, so a
 * connect returns before AcceptConnection is called. A test typically opens a Listener, connects
 * to the port the OS picked, accepts, and then checks return values together with
 * LastSocketError(). The code must be read straight after the failing call, since a later failure
 * on the same thread replaces it. Client and accepted handles are plain numbers that the tests
 * close themselves.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/sockets_for_test.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// This file's loopback address for listeners (the OS picks the ports) and one where nothing listens.
const std::uint32_t kListenAt = ParseDottedAddress("127.0.5.2");
const std::uint32_t kNobody = ParseDottedAddress("127.0.5.251");

// Owns a listening socket for the length of a scope. The handle is set in the initializer list,
// and the body then asks for the port, because binding to port 0 leaves the choice to the OS.
struct Listener {
  explicit Listener(int backlog = 8) : socket(ListenTcp(kListenAt, 0, backlog)) {
    EXPECT_NE(socket, kInvalidSocket) << LastSocketError();
    GetLocalAddress(socket, nullptr, &port);
  }
  ~Listener() { CloseSocket(socket); }
  SocketHandle socket;
  std::uint16_t port = 0;
};

// Returns a blocking client whose connection waits in the listener's queue until somebody accepts
// it. The caller must close the handle. The signal is never raised, so the connect can end only by
// success or by an error of the OS.
SocketHandle Connected(const Listener& l) {
  const SocketHandle s = CreateSocket(kSocketStream, kProtocolTcp);
  WakeSignal never;
  EXPECT_EQ(ConnectInterruptible(s, kListenAt, l.port, never), 0) << LastSocketError();
  return s;
}

TEST(Socket, ConnectToNobodyIsRefused) {
  const SocketHandle s = CreateSocket(kSocketStream, kProtocolTcp);
  WakeSignal never;
  EXPECT_EQ(ConnectInterruptible(s, kNobody, 9, never), -1);
  EXPECT_EQ(LastSocketError(), kErrorConnectionRefused);
  EXPECT_EQ(IsNonBlocking(s), 0);  // blocking again, as it came
  CloseSocket(s);
}

// Follows one connection from handshake to orderly close. What accept reports as the peer must
// equal the client's own local address, and the client's peer must be the listener.
TEST(Socket, ConnectedPairCarriesBytesBothWaysAndEndsInOrder) {
  Listener l;
  const SocketHandle client = Connected(l);
  EXPECT_EQ(IsNonBlocking(client), 0);
  std::uint32_t peerAddress = 0;
  std::uint16_t peerPort = 0;
  const SocketHandle server = AcceptConnection(l.socket, &peerAddress, &peerPort);
  ASSERT_NE(server, kInvalidSocket);
  EXPECT_EQ(IsNonBlocking(server), 0);
  std::uint32_t clientAddress = 0;
  std::uint16_t clientPort = 0;
  ASSERT_EQ(GetLocalAddress(client, &clientAddress, &clientPort), 0);
  EXPECT_EQ(peerAddress, clientAddress);
  EXPECT_EQ(peerPort, clientPort);
  std::uint32_t serverAddress = 0;
  std::uint16_t serverPort = 0;
  ASSERT_EQ(GetPeerAddress(client, &serverAddress, &serverPort), 0);
  EXPECT_EQ(serverAddress, kListenAt);
  EXPECT_EQ(serverPort, l.port);

  EXPECT_EQ(SocketSendSome(client, "ping", 4), 4);
  char buffer[8] = {};
  EXPECT_EQ(SocketReadSome(server, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  // The four bytes have been read, so the queue is empty. In blocking mode the next read would
  // hang the test instead of failing.
  ASSERT_EQ(SetNonBlocking(server, true), 0);
  EXPECT_EQ(SocketReadSome(server, buffer, sizeof buffer), -1);
  EXPECT_EQ(LastSocketError(), kErrorWouldBlock);
  EXPECT_EQ(WaitReadable(server, 0), 0);

  ASSERT_EQ(ShutdownSend(client), 0);
  // An orderly close counts as readable, although the read that follows returns 0 bytes. The wait
  // also gives the close time to arrive, as the server is still non-blocking.
  EXPECT_EQ(WaitReadable(server, 10000), 1);
  EXPECT_EQ(SocketReadSome(server, buffer, sizeof buffer), 0);
  EXPECT_EQ(SocketSendSome(client, "x", 1), -1);
  EXPECT_EQ(LastSocketError(), kErrorShutdown);
  CloseSocket(server);
  CloseSocket(client);
}

TEST(Socket, WaitWritableTellsWhenTheSendBufferIsFull) {
  Listener l;
  const SocketHandle client = Connected(l);
  const SocketHandle server = AcceptConnection(l.socket, nullptr, nullptr);
  EXPECT_EQ(WaitWritable(client, 0), 1);
  ASSERT_EQ(SetNonBlocking(client, true), 0);
  const std::string block(65536, 'x');
  // The server never reads, so its receive buffer and then the client's send buffer fill up. A
  // partial send counts as progress; the loop ends at the first failure, whose code is checked
  // next.
  while (SocketSendSome(client, block.data(), static_cast<int>(block.size())) > 0) {
  }
  EXPECT_EQ(LastSocketError(), kErrorWouldBlock);
  EXPECT_EQ(WaitWritable(client, 0), 0);
  CloseSocket(server);
  CloseSocket(client);
}

TEST(Socket, SendingToAResetPeerFailsWithoutASignal) {
  Listener l;
  const SocketHandle client = Connected(l);
  const SocketHandle server = AcceptConnection(l.socket, nullptr, nullptr);
  CloseSocketWithReset(server);
  // Waits for the reset to arrive. Without this the send could still be taken into the local
  // buffer and succeed.
  ASSERT_EQ(WaitReadable(client, 10000), 1);
  // Were SIGPIPE raised, the test program would end here.
  EXPECT_EQ(SocketSendSome(client, "x", 1), -1);
  EXPECT_EQ(LastSocketError(), kErrorConnectionReset);
  EXPECT_EQ(SocketSendSome(client, "x", 1), -1);
  EXPECT_TRUE(LastSocketError() == kErrorShutdown || LastSocketError() == kErrorConnectionReset)
      << LastSocketError();
  CloseSocket(client);
}

// The first listener stays open for the whole test, so its OS-chosen port is certain to be taken
// when the second bind is tried.
TEST(Socket, ListeningTwiceOnOneAddressAndPortIsRefused) {
  Listener first;
  EXPECT_EQ(ListenTcp(kListenAt, first.port, 8), kInvalidSocket);
  EXPECT_EQ(LastSocketError(), kErrorAddressInUse);
}

TEST(Socket, NonBlockingAcceptOnAnEmptyQueueWouldBlock) {
  Listener l;
  ASSERT_EQ(SetNonBlocking(l.socket, true), 0);
  EXPECT_EQ(IsNonBlocking(l.socket), 1);
  EXPECT_EQ(AcceptConnection(l.socket, nullptr, nullptr), kInvalidSocket);
  EXPECT_EQ(LastSocketError(), kErrorWouldBlock);
}

// Covers the three answers a poll can settle on: connected, refused, and never started.
TEST(Socket, StartedConnectIsToldByConnectCompleted) {
  Listener l;
  const SocketHandle s = CreateSocket(kSocketStream, kProtocolTcp);
  ASSERT_EQ(SetNonBlocking(s, true), 0);
  // A loopback connect may finish at once or still be under way, so both outcomes are accepted.
  if (ConnectStart(s, kListenAt, l.port) != 0) {
    EXPECT_EQ(LastSocketError(), kErrorWouldBlock);
  }
  int state = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The assignment inside the condition keeps the last state. Polling stops on success (1) or
  // failure (-1), and the deadline keeps a stuck connect from hanging the run.
  while ((state = ConnectCompleted(s)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(state, 1);
  CloseSocket(s);

  const SocketHandle refused = CreateSocket(kSocketStream, kProtocolTcp);
  ASSERT_EQ(SetNonBlocking(refused, true), 0);
  if (ConnectStart(refused, kNobody, 9) != 0) {
    EXPECT_TRUE(LastSocketError() == kErrorWouldBlock || LastSocketError() == kErrorConnectionRefused);
  }
  // Gives the refusal time to come back, because the state is asked for just once and would be 0
  // while the connect is under way.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ConnectCompleted(refused), -1);
  EXPECT_EQ(LastSocketError(), kErrorConnectionRefused);
  CloseSocket(refused);

  // A socket that never started a connect is not connected, although it polls as writable.
  const SocketHandle idle = CreateSocket(kSocketStream, kProtocolTcp);
  EXPECT_EQ(ConnectCompleted(idle), -1);
  EXPECT_EQ(LastSocketError(), kErrorNotConnected);
  CloseSocket(idle);
}

TEST(Socket, WakeSignalIsLatchedAndAbortsAWaitingConnect) {
  // Backlog 0 with its one slot taken: the next handshake goes unanswered.
  Listener full(0);
  // This connection is never accepted and must stay open until the aborted connect is over, or the
  // queue would have room again.
  const SocketHandle filler = Connected(full);

  WakeSignal abort;
  EXPECT_FALSE(abort.IsRaised());
  const SocketHandle s = CreateSocket(kSocketStream, kProtocolTcp);
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    abort.Raise();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectInterruptible(s, kListenAt, full.port, abort), -1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  raiser.join();
  EXPECT_EQ(LastSocketError(), kErrorInterrupted);
  // The raise comes 100 ms after the thread starts, but the clock is read after the thread was
  // created, so slightly less may be measured. The lower bound of 50 ms allows for that and still
  // proves that the connect was waiting rather than failing at once.
  EXPECT_GE(elapsed, 50ms);
  EXPECT_EQ(IsNonBlocking(s), 0);
  CloseSocket(s);

  EXPECT_TRUE(abort.IsRaised());
  Listener open;
  const SocketHandle again = CreateSocket(kSocketStream, kProtocolTcp);
  // This listener has room in its queue, so the failure can come only from the signal still being
  // raised.
  EXPECT_EQ(ConnectInterruptible(again, kListenAt, open.port, abort), -1);
  EXPECT_EQ(LastSocketError(), kErrorInterrupted);
  abort.Clear();
  EXPECT_FALSE(abort.IsRaised());
  EXPECT_EQ(ConnectInterruptible(again, kListenAt, open.port, abort), 0);
  CloseSocket(again);
  CloseSocket(filler);
}

TEST(Socket, BufferSizesAreSetAndReadBack) {
  Listener l;
  const SocketHandle s = Connected(l);
  ASSERT_EQ(SetSendBufferSize(s, 30000), 0);
  ASSERT_EQ(SetReceiveBufferSize(s, 70000), 0);
  EXPECT_GE(GetSendBufferSize(s), 30000);
  EXPECT_GE(GetReceiveBufferSize(s), 70000);
  CloseSocket(s);
  // The closed handle is used on purpose: its number no longer names an open socket.
  EXPECT_EQ(GetSendBufferSize(s), -1);
  EXPECT_EQ(LastSocketError(), kErrorNotSocket);
}

TEST(Socket, UnknownSocketTypeIsRefused) {
  EXPECT_EQ(CreateSocket(99, kProtocolTcp), kInvalidSocket);
  // 10044 is WSAESOCKTNOSUPPORT, for which the header has no named constant.
  EXPECT_EQ(LastSocketError(), 10044);
}

TEST(Socket, DottedAddressesFollowTheClassicRules) {
  const std::pair<const char*, std::uint32_t> rows[] = {
      {"10.0.0.1", 0x0100000Au},   {"127.0.5.2", 0x0205007Fu}, {"10.1", 0x0100000Au},
      {"0x7f.1", 0x0100007Fu},     {"255.255.255.255", kAddressNone},
      {"1.2.3.4.5", kAddressNone}, {"host.example", kAddressNone}, {"256.1.1.1", kAddressNone},
  };
  for (const auto& [text, address] : rows) EXPECT_EQ(ParseDottedAddress(text), address) << text;
  EXPECT_EQ(ParseDottedAddress(nullptr), kAddressNone);
}

TEST(Socket, NameLookup) {
  // Neither needs the network: localhost comes from the hosts file, and the resolver refuses a
  // label longer than 63 characters before it would send a query.
  EXPECT_EQ(LookupHostAddress("localhost"), 0x0100007Fu);
  EXPECT_EQ(LookupHostAddress((std::string(64, 'x') + ".invalid").c_str()), kAddressNone);
  EXPECT_EQ(LookupHostAddress(""), kAddressNone);
  EXPECT_EQ(LookupHostAddress(nullptr), kAddressNone);
}

}  // namespace
}  // namespace platform
