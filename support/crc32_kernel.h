// The CRC-32 kernels and file reading behind crc32.h. They work on the running register: start it at 0xFFFFFFFF,
// feed the bytes in any number of pieces, and invert it at the end.
#pragma once

#include <cstddef>
#include <cstdint>

// The process-wide table of 256 entries that BuildCrc32Table fills.
const std::uint32_t* Crc32Table();

// One table step per byte: the reference that every faster kernel must match.
std::uint32_t Crc32UpdateBytewise(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

// True when this processor has carry-less multiplication (and the build has the folding kernels).
bool Crc32FoldingAvailable();
// True when it also has it on 256-bit registers.
bool Crc32WideFoldingAvailable();

// Carry-less-multiplication folding with the widest kernel the processor has; short pieces and
// the tail go through the table. Call it only when Crc32FoldingAvailable().
std::uint32_t Crc32UpdateFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t length);
// The same with the 128-bit kernel only, 64 bytes per step.
std::uint32_t Crc32UpdateNarrowFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

// The fastest kernel of this processor.
std::uint32_t Crc32UpdateFastest(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

// FileCrc32 of the first size bytes of the file, size taken beforehand: a file shorter than size
// by the time it is read (it shrank) has its missing bytes counted as 0.
std::uint32_t FileCrc32OfSize(const char16_t* path, std::uint32_t size);
