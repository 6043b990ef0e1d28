// 4096-byte frames over loopback TCP, sent with SendNetMessage and taken with ReceiveNetMessage,
// against a plain socket pair that sends the same 4096-byte blocks and reads 8 KiB per recv. The
// ratio is printed after the table. Where the wrapper has nothing to do, the benchmark waits for
// the socket to become ready, as the blocking calls of the plain pair do.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/socket.h"
#include "transport/socket_wrapper.h"

namespace {

constexpr int kFramesPerStep = 256;  // 1 MiB of frames per benchmark iteration
constexpr std::uint32_t kFrameSize = kMaxFrameSize;
const std::uint32_t kLoopback = platform::ParseDottedAddress("127.0.5.3");

// One connected pair over loopback: the client end from a blocking connect, the server end from
// accept.
struct Pair {
  Pair() {
    const platform::SocketHandle listener = platform::ListenTcp(kLoopback, 0, 1);
    std::uint16_t port = 0;
    platform::GetLocalAddress(listener, nullptr, &port);
    client = platform::CreateSocket(platform::kSocketStream, platform::kProtocolTcp);
    platform::WakeSignal never;
    if (platform::ConnectInterruptible(client, kLoopback, port, never) == 0) {
      server = platform::AcceptConnection(listener, nullptr, nullptr);
    }
    platform::CloseSocket(listener);
  }
  bool ok() const { return client != platform::kInvalidSocket && server != platform::kInvalidSocket; }
  platform::SocketHandle client = platform::kInvalidSocket;
  platform::SocketHandle server = platform::kInvalidSocket;
};

void BM_WrapperFrames(benchmark::State& state) {
  SetSocketBufferSizes(8192, 65536);  // the launcher's sizes
  const platform::SocketHandle listener = platform::ListenTcp(kLoopback, 0, 1);
  std::uint16_t port = 0;
  platform::GetLocalAddress(listener, nullptr, &port);
  Tarn_SocketWrapper receiver;
  Tarn_SocketWrapper sender;
  if (receiver.ConnectTo(kLoopback, port) != 1) {
    state.SkipWithError("connect failed");
    platform::CloseSocket(listener);
    return;
  }
  // The sending end is the accepted socket, taken over by a second wrapper.
  sender.socket = platform::AcceptConnection(listener, nullptr, nullptr);
  platform::CloseSocket(listener);
  platform::SetNonBlocking(sender.socket, true);
  sender.state = SocketState::Connected;

  NetMessage frame(5);
  std::vector<std::uint8_t> payload(kMaxPayload, 0x5A);
  frame.Append(payload.data(), static_cast<std::uint16_t>(payload.size()));

  // The feeder sends without pause until told to stop, so that no hand-over between the two
  // threads lies inside the measured time.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (sender.SendNetMessage(frame) == 0 && sender.PumpSendQueue() == 0) {
        // The queue is full and the socket takes nothing: wait for room as a blocking send would.
        platform::WaitWritable(sender.socket, 10);
      }
    }
  });

  NetMessage received;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (int taken = 0; taken < kFramesPerStep;) {
      if (receiver.ReceiveNetMessage(received) == 1) {
        bytes += received.FrameSize();
        ++taken;
      } else if (receiver.state == SocketState::Closed) {
        state.SkipWithError("connection dropped");
        break;
      } else {
        platform::WaitReadable(receiver.socket, 10);
      }
    }
  }
  stop.store(true);
  feeder.join();
  state.SetBytesProcessed(bytes);
  receiver.Close();
  platform::CloseSocket(sender.socket);
  sender.socket = platform::kInvalidSocket;
  sender.state = SocketState::Closed;
}

// The anchor: the same bytes, 4096 per send on a blocking socket, 8 KiB per recv on the other.
void BM_PlainSocketPair(benchmark::State& state) {
  Pair pair;
  if (!pair.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  // The receiving end gets the sizes the wrapper gives its connections.
  platform::SetSendBufferSize(pair.client, 8192);
  platform::SetReceiveBufferSize(pair.client, 65536);
  // Sends until the receiving end closes.
  std::thread feeder([&] {
    std::vector<std::uint8_t> block(kFrameSize, 0x5A);
    for (;;) {
      for (std::uint32_t done = 0; done < kFrameSize;) {
        const int n = platform::SocketSendSome(pair.server, block.data() + done, static_cast<int>(kFrameSize - done));
        if (n <= 0) return;
        done += static_cast<std::uint32_t>(n);
      }
    }
  });

  std::vector<std::uint8_t> buffer(8192);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::int64_t goal = bytes + std::int64_t{kFramesPerStep} * kFrameSize;
    while (bytes < goal) {
      const int n = platform::SocketReadSome(pair.client, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) {
        state.SkipWithError("connection dropped");
        break;
      }
      bytes += n;
    }
  }
  platform::CloseSocketWithReset(pair.client);
  feeder.join();
  platform::CloseSocket(pair.server);
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_WrapperFrames)->UseRealTime();
BENCHMARK(BM_PlainSocketPair)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of speed in this run:\n");
  reporter.PrintRatio("4096-byte frames through the wrapper vs plain pair", "BM_WrapperFrames/real_time",
                      "BM_PlainSocketPair/real_time", 0.5);
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
