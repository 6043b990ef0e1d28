// Server selection by ping over three answering servers on loopback. The anchor is the moment the
// slowest server sends its answer: SelectServer should return within 10 ms of it. Each server
// answers its ping after a fixed delay (10, 25 and 40 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "connection/server_connection.h"
#include "connection/test_peer.h"
#include "platform/clock.h"
#include "support/stopwatch.h"
#include "support/transfer_cipher.h"
#include "transport/socket_wrapper.h"

namespace {

using testpeer::Frame;
using testpeer::PeerSocket;
using testpeer::TestPeer;

constexpr int kDelaysMs[] = {10, 25, 40};

// Answers one ping per connection on the peer's own thread, while the benchmark thread reads
// answeredAt, which is why that field is atomic.
struct PingServer {
  PingServer(std::uint8_t last, int delay) : peer(last), delayMs(delay) {
    peer.Start([this](PeerSocket& socket, int) {
      Frame frame;
      if (!socket.ReadFrame(frame, 2000) || frame.type != kMsgPing) return;
      platform::SleepMilliseconds(delayMs);
      // The time is stored before the answer goes out. Stored afterwards, SelectServer could
      // return first and the benchmark would read the stamp of the previous iteration.
      answeredAt.store(platform::MonotonicNanoseconds());
      socket.SendFrame(kMsgPing, nullptr, 0);
      socket.WaitClosed(2000);
    });
  }

  TestPeer peer;
  int delayMs;
  std::atomic<std::int64_t> answeredAt{0};
};

void BM_SelectServer(benchmark::State& state) {
  std::vector<std::unique_ptr<PingServer>> servers;
  std::uint8_t last = 1;
  // Each server gets its own number (1, 2, 3), and servers keeps the order of kDelaysMs, so
  // servers[0] is the quickest.
  for (int delay : kDelaysMs) servers.push_back(std::make_unique<PingServer>(last++, delay));
  double overheadMsTotal = 0;
  double worstOverheadMs = 0;
  bool chosenRight = true;
  for (auto _ : state) {
    // The servers are handed over slowest first, so a selection that simply kept the first one
    // would fail the check below.
    ServerConnection connection(servers[2]->peer.Address(), servers[2]->peer.Port());
    connection.AddServer(servers[1]->peer.Address(), servers[1]->peer.Port());
    connection.AddServer(servers[0]->peer.Address(), servers[0]->peer.Port());
    connection.SelectServer();
    const std::int64_t returnedAt = platform::MonotonicNanoseconds();
    std::int64_t slowest = 0;
    // The latest of the three stamps is the anchor. If the 40 ms server answers at 40.2 ms and the
    // call returns at 43.2 ms, the overhead is 3 ms.
    for (const auto& server : servers) slowest = std::max(slowest, server->answeredAt.load());
    const double overheadMs = static_cast<double>(returnedAt - slowest) / 1e6;
    overheadMsTotal += overheadMs;
    worstOverheadMs = std::max(worstOverheadMs, overheadMs);
    chosenRight = chosenRight && connection.GetServerAddress() == servers[0]->peer.Address();
  }
  state.counters["after_slowest_answer_ms"] = overheadMsTotal / static_cast<double>(state.iterations());
  state.counters["worst_after_slowest_ms"] = worstOverheadMs;
  if (!chosenRight) state.SkipWithError("the quickest server was not chosen");
}

// Real time is measured because the call mostly waits, which CPU time would not show.
BENCHMARK(BM_SelectServer)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Set up ahead of the runs, so that this work does not fall into the first timed call.
  Stopwatch::Initialise();
  SetSocketBufferSizes(8192, 65536);
  { TransferCipher warmUp; }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("target: SelectServer returns within 10 ms after the slowest (40 ms) server answers\n");
  benchmark::Shutdown();
  return 0;
}
