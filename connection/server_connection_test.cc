/*
 * Runs real connections over loopback sockets against scripted peers and checks what a caller can
 * observe: status, ping time, CRC answer, server choice and listener calls. A peer's script runs
 * on threads of its own beside the client's worker thread, so tests wait by polling a condition,
 * or hold the worker at a gate when a state would pass too quickly to be seen. Peers, gates and
 * hook contexts are declared before the connection that uses them, so that they outlive its
 * worker. The numbers given to the peer helpers select the loopback address, and each test has its
 * own.
 */
#include "connection/server_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "connection/test_peer.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/sockets_for_test.h"
#include "support/stopwatch.h"

namespace {

using testpeer::Frame;
using testpeer::PeerSocket;
using testpeer::TestPeer;
using testpeer::WaitUntil;

// Initialised at namespace scope, so the stopwatch is set up before the first test runs;
// PingRoundTrip checks the result.
const int kClockReady = Stopwatch::Initialise();

// The integer division drops the fraction, so 99.9 ms counts as 99; the time limits in the tests
// below are compared with such rounded-down values.
std::int64_t MillisecondsSince(std::int64_t startNs) {
  return (platform::MonotonicNanoseconds() - startNs) / 1000000;
}

// Answers every ping on each connection, after an optional delay.
void AnswerPings(PeerSocket& socket, int delayMs) {
  Frame frame;
  // One connection may carry several pings; the script ends at the first read that fails.
  while (socket.ReadFrame(frame, 2000)) {
    if (frame.type != kMsgPing) continue;
    // The delay lies between reading the ping and answering it, so it becomes part of the time the
    // client measures.
    if (delayMs > 0) platform::SleepMilliseconds(delayMs);
    socket.SendFrame(kMsgPing, nullptr, 0);
  }
}

// Hand-made gate between a test and a hook on the worker thread.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // Counts arrivals in total and never goes down, so a test can also wait for a visit that has
  // already happened.
  int reached = 0;
  bool open = false;

  // Blocks the calling thread until Open. Each opening lets one visit through, because the visitor
  // clears the flag again under the lock; an Open that comes before the visit is kept and lets
  // that visit pass at once.
  void Reach() {
    std::unique_lock<std::mutex> lock(mutex);
    ++reached;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    open = false;
  }
  bool WaitReached(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The limit of ten seconds turns a hook that is never reached into a failed assertion instead
    // of a test that hangs.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return reached >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(ServerConnection, PingRoundTrip) {
  ASSERT_EQ(kClockReady, 1);
  TestPeer peer(10);
  ASSERT_TRUE(peer.Listening());
  std::vector<Frame> seen;
  std::mutex seenLock;
  // The script runs on a peer thread, hence the lock around the frame list; the test itself reads
  // the list only after stopping the peer.
  peer.Start([&](PeerSocket& socket, int) {
    Frame frame;
    if (!socket.ReadFrame(frame)) return;
    {
      std::lock_guard<std::mutex> lock(seenLock);
      seen.push_back(frame);
    }
    // This pause is the source of the lower bound of 0.02 seconds expected below.
    platform::SleepMilliseconds(20);
    // The answer carries seven bytes that a ping does not need: the handler must accept it by its
    // type alone.
    socket.SendFrame(kMsgPing, "ignored", 7);
    socket.WaitClosed();
  });
  ServerConnection connection(peer.Address(), peer.Port());
  EXPECT_EQ(connection.GetPingSeconds(), 1.0e30f);
  connection.RequestPing();
  ASSERT_TRUE(WaitUntil([&] { return connection.GetStatus() != Pending; }));
  EXPECT_EQ(connection.GetStatus(), Done);
  EXPECT_GE(connection.GetPingSeconds(), 0.02f);
  EXPECT_LT(connection.GetPingSeconds(), 5.0f);
  ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 1; }));
  peer.Stop();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, kMsgPing);
  EXPECT_TRUE(seen[0].payload.empty());
}

