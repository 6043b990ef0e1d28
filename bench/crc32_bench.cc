// CRC-32 of buffers and files against zlib's crc32() over the same bytes, with a plain read of the
// same file as the floor. Files are written to the temporary folder, read once so they are hot in
// the page cache, and removed at the end. The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/file_system.h"
#include "support/crc32.h"
#include "support/utf16.h"

namespace {

constexpr std::uint32_t kMiB = 1 << 20;
// The anchors read in the same 2 MiB steps as the block path.
constexpr std::size_t kReadStep = 2 * kMiB;

// The seed is fixed, so equal counts give equal bytes and both buffer benchmarks hash the same
// data. The arithmetic wraps at 32 bits and the top byte is taken because the low bits of such a
// generator repeat after short periods. The first step leaves 87628868 in state, whose top byte is
// 5.
std::vector<std::uint8_t> Pattern(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

std::string Label(std::uint32_t mib) { return std::to_string(mib) + " MiB"; }

// The test files, made on first use and removed at exit.
class Files {
 public:
  ~Files() {
    for (const auto& [size, path] : paths_) platform::RemoveFile(path);
  }

  // The returned reference stays valid while later sizes are added, because inserting into a
  // std::map does not move its elements.
  const std::u16string& Path(std::uint32_t mib) {
    auto found = paths_.find(mib);
    if (found != paths_.end()) return found->second;
    const std::u16string path =
        platform::TemporaryFolder() + u"/orrery-crc32-bench-" + FromUtf8(std::to_string(mib)) + u"mib.bin";
    // One 1 MiB chunk is written mib times, so even the 1024 MiB file needs no more than this much
    // pattern in memory.
    const std::vector<std::uint8_t> chunk = Pattern(kMiB);
    platform::FileStream out;
    if (out.Open(path, u"wb")) {
      for (std::uint32_t i = 0; i < mib; ++i) out.Write(chunk.data(), chunk.size());
    }
    out.Close();
    Warm(path);
    // The path is recorded even if the file could not be opened, so later calls do not try again.
    // BM_FileCrc32 notices such a file by its byte count.
    return paths_.emplace(mib, path).first->second;
  }

 private:
  static void Warm(const std::u16string& path) {
    std::vector<std::uint8_t> buffer(kReadStep);
    platform::FileStream in;
    if (!in.Open(path, u"rb")) return;
    while (in.Read(buffer.data(), buffer.size()) != 0) {
    }
  }

  std::map<std::uint32_t, std::u16string> paths_;
};

// The local static is built on the first call and destroyed after main() returns, which is when
// the files are removed.
Files& TestFiles() {
  static Files files;
  return files;
}

// Reads the whole file in 2 MiB steps; with a crc, folds every step into it with zlib.
std::uint64_t ReadFile(const std::u16string& path, std::vector<std::uint8_t>& buffer, uLong* crc) {
  platform::FileStream in;
  // A file that cannot be opened gives 0, the same as an empty one, so a caller that cares
  // compares the total with the size it expects.
  if (!in.Open(path, u"rb")) return 0;
  std::uint64_t total = 0;
  // A short read does not end the loop, only a read of 0 does. The step n is added to total after
  // the body has used it.
  for (std::size_t n; (n = in.Read(buffer.data(), buffer.size())) != 0; total += n) {
    if (crc != nullptr) *crc = crc32(*crc, buffer.data(), static_cast<uInt>(n));
  }
  return total;
}

void BM_Crc32OfBuffer(benchmark::State& state) {
  // The pattern is built before the loop and so stays out of the measured time.
  const auto bytes = Pattern(static_cast<std::size_t>(state.range(0)) * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(Crc32OfBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
  // The library derives bytes_per_second from this total, and that counter is what the reporter
  // keeps for the ratios.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(Label(static_cast<std::uint32_t>(state.range(0))));
}

void BM_ZlibCrc32OfBuffer(benchmark::State& state) {
  const auto bytes = Pattern(static_cast<std::size_t>(state.range(0)) * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(Label(static_cast<std::uint32_t>(state.range(0))));
}

void BM_FileCrc32(benchmark::State& state) {
  const auto mib = static_cast<std::uint32_t>(state.range(0));
  const std::u16string& path = TestFiles().Path(mib);
  std::vector<std::uint8_t> buffer(kReadStep);
  // Called with a null buffer, zlib's crc32() returns its starting value, which ReadFile then
  // carries from step to step.
  uLong expected = crc32(0, nullptr, 0);
  // This untimed pass yields the reference checksum and also proves the file has its full length,
  // 67108864 bytes for 64 MiB. The product is widened to 64 bits before it is compared.
  if (ReadFile(path, buffer, &expected) != std::uint64_t{mib} * kMiB) {
    state.SkipWithError("the test file could not be written");
    return;
  }
  std::uint32_t crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = FileCrc32(path.c_str()));
  // Checked after the loop so that the comparison is not timed; crc holds the result of the last
  // iteration. A mismatch marks the run as failed, the reporter leaves it out, and its ratio lines
  // are not printed.
  if (crc != expected) state.SkipWithError("FileCrc32 differs from zlib");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::uint64_t{mib} * kMiB));
  state.SetLabel(Label(mib));
}

void BM_ZlibFileCrc32(benchmark::State& state) {
  const auto mib = static_cast<std::uint32_t>(state.range(0));
  const std::u16string& path = TestFiles().Path(mib);
  std::vector<std::uint8_t> buffer(kReadStep);
  for (auto _ : state) {
    // Each iteration starts the checksum afresh, while the buffer is allocated once outside the
    // loop. Opening the file is part of the measured time.
    uLong crc = crc32(0, nullptr, 0);
    ReadFile(path, buffer, &crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::uint64_t{mib} * kMiB));
  state.SetLabel(Label(mib));
}

void BM_PlainRead(benchmark::State& state) {
  const auto mib = static_cast<std::uint32_t>(state.range(0));
  const std::u16string& path = TestFiles().Path(mib);
  std::vector<std::uint8_t> buffer(kReadStep);
  // Without a crc this is the same read loop as in BM_ZlibFileCrc32, so the two differ by zlib's
  // work alone.
  for (auto _ : state) benchmark::DoNotOptimize(ReadFile(path, buffer, nullptr));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::uint64_t{mib} * kMiB));
  state.SetLabel(Label(mib));
}

