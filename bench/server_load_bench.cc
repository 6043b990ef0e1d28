// Load on orrery-server: many clients at once, each downloading a whole 4 MiB file and checking it
// byte for byte, against one client alone (the anchor) in the same run. Driven by
// bench/server_load.sh, which starts the server, fills its folder and reports the server's peak
// memory; the server's address and folder come in ORRERY_LOAD_SERVER and ORRERY_LOAD_FOLDER.
// The client side runs on a few threads, each an event loop over its share of the connections.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/file_system.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/text_encoding.h"

namespace {

constexpr int kFiles = 8;
constexpr std::uint32_t kFileBytes = 4 * 1024 * 1024;
constexpr int kManyClients = 1000;
// The whole round must finish within this; a stuck transfer fails the run instead of hanging it.
constexpr int kQuietLimitMs = 20000;

// Configure fills these three before the first worker thread starts. Afterwards they are only
// read, so the threads share them without a lock.
std::uint32_t g_address = platform::kAddressNone;
std::uint16_t g_port = 0;
std::vector<std::vector<std::uint8_t>> g_files;

// Low byte first, whatever the machine's own order: 524 (0x020C) becomes 0C 02.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

enum class Flow { kStreamed, kMessages };

// The state of one download. The step moves from kConnecting through kAnswer and kData to kDone,
// and a failure at any point ends in kFailed. Just one thread touches a client during a round.
struct Client {
  platform::SocketHandle socket = platform::kInvalidSocket;
  int file = 0;
  enum class Step { kConnecting, kAnswer, kData, kDone, kFailed } step = Step::kConnecting;
  // Must be larger than the largest frame, 4 + 65535 = 65539 bytes. An unfinished frame then
  // leaves room for another read; with a full buffer the read would ask for 0 bytes, and a result
  // of 0 is taken as a closed connection.
  std::uint8_t frame[64 * 1024 + 4096];
  // Bytes at the start of frame that are not parsed yet.
  std::uint32_t have = 0;
  // File bytes that arrived and matched; also the offset at which the next ones are compared.
  std::uint64_t received = 0;
};

// The request frame: type 24 (streamed) or 3 (messages) with the 524-byte record.
std::vector<std::uint8_t> RequestFrame(Flow flow, int file) {
  // A 4-byte header (payload length, type) and the record. The length counts the payload alone,
  // 524 and not 528. The zero fill also ends the name.
  std::vector<std::uint8_t> frame(4 + 524, 0);
  Put16(frame.data(), 524);
  Put16(frame.data() + 2, flow == Flow::kStreamed ? 24 : 3);
  const std::string name = "load_" + std::to_string(file) + ".bin";
  // The name goes out as 16-bit units. Widening char by char is enough because these names are
  // plain ASCII.
  for (std::size_t i = 0; i < name.size(); ++i) Put16(frame.data() + 4 + 2 * i, static_cast<std::uint16_t>(name[i]));
  return frame;
}

// Sends everything on a non-blocking socket by trying again while it would block. The number of
// tries is capped, so a peer that stops reading makes the call fail instead of spinning forever.
// It suits the small frames sent here, since the thread serves no other client meanwhile.
bool SendAll(platform::SocketHandle socket, const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  for (int spins = 0; done < count && spins < 100000; ++spins) {
    const int n = platform::SocketSendSome(socket, bytes + done, static_cast<int>(count - done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (platform::LastSocketError() != platform::kErrorWouldBlock) {
      return false;
    }
  }
  return done == count;
}

// Takes what the socket holds; false when the client failed.
bool OnReadable(Client& c, Flow flow, std::vector<std::uint8_t>& scratch) {
  const std::vector<std::uint8_t>& expected = g_files[c.file];
  // Reads until the socket would block, the file is complete or something is wrong. True therefore
  // means "not failed", and the caller looks at step to tell a finished client from a waiting one.
  for (;;) {
    if (flow == Flow::kStreamed && c.step == Client::Step::kData) {
      const int n = platform::SocketReadSome(c.socket, scratch.data(), static_cast<int>(scratch.size()));
      if (n < 0) return platform::LastSocketError() == platform::kErrorWouldBlock;
      // A close before the last byte fails the client, and so does a single byte beyond the file.
      // This check also keeps the comparison below inside expected.
      if (n == 0 || c.received + static_cast<std::uint64_t>(n) > expected.size()) return false;
      if (std::memcmp(scratch.data(), expected.data() + c.received, static_cast<std::size_t>(n)) != 0) return false;
      c.received += static_cast<std::uint64_t>(n);
      if (c.received == expected.size()) {
        c.step = Client::Step::kDone;
        return true;
      }
      continue;
    }
    // Frames: the streamed answer alone (nothing follows it before the start message), or the
    // answer and the data messages.
    const std::uint32_t room = static_cast<std::uint32_t>(sizeof c.frame) - c.have;
    const int n = platform::SocketReadSome(c.socket, c.frame + c.have, static_cast<int>(room));
    if (n < 0) return platform::LastSocketError() == platform::kErrorWouldBlock;
    if (n == 0) return false;
    c.have += static_cast<std::uint32_t>(n);
    std::uint32_t at = 0;
    while (c.have - at >= 4) {
      const std::uint32_t length = Get16(c.frame + at);
      // The rest of this frame has not arrived; it stays in the buffer for the next read. A data
      // frame with 100 file bytes needs 4 + 8 + 100 = 112 bytes.
      if (c.have - at < 4 + length) break;
      const std::uint16_t type = Get16(c.frame + at + 2);
      const std::uint8_t* payload = c.frame + at + 4;
      at += 4 + length;
      if (c.step == Client::Step::kAnswer) {
        // The answer carries two words, an error number that must be 0 and the file size, which
        // must equal the local copy's.
        if (type != (flow == Flow::kStreamed ? 25 : 4) || length != 8 || Get32(payload) != 0 ||
            Get32(payload + 4) != expected.size()) {
          return false;
        }
        c.step = Client::Step::kData;
        if (flow == Flow::kStreamed) {
          // The start message is a bare header: length 0, type 26.
          std::uint8_t start[4] = {0, 0, 26, 0};
          // The server may send file bytes only after the start message, so anything already lying
          // behind the answer is an error.
          if (at != c.have || !SendAll(c.socket, start, sizeof start)) return false;
          c.have = 0;
          break;
        }
      } else {
        // A payload too short for its two words gets count 0 and then fails the length test, since
        // a length of 4 is not 8. That test comes first, so the reads after it stay inside the
        // payload. A huge count cannot slip through by wrapping: 8 + count would then be below 8,
        // while length is at least 8.
        const std::uint32_t count = length >= 8 ? Get32(payload + 4) : 0;
        if (type != 5 || length != 8 + count || Get32(payload) != c.received ||
            c.received + count > expected.size() ||
            std::memcmp(payload + 8, expected.data() + c.received, count) != 0) {
          return false;
        }
        c.received += count;
        if (c.received == expected.size()) {
          c.step = Client::Step::kDone;
          return true;
        }
      }
    }
    // From here on the stream has no frames, so the next pass takes the raw branch at the top,
    // using scratch instead of frame.
    if (c.step == Client::Step::kData && flow == Flow::kStreamed) continue;
    // Moves the unfinished frame to the front, because parsing starts at offset 0 on the next
    // pass.
    std::memmove(c.frame, c.frame + at, c.have - at);
    c.have -= at;
  }
}

// Runs clients[first, first + count) to the end on this thread. Returns the clients that failed.
int RunShare(std::vector<Client>& clients, std::size_t first, std::size_t count, Flow flow) {
  // Each thread has its own poller and scratch buffer, and the clients of its share belong to it
  // alone, so nothing here needs a lock.
  platform::Poller poller;
  std::vector<std::uint8_t> scratch(256 * 1024);
  int failed = 0;
  std::size_t open = 0;
  const auto finish = [&](Client& c, std::size_t index, bool ok) {
    (void)index;
    // The socket leaves the poller while its handle is still valid; once closed, the system may
    // give the same number to a new socket.
    poller.Remove(c.socket);
    platform::CloseSocket(c.socket);
    c.socket = platform::kInvalidSocket;
    if (!ok) {
      c.step = Client::Step::kFailed;
      ++failed;
    }
    --open;
  };
  const auto sendRequest = [&](Client& c) {
    const std::vector<std::uint8_t> request = RequestFrame(flow, c.file);
    // The step changes before the request is sent, so the next readable event is handled as the
    // answer.
    c.step = Client::Step::kAnswer;
    return SendAll(c.socket, request.data(), request.size());
  };
  for (std::size_t i = first; i < first + count; ++i) {
    Client& c = clients[i];
    c.socket = platform::CreateSocket(platform::kSocketStream, platform::kProtocolTcp);
    if (c.socket == platform::kInvalidSocket || platform::SetNonBlocking(c.socket, true) != 0) {
      c.step = Client::Step::kFailed;
      ++failed;
      continue;
    }
    // Counted before the connection is tried, because finish takes one off again on each path
    // below.
    ++open;
    const int started = platform::ConnectStart(c.socket, g_address, g_port);
    // A connection can be up at once, and then the request goes out here. Otherwise the socket
    // becomes writable when the attempt ends, and the event loop sends the request.
    if (started == 0) {
      if (!sendRequest(c) || poller.Add(c.socket, i, platform::kPollReadable) != 0) finish(c, i, false);
    } else if (platform::LastSocketError() == platform::kErrorWouldBlock) {
      poller.Add(c.socket, i, platform::kPollWritable);
    } else {
      finish(c, i, false);
    }
  }
  std::vector<platform::PollEvent> events(256);
  while (open > 0) {
    // The limit starts anew with each wait: a thread gives up after 20 s without an event, however
    // long the round has been running. The clients still open are then failed below.
    const int n = poller.Wait(events.data(), static_cast<int>(events.size()), kQuietLimitMs);
    if (n <= 0) break;
    for (int e = 0; e < n; ++e) {
      // The token is the index in the whole vector, not in this thread's share.
      const std::size_t index = static_cast<std::size_t>(events[e].token);
      Client& c = clients[index];
      if (c.socket == platform::kInvalidSocket) continue;
      if (c.step == Client::Step::kConnecting) {
        const int connected = platform::ConnectCompleted(c.socket);
        // The attempt is still under way; another event will follow.
        if (connected == 0) continue;
        if (connected < 0 || !sendRequest(c) || poller.Modify(c.socket, index, platform::kPollReadable) != 0) {
          finish(c, index, false);
        }
        continue;
      }
      if (!OnReadable(c, flow, scratch)) {
        finish(c, index, false);
      } else if (c.step == Client::Step::kDone) {
        finish(c, index, true);
      }
    }
  }
  for (std::size_t i = first; i < first + count; ++i) {
    if (clients[i].socket != platform::kInvalidSocket) finish(clients[i], i, false);
  }
  return failed;
}

// One round: every client downloads one whole file. Returns the clients that failed.
int RunRound(int clientCount, Flow flow) {
  // Sized once and not changed during the round, so references into it stay valid. A client takes
  // about 68 KiB, which makes some 66 MiB for 1000.
  std::vector<Client> clients(static_cast<std::size_t>(clientCount));
  for (int i = 0; i < clientCount; ++i) clients[i].file = i % kFiles;
  // hardware_concurrency may return 0 when the count is unknown; the lower bound of 2 keeps the
  // thread count at 1 or more. Half the cores are left to the server.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  const int threads = std::min<int>(clientCount, std::min(8u, cores / 2));
  std::vector<std::thread> workers;
  std::atomic<int> failed{0};
  // Rounded up so that no client is left over: 1000 clients on 3 threads give a share of 334, and
  // the last thread takes 332.
  const std::size_t share = (clients.size() + threads - 1) / threads;
  for (int t = 0; t < threads; ++t) {
    const std::size_t first = t * share;
    // Rounding up can put a late thread's start past the end. With 9 clients on 8 threads the
    // share is 2 and thread 5 would start at 10; the inner min turns that into a count of 0
    // instead of an unsigned underflow.
    const std::size_t count = std::min(share, clients.size() - std::min(first, clients.size()));
    // first and count are copied because they end with this pass of the loop. The rest may be
    // taken by reference, as the threads are joined before the function returns.
    workers.emplace_back([&, first, count] { failed += RunShare(clients, first, count, flow); });
  }
  for (std::thread& worker : workers) worker.join();
  return failed.load();
}

void BM_Download(benchmark::State& state, Flow flow) {
  const int clientCount = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const int failed = RunRound(clientCount, flow);
    if (failed != 0) {
      state.SkipWithError((std::to_string(failed) + " of " + std::to_string(clientCount) +
                           " downloads did not arrive whole and identical").c_str());
      break;
    }
  }
  // This total gives the bytes per second that PrintRatios looks up. With 1000 clients one
  // iteration counts 1000 times 4 MiB.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(clientCount) * kFileBytes);
  state.counters["clients"] = clientCount;
}

// The capture name, the argument and UseRealTime form the run's name, such as
// "BM_Download/streamed/1/real_time". PrintRatios builds the same strings, so a change here has to
// be made there too.
BENCHMARK_CAPTURE(BM_Download, streamed, Flow::kStreamed)->Arg(1)->Arg(kManyClients)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Download, messages, Flow::kMessages)->Arg(1)->Arg(kManyClients)->UseRealTime()->Unit(benchmark::kMillisecond);

// The aggregate speed of many clients as a ratio to one client's alone, after the runs.
void PrintRatios(const RatioReporter& reporter) {
  for (const char* flow : {"streamed", "messages"}) {
    const std::string base = std::string("BM_Download/") + flow;
    const std::optional<double> one = reporter.BytesPerSecond(base + "/1/real_time");
    const std::optional<double> many = reporter.BytesPerSecond(base + "/" + std::to_string(kManyClients) + "/real_time");
    // A run left out by a filter has no figure, and then its ratio is skipped.
    if (!one || !many) continue;
    std::printf("%s: %d clients %.0f MiB/s aggregate, 1 client %.0f MiB/s alone: ratio %.2fx (target >= 1.0x)\n", flow,
                kManyClients, *many / (1 << 20), *one / (1 << 20), *many / *one);
  }
}

bool Configure() {
  const std::optional<std::string> server = platform::EnvironmentValue("ORRERY_LOAD_SERVER");
  const std::optional<std::string> folder = platform::EnvironmentValue("ORRERY_LOAD_FOLDER");
  if (!server || !folder) {
    std::fprintf(stderr, "server_load_bench: run it through bench/server_load.sh, which starts the server\n");
    return false;
  }
  // The last colon separates the port from the address.
  const std::size_t colon = server->rfind(':');
  if (colon == std::string::npos) return false;
  g_address = platform::ParseDottedAddress(server->substr(0, colon).c_str());
  g_port = static_cast<std::uint16_t>(std::stoi(server->substr(colon + 1)));
  for (int i = 0; i < kFiles; ++i) {
    // The names must match those that RequestFrame asks the server for, since the downloads are
    // compared with these copies.
    const std::u16string path = platform::FromUtf8(*folder + "/load_" + std::to_string(i) + ".bin");
    platform::FileStream stream;
    std::vector<std::uint8_t> bytes(kFileBytes);
    if (!stream.Open(path, u"rb") || stream.Read(bytes.data(), bytes.size()) != bytes.size()) {
      std::fprintf(stderr, "server_load_bench: cannot read %s\n", platform::ToUtf8(path).c_str());
      return false;
    }
    g_files.push_back(std::move(bytes));
  }
  return g_address != platform::kAddressNone;
}

}  // namespace

int main(int argc, char** argv) {
  if (!Configure()) return 1;
  // One socket for each client, and 256 more for whatever else the process holds open.
  if (platform::RaiseOpenFileLimit(kManyClients + 256) < kManyClients + 256) {
    std::fprintf(stderr, "server_load_bench: cannot open %d sockets at once\n", kManyClients);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