TEST(ServerConnection, UnansweredPingKeepsItsMark) {
  TestPeer peer(11);
  // The peer keeps the connection open without a word, so the client sees neither an answer nor a
  // drop and its handler goes on waiting.
  peer.Start([&](PeerSocket& socket, int) { socket.WaitClosed(2000); });
  ServerConnection connection(peer.Address(), peer.Port());
  connection.RequestPing();
  platform::SleepMilliseconds(30);
  EXPECT_EQ(connection.GetStatus(), Pending);
  EXPECT_EQ(connection.GetPingSeconds(), 1.0e30f);
}

TEST(ServerConnection, CrcQueryCarriesTheNameAndSkipsOtherTypes) {
  TestPeer peer(12);
  // Written by the peer's thread without a lock, so it may be read only after peer.Stop().
  Frame request;
  peer.Start([&](PeerSocket& socket, int) {
    if (!socket.ReadFrame(request)) return;
    // Messages of other types before the answer are dropped by the client.
    socket.SendWords(77, 0xDEAD, 0xBEEF);
    socket.SendWords(kMsgDownloadResponse, 1, 2);
    const std::uint32_t crc = 0xC0FFEE11;
    socket.SendFrame(kMsgCrc, &crc, 4);
    socket.WaitClosed();
  });
  ServerConnection connection(peer.Address(), peer.Port());
  const char16_t name[] = u"Brindle\\Brindle.dll";  // 19 units
  connection.RequestCrc(name);
  EXPECT_EQ(connection.GetCrcAnswer(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return connection.GetStatus() != Pending; }));
  EXPECT_EQ(connection.GetStatus(), Done);
  EXPECT_EQ(connection.GetCrcAnswer(), 0xC0FFEE11u);
  ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 1; }));
  peer.Stop();
  EXPECT_EQ(request.type, kMsgCrc);
  // The name travels as UTF-16 with its terminator: 19 units and the zero make 20, at 2 bytes each
  // 40.
  ASSERT_EQ(request.payload.size(), 40u);
  EXPECT_EQ(std::memcmp(request.payload.data(), name, 40), 0);
}

TEST(ServerConnection, DropWhileWaitingForCrcReconnectsAndSendsAgain) {
  TestPeer peer(13);
  std::vector<Frame> requests(3);
  peer.Start([&](PeerSocket& socket, int index) {
    // The index is tested first, as a fourth connection would otherwise read into a frame beyond
    // the end of the vector.
    if (index >= 3 || !socket.ReadFrame(requests[index])) return;
    // The drop comes after the request was read, so the client loses the link while it waits for
    // the answer, not while it connects. That must lead to a new connection carrying the same
    // message.
    if (index < 2) return;  // drop the connection without an answer, twice
    const std::uint32_t crc = 42;
    socket.SendFrame(kMsgCrc, &crc, 4);
    socket.WaitClosed();
  });
  ServerConnection connection(peer.Address(), peer.Port());
  connection.RequestCrc(u"a.bin");
  // The wait ends at the first status other than Pending, so a Failed left standing between the
  // reconnections would be caught here.
  ASSERT_TRUE(WaitUntil([&] { return connection.GetStatus() != Pending; }));
  EXPECT_EQ(connection.GetStatus(), Done);
  EXPECT_EQ(connection.GetCrcAnswer(), 42u);
  ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 3; }));
  peer.Stop();
  for (const Frame& frame : requests) {
    EXPECT_EQ(frame.type, kMsgCrc);
    EXPECT_EQ(frame.payload, requests[0].payload);
  }
  // Five units of name and the terminator, 6 times 2 bytes.
  EXPECT_EQ(requests[0].payload.size(), 12u);
}

