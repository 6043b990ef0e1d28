#include "support/crc32.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "support/buffered_file.h"
#include "support/crc32_kernel.h"
#include "support/file_utils.h"

namespace {

constexpr std::uint32_t TableEntry(std::uint32_t n) {
  std::uint32_t c = n;
  for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  return c;
}

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) table[n] = TableEntry(n);
  return table;
}

// Complete from the start, so a checksum taken before BuildCrc32Table is still right.
std::array<std::uint32_t, 256> g_table = MakeTable();

// What a shrinking file no longer holds is checksummed as zeros from here.
constexpr std::size_t kZeroRun = 16384;
const std::uint8_t g_zeros[kZeroRun] = {};

}  // namespace

void BuildCrc32Table() {
  for (std::uint32_t n = 0; n < 256; ++n) {
    const std::uint32_t c = TableEntry(n);
    // Entries already right are not rewritten, so a late call never races with readers.
    if (g_table[n] != c) g_table[n] = c;
  }
}

const std::uint32_t* Crc32Table() { return g_table.data(); }

std::uint32_t Crc32UpdateBytewise(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ g_table[(crc ^ data[i]) & 0xFF];
  return crc;
}

std::uint32_t Crc32UpdateFastest(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  return Crc32FoldingAvailable() ? Crc32UpdateFolding(crc, data, length) : Crc32UpdateBytewise(crc, data, length);
}

std::uint32_t Crc32OfBuffer(const void* bytes, std::uint32_t length) { return Crc32Update(0, bytes, length); }

std::uint32_t Crc32Update(std::uint32_t crc, const void* bytes, std::uint32_t length) {
  if (bytes == nullptr) return crc;
  return ~Crc32UpdateFastest(~crc, static_cast<const std::uint8_t*>(bytes), length);
}

std::uint32_t FileCrc32(const char16_t* path) { return FileCrc32OfSize(path, FileSizeOf(path)); }

std::uint32_t FileCrc32OfSize(const char16_t* path, std::uint32_t size) {
  if (size == 0) return 0;

  if (size < kCrcWholeFileLimit) {
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
    if (!bytes) return 0;
    BufferedFile file;
    if (file.OpenForRead(path) == 0) return 0;
    const std::uint32_t got = file.Read(bytes.get(), size);
    std::memset(bytes.get() + got, 0, size - got);
    return Crc32OfBuffer(bytes.get(), size);
  }

  // Large files go through one block; the checksum takes whole runs of the block at a time.
  BufferedFile file;
  file.SetBlockSize(kCrcWholeFileLimit);
  if (file.OpenForRead(path) == 0) return 0;
  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint32_t remaining = size;
  while (remaining != 0) {
    const std::uint8_t* run = nullptr;
    const std::uint32_t n = file.ReadInPlace(&run, remaining);
    if (n == 0) break;
    crc = Crc32UpdateFastest(crc, run, n);
    remaining -= n;
  }
  while (remaining != 0) {
    const std::uint32_t n = remaining < kZeroRun ? remaining : static_cast<std::uint32_t>(kZeroRun);
    crc = Crc32UpdateFastest(crc, g_zeros, n);
    remaining -= n;
  }
  return ~crc;
}