// Resident memory from the kernel's own accounting, in KiB; "5" into clear_refs resets the peak.
long StatusKib(const char* field) {
  platform::FileStream status;
  if (!status.Open(u"/proc/self/status", u"r")) return -1;
  // Files under /proc report no useful size in advance, so a fixed buffer is filled and then cut
  // to what was read.
  std::string text(16384, '\0');
  text.resize(status.Read(text.data(), text.size()));
  const std::size_t at = text.find(std::string(field) + ":");
  // The offset skips the field name and its colon, six characters for "VmRSS:". strtol then passes
  // over the blanks and stops at the unit. A missing field gives -1.
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + std::string(field).size() + 1, nullptr, 10);
}

bool ResetPeakResident() {
  platform::FileStream clear;
  // The flush counts towards the result, so bytes still held in the stream are not taken for a
  // completed reset.
  return clear.Open(u"/proc/self/clear_refs", u"w") && clear.Write("5", 1) == 1 && clear.Flush();
}

void BM_FileCrc32PeakMemory(benchmark::State& state) {
  const auto mib = static_cast<std::uint32_t>(state.range(0));
  const std::u16string& path = TestFiles().Path(mib);
  // -1 stays in the counters when the peak could not be reset or read, which tells "not measured"
  // from a true 0.
  double peakAbove = -1;
  double peakProcess = -1;
  for (auto _ : state) {
    state.PauseTiming();
    // The order matters: reset the peak, read the baseline, run the checksum, then read the peak.
    // Without the reset, VmHWM would still hold the highest point of earlier benchmarks.
    const bool reset = ResetPeakResident();
    const long baseline = StatusKib("VmRSS");
    state.ResumeTiming();
    benchmark::DoNotOptimize(FileCrc32(path.c_str()));
    state.PauseTiming();
    const long peak = StatusKib("VmHWM");
    // A baseline of 10240 KiB and a peak of 12288 KiB give 2.0 MiB above the baseline. The last
    // iteration's figures are the ones reported.
    if (reset && baseline >= 0 && peak >= 0) {
      // Memory the allocator hands back from earlier frees is resident already and adds nothing.
      peakAbove = static_cast<double>(peak - baseline) / 1024.0;
      peakProcess = static_cast<double>(peak) / 1024.0;
    }
    // The timer has to be running again when the body ends, since the next iteration, or the end
    // of the loop, pauses it.
    state.ResumeTiming();
  }
  state.counters["peak_MiB_above_baseline"] = peakAbove;
  state.counters["peak_MiB_of_process"] = peakProcess;
  state.SetLabel(Label(mib));
}

// Arg and UseRealTime become part of the run's name, as in "BM_Crc32OfBuffer/64/real_time". main()
// looks figures up by these names, so a change here must be made there too.
BENCHMARK(BM_Crc32OfBuffer)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_ZlibCrc32OfBuffer)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_FileCrc32)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibFileCrc32)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
// The fixed count keeps the library from choosing its own number of passes over the 1 GiB file.
BENCHMARK(BM_FileCrc32PeakMemory)->Arg(1024)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Done once before the runs, so that no benchmark's time includes building the table.
  BuildCrc32Table();
  // Plain text, as the output is read from logs more often than from terminals.
  RatioReporter reporter(58, RatioReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of speed in this run:\n");
  // A ratio whose benchmarks did not both run, for example because of a filter on the command
  // line, is silently left out.
  reporter.PrintRatio("Crc32OfBuffer 64 MiB vs zlib crc32() over the buffer", "BM_Crc32OfBuffer/64/real_time",
                      "BM_ZlibCrc32OfBuffer/64/real_time", 3.0);
  for (const int mib : {1, 64, 1024}) {
    // For 64 this gives "/64/real_time", which completes the three benchmark names below.
    const std::string arg = "/" + std::to_string(mib) + "/real_time";
    const double zlibTarget = mib == 1 ? 1.0 : 2.0;
    reporter.PrintRatio("FileCrc32 " + Label(static_cast<std::uint32_t>(mib)) + " vs read + zlib crc32()",
                        "BM_FileCrc32" + arg, "BM_ZlibFileCrc32" + arg, zlibTarget);
    // The 1 MiB file is not held against the plain read. For the larger ones 0.6 asks for at least
    // 60% of the read's speed: 6000 MiB/s against 10000 just meets it.
    if (mib != 1) {
      reporter.PrintRatio("FileCrc32 " + Label(static_cast<std::uint32_t>(mib)) + " vs plain read", "BM_FileCrc32" + arg,
                          "BM_PlainRead" + arg, 0.6);
    }
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