TEST(ServerConnection, TenFailedAttemptsEndTheWorker) {
  const std::uint16_t port = testpeer::RefusingPort(14);
  ServerConnection connection(testpeer::LoopbackAddress(14), port);
  // The thread starts on its own time. Without this wait the later one for 0 could be met before
  // the worker had even begun.
  ASSERT_TRUE(WaitUntil([&] { return connection.IsWorkerRunning() == 1; }));
  connection.RequestPing();
  ASSERT_TRUE(WaitUntil([&] { return connection.IsWorkerRunning() == 0; }));
  EXPECT_EQ(connection.GetStatus(), Failed);
  // Nothing serves a later request.
  connection.RequestPing();
  platform::SleepMilliseconds(20);
  // Posting sets the status back from Failed to Pending, and with the worker gone nothing changes
  // it again. A caller who waits for an end must therefore look at IsWorkerRunning too.
  EXPECT_EQ(connection.GetStatus(), Pending);
}

TEST(ServerConnection, ASuccessResetsTheFailureCount) {
  // Declared before the connection and so destroyed after it, since the hook uses it on the worker
  // thread through a bare pointer.
  struct Context {
    std::uint32_t address;
    std::uint16_t port;
    int phase = 1;
    std::unique_ptr<TestPeer> peer;
    Gate gate;
    std::vector<int> counts;
  } context;
  context.address = testpeer::LoopbackAddress(15);
  context.port = testpeer::RefusingPort(15);

  // Phase 1: nine refusals, then a listener for the tenth attempt. Phase 2: nine refusals, then
  // the test looks before letting the tenth attempt fail.
  auto hook = [](void* raw, int failures) {
    auto& c = *static_cast<Context*>(raw);
    c.counts.push_back(failures);
    // The hook is told of the failures so far, so 9 means that the tenth attempt, the last one
    // allowed, is about to start.
    if (failures != 9) return;
    if (c.phase == 1) {
      // The peer starts listening on the port that has refused so far, before the hook returns, so
      // the very attempt that follows finds it.
      c.peer = std::make_unique<TestPeer>(15, c.port);
      c.peer->Start([](PeerSocket& socket, int) { AnswerPings(socket, 0); });
    } else {
      // Holds the worker between the ninth failure and the tenth attempt, where the test can look
      // at a state that would otherwise last only a moment.
      c.gate.Reach();
    }
  };
  ServerConnection connection(context.address, context.port);
  connection.SetConnectAttemptHookForTest(hook, &context);
  connection.RequestPing();
  // Waits for Done itself: the status already reads Failed after failed attempts while the worker
  // is still trying, as phase 2 shows.
  ASSERT_TRUE(WaitUntil([&] { return connection.GetStatus() == Done; }));
  ASSERT_TRUE(context.peer && context.peer->Listening());
  platform::SleepMilliseconds(20);  // the worker closes and returns to its idle wait
  context.peer->Stop();
  // A plain int shared with the hook; it is changed while the worker is idle and before the
  // request that makes the hook run again.
  context.phase = 2;
  connection.RequestPing();
  ASSERT_TRUE(context.gate.WaitReached(1));
  EXPECT_EQ(connection.IsWorkerRunning(), 1);
  EXPECT_EQ(connection.GetStatus(), Failed);
  context.gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return connection.IsWorkerRunning() == 0; }));
  // Ten attempts in each phase. The tenth of the first one succeeds and sets the count back, so
  // the second starts again at 0; without the reset the worker would end at its first refusal. The
  // list is read only once the worker has ended.
  const std::vector<int> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(context.counts, expected);
}

TEST(ServerConnection, CancelWhileWaitingEndsFailed) {
  TestPeer peer(16);
  peer.Start([&](PeerSocket& socket, int) {
    Frame frame;
    socket.ReadFrame(frame);
    socket.WaitClosed();
  });
  ServerConnection connection(peer.Address(), peer.Port());
  connection.RequestCrc(u"x");
  ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 1; }));
  // Gives the worker time to send the query and enter its handler, so that Cancel meets a waiting
  // handler and not a connection attempt.
  platform::SleepMilliseconds(10);
  EXPECT_EQ(connection.GetStatus(), Pending);
  connection.Cancel();
  ASSERT_TRUE(WaitUntil([&] {
    const std::uint32_t s = connection.GetStatus();
    // Only Failed ends the wait; a status that stayed Cancelled would not do.
    return s == Failed;
  }));
  EXPECT_EQ(connection.GetCrcAnswer(), 0u);
}

