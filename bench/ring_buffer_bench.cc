// The socket queues' ring buffer writing and reading 8 KiB blocks, against plain memcpy of the
// same blocks into and out of a buffer of the same size. The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "transport/ring_buffer.h"

namespace {

constexpr std::uint32_t kCapacity = 0x20000;  // as the socket wrapper's queues
// A start that is no multiple of the block, so that every sixteenth block wraps at the end.
constexpr std::uint32_t kMisalign = 100;

std::vector<std::uint8_t> Pattern(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

// One block in and one block out per step, with `backlog` bytes always waiting in between (0: the
// block goes straight through, as in the receive queue; 64 KiB: as a send queue that runs ahead).
void BM_RingBufferWriteRead(benchmark::State& state) {
  const auto block = static_cast<std::uint32_t>(state.range(0));
  const auto backlog = static_cast<std::uint32_t>(state.range(1));
  const std::vector<std::uint8_t> source = Pattern(block);
  std::vector<std::uint8_t> destination(block);
  std::vector<std::uint8_t> filler(kMisalign + backlog);
  RingBuffer ring(kCapacity);
  ring.Write(filler.data(), kMisalign);
  ring.Read(filler.data(), kMisalign);
  ring.Write(filler.data(), backlog);
  for (auto _ : state) {
    ring.Write(source.data(), block);
    ring.Read(destination.data(), block);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * block);
}

// The anchor: the same two copies of each block, into a buffer of the same size at a moving
// offset and back out, without any bookkeeping.
void BM_MemcpyWriteRead(benchmark::State& state) {
  const auto block = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::uint8_t> source = Pattern(block);
  std::vector<std::uint8_t> destination(block);
  std::vector<std::uint8_t> storage(kCapacity);
  std::uint32_t offset = 0;
  for (auto _ : state) {
    std::memcpy(storage.data() + offset, source.data(), block);
    std::memcpy(destination.data(), storage.data() + offset, block);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
    offset += block;
    if (offset + block > kCapacity) offset = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * block);
}

BENCHMARK(BM_RingBufferWriteRead)->Args({8192, 0})->Args({8192, 65536});
BENCHMARK(BM_MemcpyWriteRead)->Arg(8192);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of speed in this run:\n");
  reporter.PrintRatio("RingBuffer 8 KiB blocks vs memcpy", "BM_RingBufferWriteRead/8192/0", "BM_MemcpyWriteRead/8192",
                      0.5);
  reporter.PrintRatio("RingBuffer 8 KiB blocks, 64 KiB waiting, vs memcpy", "BM_RingBufferWriteRead/8192/65536",
                      "BM_MemcpyWriteRead/8192", 0.5);
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
