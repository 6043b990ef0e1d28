// orrery-edition-timing: the CRC-32 and frame figures of one edition, without Google Benchmark, so
// that the Windows build (for which Debian has no Google Benchmark) measures the same work as the
// Linux one: bench/windows_ratios.sh runs both and prints the ratios. Each figure is the median of
// five runs, in MiB per second of real time.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/program_main.h"
#include "platform/socket.h"
#include "support/crc32.h"
#include "transport/net_message.h"
#include "transport/socket_wrapper.h"

namespace {

constexpr std::uint32_t kMiB = 1 << 20;
constexpr int kRuns = 5;

double Seconds() { return static_cast<double>(platform::MonotonicNanoseconds()) / 1e9; }

// The median of kRuns runs of work, which answers the bytes it handled, in MiB per second.
template <typename Work>
double MedianMiBPerSecond(Work work) {
  std::vector<double> speeds;
  for (int run = 0; run < kRuns; ++run) {
    const double start = Seconds();
    const double bytes = static_cast<double>(work());
    speeds.push_back(bytes / kMiB / (Seconds() - start));
  }
  std::sort(speeds.begin(), speeds.end());
  return speeds[kRuns / 2];
}

std::vector<std::uint8_t> Pattern(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

std::uint32_t sink = 0;

// 4096-byte frames from one wrapper to another over loopback, as the frames benchmark sends them.
std::int64_t Frames(std::int64_t wanted) {
  const std::uint32_t loopback = platform::ParseDottedAddress("127.0.0.1");
  const platform::SocketHandle listener = platform::ListenTcp(loopback, 0, 1);
  std::uint16_t port = 0;
  platform::GetLocalAddress(listener, nullptr, &port);
  Tarn_SocketWrapper receiver;
  Tarn_SocketWrapper sender;
  if (receiver.ConnectTo(loopback, port) != 1) {
    platform::CloseSocket(listener);
    return 0;
  }
  sender.socket = platform::AcceptConnection(listener, nullptr, nullptr);
  platform::CloseSocket(listener);
  platform::SetNonBlocking(sender.socket, true);
  sender.state = SocketState::Connected;
  NetMessage frame(5);
  const std::vector<std::uint8_t> payload(kMaxPayload, 0x5A);
  frame.Append(payload.data(), static_cast<std::uint16_t>(payload.size()));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (sender.SendNetMessage(frame) == 0 && sender.PumpSendQueue() == 0) platform::WaitWritable(sender.socket, 10);
    }
  });
  NetMessage received;
  std::int64_t bytes = 0;
  while (bytes < wanted) {
    if (receiver.ReceiveNetMessage(received) == 1) {
      bytes += received.FrameSize();
    } else if (receiver.state == SocketState::Closed) {
      break;
    } else {
      platform::WaitReadable(receiver.socket, 10);
    }
  }
  stop.store(true);
  feeder.join();
  receiver.Close();
  platform::CloseSocket(sender.socket);
  sender.socket = platform::kInvalidSocket;
  sender.state = SocketState::Closed;
  return bytes;
}

}  // namespace

int ProgramMain(int, char**) {
  BuildCrc32Table();
  if (StartWinsock() != 0) return 1;
  SetSocketBufferSizes(8192, 65536);  // the launcher's sizes

  const std::vector<std::uint8_t> buffer = Pattern(64 * kMiB);
  const double crcBuffer = MedianMiBPerSecond([&] {
    sink ^= Crc32OfBuffer(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    return buffer.size();
  });

  const std::u16string file = platform::TemporaryFolder() + u"/orrery-edition-timing.bin";
  {
    platform::FileStream out;
    if (!out.Open(file, u"wb") || out.Write(buffer.data(), buffer.size()) != buffer.size()) return 1;
  }
  sink ^= FileCrc32(file.c_str());  // once, so that the file is in the cache
  const double crcFile = MedianMiBPerSecond([&] {
    sink ^= FileCrc32(file.c_str());
    return buffer.size();
  });
  platform::RemoveFile(file);

  const double frames = MedianMiBPerSecond([] { return Frames(64 * static_cast<std::int64_t>(kMiB)); });
  std::printf("crc32_buffer_64MiB %.1f\ncrc32_file_64MiB %.1f\nframes_4096_bytes %.1f\n", crcBuffer, crcFile, frames);
  return sink == 0xFFFFFFFFu ? 2 : 0;
}