TEST(ServerConnection, CancelWhileConnectingSendsWithoutHandlerAndANewRequestIsServed) {
  TestPeer peer(17);
  std::vector<std::uint16_t> types;
  std::mutex typesLock;
  peer.Start([&](PeerSocket& socket, int) {
    Frame frame;
    if (!socket.ReadFrame(frame)) return;
    {
      std::lock_guard<std::mutex> lock(typesLock);
      types.push_back(frame.type);
    }
    if (frame.type == kMsgCrc) {
      const std::uint32_t crc = 7;
      socket.SendFrame(kMsgCrc, &crc, 4);
    } else {
      socket.SendFrame(kMsgPing, nullptr, 0);
    }
    socket.WaitClosed();
  });
  Gate gate;
  auto hook = [](void* raw, int) {
    auto& g = *static_cast<Gate*>(raw);
    // Only the first attempt is held, the one for the ping; the attempt for the CRC query passes.
    // The count is read without the lock because the worker, which runs this hook, is also the
    // only thread that changes it.
    if (g.reached == 0) g.Reach();
  };
  ServerConnection connection(peer.Address(), peer.Port());
  connection.SetConnectAttemptHookForTest(hook, &gate);
  connection.RequestPing();
  ASSERT_TRUE(gate.WaitReached(1));
  // The worker holds the ping and is about to connect: withdraw it and post another request.
  connection.Cancel();
  EXPECT_EQ(connection.GetStatus(), Pending);
  // The gate opens before the next request is posted, because a post that follows a Cancel may
  // have to wait for the worker, which is still held here.
  gate.Open();
  connection.RequestCrc(u"after-cancel");
  ASSERT_TRUE(WaitUntil([&] { return connection.GetStatus() != Pending; }));
  EXPECT_EQ(connection.GetStatus(), Done);
  EXPECT_EQ(connection.GetCrcAnswer(), 7u);
  EXPECT_EQ(connection.GetPingSeconds(), 1.0e30f);  // the ping's handler never ran
  ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 2; }));
  peer.Stop();
  // The withdrawn ping was still sent, as the worker had already taken its message; only its
  // handler was skipped. The query then went out on a second connection.
  const std::vector<std::uint16_t> expected = {kMsgPing, kMsgCrc};
  EXPECT_EQ(types, expected);
}

TEST(ServerConnection, UnresolvableHostFailsEveryAttempt) {
  // The replacement fails every name, so the test needs no name service. The inner block destroys
  // the connection before the earlier lookup is put back.
  const HostLookup previous = SetHostLookupForTest([](const char*) { return platform::kAddressNone; });
  {
    ServerConnection connection("no-such-host.invalid", 60003);
    EXPECT_EQ(connection.GetServerAddress(), 0xFFFFFFFFu);
    EXPECT_EQ(connection.GetServerPort(), 60003);
    ASSERT_TRUE(WaitUntil([&] { return connection.IsWorkerRunning() == 1; }));
    connection.RequestPing();
    ASSERT_TRUE(WaitUntil([&] { return connection.IsWorkerRunning() == 0; }));
    EXPECT_EQ(connection.GetStatus(), Failed);
  }
  SetHostLookupForTest(previous);
}

TEST(ServerConnection, DestroyingAnIdleConnectionIsQuick) {
  const std::uint16_t port = testpeer::RefusingPort(18);
  auto connection = std::make_unique<ServerConnection>(testpeer::LoopbackAddress(18), port);
  platform::SleepMilliseconds(5);
  const std::int64_t start = platform::MonotonicNanoseconds();
  connection.reset();
  // Less than the roughly 100 ms that destruction grants a busy worker: an idle one must notice
  // the stop by itself.
  EXPECT_LT(MillisecondsSince(start), 100);
}

