// Download throughput of the launcher's connection against the reference update server, both ways
// (framed messages and the raw stream), with curl fetching the same file from nginx as the anchor,
// all in one run. bench/download_bench.sh starts the servers and passes them in:
//   ORRERY_DOWNLOAD_SERVER  address:port of orrery-server
//   ORRERY_DOWNLOAD_URL     the same file on nginx
//   ORRERY_DOWNLOAD_NAME    its server-side name (e.g. "bench\big.bin")
//   ORRERY_DOWNLOAD_FOLDER  a folder for the downloaded copies
//   ORRERY_DOWNLOAD_BYTES   the file's size
// With --memory-only it downloads once each way and prints the process's peak memory instead.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "connection/server_connection.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/text_encoding.h"
#include "support/crc32.h"
#include "support/file_utils.h"
#include "support/stopwatch.h"
#include "support/transfer_cipher.h"
#include "transport/socket_wrapper.h"

namespace {

std::uint32_t g_address = 0;
std::uint16_t g_port = 0;
std::string g_url;
std::u16string g_name;
std::u16string g_folder;
std::uint64_t g_bytes = 0;

std::u16string OutputPath(const char16_t* name) { return g_folder + u"/" + name; }

// Fetches the file with the connection; false when it did not end complete and whole.
bool Fetch(int streamed, const std::u16string& path) {
  ServerConnection connection(g_address, g_port);
  PublicFileRequest request;
  CopyTruncated(request.name, kMaxPathUnits, g_name);
  connection.RequestPublicFile(request, path.c_str(), streamed);
  while (connection.GetStatus() == Pending) platform::SleepMilliseconds(1);
  return connection.GetStatus() == Done && FileSizeOf(path.c_str()) == g_bytes;
}

void BM_Curl(benchmark::State& state) {
  const std::string output = platform::ToUtf8(OutputPath(u"curl.bin"));
  for (auto _ : state) {
    platform::ChildProcess curl;
    std::string error;
    if (!curl.Start("/usr/bin/curl", {"--silent", "--show-error", "--fail", "--output", output, g_url},
                    {}, "", &error) ||
        curl.Wait(600000) != 0) {
      state.SkipWithError(("curl failed: " + error + curl.StandardError()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
  platform::RemoveFile(platform::FromUtf8(output));
}

// The launcher's socket buffer sizes (8192 to send, 65536 to receive), or the system's own when
// systemBuffers is set, to show what the small receive buffer costs.
void BM_Connection(benchmark::State& state, int streamed, bool systemBuffers) {
  if (systemBuffers) SetSocketBufferSizes(0, 0);
  const std::u16string path = OutputPath(streamed != 0 ? u"streamed.bin" : u"messages.bin");
  for (auto _ : state) {
    if (!Fetch(streamed, path)) {
      state.SkipWithError("the download did not complete");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
  platform::RemoveFile(path);
  SetSocketBufferSizes(8192, 65536);
}

// Five repetitions each, interleaved in random order, so that a busy moment of the machine does
// not fall on one side only; the ratios use the medians.
BENCHMARK(BM_Curl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Connection, messages, 0, false)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Connection, streamed, 1, false)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Connection, messages_system_buffers, 0, true)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// Each download's speed as a ratio to curl's, after the runs.
void PrintRatios(const RatioReporter& reporter) {
  const std::optional<double> curl = reporter.Seconds("BM_Curl/iterations:1/repeats:5/real_time");
  if (!curl) return;
  std::printf("\nmedians of 5 runs; anchor: curl from nginx, %.0f MiB in %.3f s (%.0f MiB/s)\n",
              static_cast<double>(g_bytes) / 1048576.0, *curl, static_cast<double>(g_bytes) / 1048576.0 / *curl);
  const struct {
    const char* name;
    const char* label;
    double target;
  } rows[] = {
      {"BM_Connection/messages/iterations:1/repeats:5/real_time", "message-based", 0.8},
      {"BM_Connection/streamed/iterations:1/repeats:5/real_time", "streamed", 0.3},
      {"BM_Connection/messages_system_buffers/iterations:1/repeats:5/real_time",
       "message-based, system socket buffers", 0.8},
  };
  for (const auto& row : rows) {
    const std::optional<double> seconds = reporter.Seconds(row.name);
    if (!seconds) continue;
    std::printf("%-38s %.3f s (%.0f MiB/s): %.2fx curl (target >= %.1fx)\n", row.label, *seconds,
                static_cast<double>(g_bytes) / 1048576.0 / *seconds, *curl / *seconds, row.target);
  }
}

std::optional<std::string> Setting(const char* name) {
  std::optional<std::string> value = platform::EnvironmentValue(name);
  if (!value || value->empty()) {
    std::fprintf(stderr, "download_bench: %s is not set (run bench/download_bench.sh)\n", name);
    return std::nullopt;
  }
  return value;
}

bool Configure() {
  const auto server = Setting("ORRERY_DOWNLOAD_SERVER");
  const auto url = Setting("ORRERY_DOWNLOAD_URL");
  const auto name = Setting("ORRERY_DOWNLOAD_NAME");
  const auto folder = Setting("ORRERY_DOWNLOAD_FOLDER");
  const auto bytes = Setting("ORRERY_DOWNLOAD_BYTES");
  if (!server || !url || !name || !folder || !bytes) return false;
  const std::size_t colon = server->rfind(':');
  if (colon == std::string::npos) return false;
  g_address = platform::ParseDottedAddress(server->substr(0, colon).c_str());
  g_port = static_cast<std::uint16_t>(std::stoi(server->substr(colon + 1)));
  g_url = *url;
  g_name = platform::FromUtf8(*name);
  g_folder = platform::FromUtf8(*folder);
  g_bytes = std::stoull(*bytes);
  return g_address != platform::kAddressNone;
}

// The peak resident memory of this process in KiB, from the kernel's account of it.
long PeakResidentKiB() {
  platform::FileStream status;
  if (!status.Open(u"/proc/self/status", u"r")) return -1;
  std::string text(16384, '\0');
  text.resize(status.Read(text.data(), text.size()));
  const std::size_t at = text.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + 6));
}

int MeasureMemory() {
  const long before = PeakResidentKiB();
  int failures = 0;
  for (int streamed = 0; streamed < 2; ++streamed) {
    const std::u16string path = OutputPath(u"memory.bin");
    const std::int64_t start = platform::MonotonicNanoseconds();
    const bool ok = Fetch(streamed, path);
    const double seconds = static_cast<double>(platform::MonotonicNanoseconds() - start) / 1e9;
    platform::RemoveFile(path);
    std::printf("%s download of %.0f MiB: %s in %.2f s, peak memory now %ld KiB\n",
                streamed != 0 ? "streamed" : "message-based", static_cast<double>(g_bytes) / 1048576.0,
                ok ? "complete" : "FAILED", seconds, PeakResidentKiB());
    if (!ok) ++failures;
  }
  const long peak = PeakResidentKiB();
  std::printf("peak memory of the downloading process: %.1f MiB (%.1f MiB before the first download; "
              "target < 16 MiB)\n",
              static_cast<double>(peak) / 1024.0, static_cast<double>(before) / 1024.0);
  return failures == 0 && peak < 16 * 1024 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!Configure()) return 1;
  Stopwatch::Initialise();
  BuildCrc32Table();
  // The launcher's socket buffer sizes.
  SetSocketBufferSizes(8192, 65536);
  // A fresh key container makes its key pair on first use; no run should pay for that.
  { TransferCipher warmUp; }
  if (argc > 1 && std::strcmp(argv[1], "--memory-only") == 0) return MeasureMemory();
  std::vector<char*> arguments(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + 1, interleave);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