TEST(ServerConnection, DestroyingWhileAHandlerWaitsOnASilentServer) {
  TestPeer peer(19);
  peer.Start([&](PeerSocket& socket, int) {
    Frame frame;
    socket.ReadFrame(frame);
    socket.WaitClosed(10000);
  });
  auto connection = std::make_unique<ServerConnection>(peer.Address(), peer.Port());
  connection->RequestCrc(u"silence");
  ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 1; }));
  platform::SleepMilliseconds(10);
  const std::int64_t start = platform::MonotonicNanoseconds();
  connection.reset();
  const std::int64_t elapsed = MillisecondsSince(start);
  // The worker is first given about 100 ms to end by itself and only then told to give up, so a
  // shorter time would mean that the handler had not been waiting. The 5 ms allow for rounding.
  EXPECT_GE(elapsed, 95);
  // Far below the 10000 ms for which the peer stays silent, so it was not the peer's closing that
  // freed the handler.
  EXPECT_LT(elapsed, 1000);
}

TEST(ServerConnection, DestroyingWhileTheWorkerIsStuckConnecting) {
  // A listener whose accept queue is full and never served leaves further connects hanging.
  const std::uint32_t address = testpeer::LoopbackAddress(20);
  // Port 0 lets the system choose a free port, which is read back below.
  const platform::SocketHandle listener = platform::ListenTcp(address, 0, 0);
  ASSERT_NE(listener, platform::kInvalidSocket);
  std::uint32_t ignored = 0;
  std::uint16_t port = 0;
  platform::GetLocalAddress(listener, &ignored, &port);
  std::vector<platform::SocketHandle> fillers;
  for (int i = 0; i < 4; ++i) {
    const platform::SocketHandle s = platform::CreateSocket(platform::kSocketStream, platform::kProtocolTcp);
    // Non-blocking, so that the connects that find the queue full hang without holding up the test
    // itself.
    platform::SetNonBlocking(s, true);
    platform::ConnectStart(s, address, port);
    fillers.push_back(s);
  }
  platform::SleepMilliseconds(50);

  auto connection = std::make_unique<ServerConnection>(address, port);
  connection->RequestPing();
  platform::SleepMilliseconds(200);
  EXPECT_EQ(connection->GetStatus(), Pending);  // still connecting
  const std::int64_t start = platform::MonotonicNanoseconds();
  connection.reset();
  const std::int64_t elapsed = MillisecondsSince(start);
  EXPECT_LT(elapsed, 1000);
  // Closed only after the destruction was timed, because these sockets keep the queue full.
  for (platform::SocketHandle s : fillers) platform::CloseSocket(s);
  platform::CloseSocket(listener);
}

TEST(ServerSelection, LatencyArithmetic) {
  struct Case {
    float seconds;
    bool accepted;
    std::uint32_t latency;
  };
  // Fractions of a millisecond are dropped, not rounded: 0.0509 s is 50.9 ms and gives 50. The
  // limit is exclusive, so 9.9999 passes with 9999 and 10.0 fails, as does the 1.0e30 of an
  // unanswered ping.
  const Case cases[] = {
      {0.0504f, true, 50},  {0.0509f, true, 50},  {0.0501f, true, 50},
      {9.9999f, true, 9999}, {10.0f, false, 0},    {1.0e30f, false, 0},
      {0.0f, true, 0},      {0.9999999f, true, 999},
      {std::numeric_limits<float>::quiet_NaN(), false, 0},
      {std::numeric_limits<float>::infinity(), false, 0},
  };
  for (const Case& c : cases) {
    // None of the expected latencies, so an accepted case that stores nothing is noticed. The
    // value after a rejection is left unchecked.
    std::uint32_t latency = 12345;
    EXPECT_EQ(PingLatencyMs(c.seconds, latency), c.accepted) << c.seconds;
    if (c.accepted) {
      EXPECT_EQ(latency, c.latency) << c.seconds;
    }
  }
}

TEST(ServerSelection, BestServerIsTheFastestAndTheEarliestOfEquals) {
  auto entry = [](std::uint32_t state, std::uint32_t latency) {
    ServerEntry e;
    e.probeState = state;
    e.latencyMs = latency;
    return e;
  };
  EXPECT_EQ(BestServerIndex({}), -1);
  // Only state 1 takes part: the rejected entry loses in spite of its latency of 0, and so does
  // the one not judged yet.
  EXPECT_EQ(BestServerIndex({entry(2, 0), entry(0, 5)}), -1);
  EXPECT_EQ(BestServerIndex({entry(1, 50), entry(1, 50), entry(1, 50)}), 0);
  // Entry 1 is rejected, so its latency of 1 does not count; entries 2 and 3 tie at 50, ahead of
  // the 51, and the earlier one wins.
  EXPECT_EQ(BestServerIndex({entry(1, 51), entry(2, 1), entry(1, 50), entry(1, 50)}), 2);
  // An entry must lie below the initial latency to be chosen. No accepted ping comes near it,
  // since those stay under 10000 ms.
  EXPECT_EQ(BestServerIndex({entry(1, 0x7FFFFFFF)}), -1);
}

TEST(ServerSelection, PicksTheFastestOfThreeAndRejectsARefusingOne) {
  TestPeer slow(21), fast(22), medium(23);
  slow.Start([](PeerSocket& socket, int) { AnswerPings(socket, 150); });
  fast.Start([](PeerSocket& socket, int) { AnswerPings(socket, 10); });
  medium.Start([](PeerSocket& socket, int) { AnswerPings(socket, 80); });
  const std::uint16_t refusing = testpeer::RefusingPort(24);

  // The server given at construction is entry 0 of the list, which makes four with the three
  // added. The fastest is added last, so taking the first that passes would fail the test.
  ServerConnection connection(slow.Address(), slow.Port());
  connection.AddServer(testpeer::LoopbackAddress(24), refusing);
  connection.AddServer(medium.Address(), medium.Port());
  connection.AddServer(fast.Address(), fast.Port());
  connection.SelectServer();
  EXPECT_EQ(connection.GetServerAddress(), fast.Address());
  EXPECT_EQ(connection.GetServerPort(), fast.Port());
  const std::vector<ServerEntry>& servers = connection.GetServers();
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[0].probeState, 1u);
  EXPECT_EQ(servers[1].probeState, 2u);
  // A rejected entry keeps its initial latency.
  EXPECT_EQ(servers[1].latencyMs, 0x7FFFFFFFu);
  EXPECT_EQ(servers[2].probeState, 1u);
  EXPECT_EQ(servers[3].probeState, 1u);
  // The lower bounds are the peers' own delays. The gaps of 70 ms between them leave room for
  // scheduling noise, so the order stays reliable.
  EXPECT_GE(servers[0].latencyMs, 150u);
  EXPECT_GE(servers[2].latencyMs, 80u);
  EXPECT_GE(servers[3].latencyMs, 10u);
  EXPECT_LT(servers[3].latencyMs, servers[2].latencyMs);
  EXPECT_LT(servers[2].latencyMs, servers[0].latencyMs);
}

TEST(ServerSelection, AllFailingKeepsTheConstructionServer) {
  const std::uint16_t first = testpeer::RefusingPort(25);
  const std::uint16_t second = testpeer::RefusingPort(26);
  TestPeer silent(27);
  // Accepts and stays silent for longer than the selection waits, so this probe ends by the time
  // limit and not by a dropped link.
  silent.Start([](PeerSocket& socket, int) { socket.WaitClosed(8000); });
  ServerConnection connection(testpeer::LoopbackAddress(25), first);
  connection.AddServer(testpeer::LoopbackAddress(26), second);
  connection.AddServer(silent.Address(), silent.Port());
  const std::int64_t start = platform::MonotonicNanoseconds();
  connection.SelectServer();
  const std::int64_t elapsed = MillisecondsSince(start);
  EXPECT_EQ(connection.GetServerAddress(), testpeer::LoopbackAddress(25));
  EXPECT_EQ(connection.GetServerPort(), first);
  // The two refusing servers and the silent one are all judged, none is left at 0; with no entry
  // to choose, the current server stays as it was.
  for (const ServerEntry& entry : connection.GetServers()) EXPECT_EQ(entry.probeState, 2u);
  // The silent probe holds the wait for its 3000 ms and is then given up.
  EXPECT_GE(elapsed, 2900);
  EXPECT_LT(elapsed, 5000);
}

TEST(ServerSelection, OneServerIsTakenWithoutAPing) {
  TestPeer peer(28);
  peer.Start([](PeerSocket& socket, int) { AnswerPings(socket, 0); });
  ServerConnection connection(peer.Address(), peer.Port());
  connection.SelectServer();
  // Leaves time for an unwanted probe to show up in the peer's count.
  platform::SleepMilliseconds(20);
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_EQ(connection.GetServerAddress(), peer.Address());
  // The entry stays unjudged, so state 0 here does not mean that the server failed.
  EXPECT_EQ(connection.GetServers()[0].probeState, 0u);
}

// Remembers what it could read at each call; with holdAtEnd it holds the first thread that tells it
// of an ended request at the gate.
class Recorder final : public ConnectionListener {
 public:
  struct Seen {
    std::uint32_t status;
    std::uint32_t crc;
    std::thread::id thread;
  };

  explicit Recorder(const ServerConnection& connection) : connection_(connection) {}

  // Runs on whichever thread tells of the change: the one calling SetListener for the first call,
  // the worker for the end of a request.
  void OnConnectionChanged() override {
    // The members are read in this order, status first. The worker stores the answer before the
    // status, so a snapshot that shows Done also holds the matching CRC.
    const Seen seen{connection_.GetStatus(), connection_.GetCrcAnswer(), std::this_thread::get_id()};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(seen);
    }
    // Stands outside the block above so that Calls can still take the mutex while a thread is held
    // at the gate. The exchange lets just one thread in, and later ends pass freely.
    if (holdAtEnd && seen.status != Pending && !held.exchange(true)) gate.Reach();
  }

  // Returns a copy, as the worker may append to the list while the test looks through it.
  std::vector<Seen> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // A plain bool that the telling thread reads, so it is set before SetListener.
  bool holdAtEnd = false;
  std::atomic<bool> held{false};
  Gate gate;

 private:
  const ServerConnection& connection_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Answers every CRC query with 0xC0FFEE11 and every ping, on each connection.
void AnswerQueries(PeerSocket& socket) {
  Frame frame;
  while (socket.ReadFrame(frame, 2000)) {
    if (frame.type == kMsgPing) socket.SendFrame(kMsgPing, nullptr, 0);
    const std::uint32_t crc = 0xC0FFEE11;
    if (frame.type == kMsgCrc) socket.SendFrame(kMsgCrc, &crc, 4);
  }
}

TEST(ConnectionListener, HearsTheEndOfARequestAfterTheAnswerIsStored) {
  TestPeer peer(60);
  peer.Start([](PeerSocket& socket, int) { AnswerQueries(socket); });
  ServerConnection connection(peer.Address(), peer.Port());
  Recorder recorder(connection);
  connection.SetListener(&recorder);
  connection.RequestCrc(u"Brindle\\Brindle.dll");
  // Waits on the recorder's own list and not on GetStatus, because the status is stored before the
  // listener is told and could read Done while that call is still to come.
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<Recorder::Seen> calls = recorder.Calls();
    return !calls.empty() && calls.back().status == Done;
  }));
  const std::vector<Recorder::Seen> calls = recorder.Calls();
  EXPECT_EQ(calls.front().status, Pending) << "told at once when it began to listen";
  EXPECT_EQ(calls.front().thread, std::this_thread::get_id());
  int ends = 0;
  for (const Recorder::Seen& seen : calls) {
    if (seen.status != Done) continue;
    ++ends;
    EXPECT_EQ(seen.crc, 0xC0FFEE11u) << "the answer is stored before the status";
    EXPECT_NE(seen.thread, std::this_thread::get_id()) << "the worker tells of the end";
  }
  // The end of one request is told exactly once.
  EXPECT_EQ(ends, 1);
  // The recorder is declared after the connection and so destroyed before it; it has to be removed
  // first, or the worker could call an object that is gone.
  connection.RemoveListener(&recorder);
}

TEST(ConnectionListener, ANewListenerHearsAtOnceOfARequestThatEndedBefore) {
  TestPeer peer(61);
  peer.Start([](PeerSocket& socket, int) { AnswerQueries(socket); });
  ServerConnection connection(peer.Address(), peer.Port());
  connection.RequestCrc(u"x");
  ASSERT_TRUE(WaitUntil([&] { return connection.GetStatus() == Done; }));
  Recorder recorder(connection);
  connection.SetListener(&recorder);
  const std::vector<Recorder::Seen> calls = recorder.Calls();
  // Listening began after the request had ended, so the one call expected is the one SetListener
  // makes itself, on the calling thread.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, Done);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  connection.RemoveListener(&recorder);
}

TEST(ConnectionListener, RemovingItWaitsForACallUnderWayAndNoCallFollows) {
  TestPeer peer(62);
  peer.Start([](PeerSocket& socket, int) { AnswerQueries(socket); });
  ServerConnection connection(peer.Address(), peer.Port());
  Recorder recorder(connection);
  recorder.holdAtEnd = true;
  connection.SetListener(&recorder);
  connection.RequestCrc(u"x");
  // From here the worker stands inside OnConnectionChanged until the gate opens.
  ASSERT_TRUE(recorder.gate.WaitReached(1));
  std::atomic<bool> removed{false};
  // Removal needs a thread of its own: it blocks until the call under way returns, and only this
  // test can open the gate that lets it return.
  std::thread remover([&] {
    connection.RemoveListener(&recorder);
    removed.store(true);
  });
  platform::SleepMilliseconds(50);
  EXPECT_FALSE(removed.load()) << "the worker is still inside the listener";
  recorder.gate.Open();
  remover.join();
  EXPECT_TRUE(removed.load());
  const std::size_t heard = recorder.Calls().size();
  // Another whole request, with its status and its end, is heard by nobody.
  connection.RequestPing();
  // Posting the ping set the status back to Pending, so this Done belongs to the ping and not to
  // the query before it.
  ASSERT_TRUE(WaitUntil([&] { return connection.GetStatus() == Done; }));
  EXPECT_EQ(recorder.Calls().size(), heard);
}

TEST(ConnectionListener, DestroyingTheConnectionWhileItTellsTheListener) {
  TestPeer peer(63);
  peer.Start([](PeerSocket& socket, int) { AnswerQueries(socket); });
  auto connection = std::make_unique<ServerConnection>(peer.Address(), peer.Port());
  Recorder recorder(*connection);
  recorder.holdAtEnd = true;
  connection->SetListener(&recorder);
  connection->RequestCrc(u"x");
  ASSERT_TRUE(recorder.gate.WaitReached(1));
  std::atomic<bool> destroyed{false};
  // Destruction joins the worker, which is held in the listener, so it too must run beside the
  // thread that opens the gate.
  std::thread destroyer([&] {
    connection.reset();
    destroyed.store(true);
  });
  platform::SleepMilliseconds(20);
  EXPECT_FALSE(destroyed.load()) << "destruction waits for the worker, which is inside the listener";
  // The end of the request is already in this count, as the recorder stores what it saw before it
  // stops at the gate.
  const std::size_t heard = recorder.Calls().size();
  recorder.gate.Open();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(recorder.Calls().size(), heard) << "nothing is told once the call has returned";
}

}  // namespace
