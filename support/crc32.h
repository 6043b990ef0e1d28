// The standard CRC-32 (reflected polynomial 0xEDB88320, as in IEEE 802.3 and zlib) of a buffer, of a
// stream taken piece by piece, and of a whole file.
#pragma once

#include <cstdint>

// Fills the process-wide table of 256 entries. The table is also complete before the first call,
// so a checksum taken before start-up has run is still right; a repeated call changes nothing.
void BuildCrc32Table();

// CRC-32 of length bytes; 0 for an empty buffer (and for a null pointer).
std::uint32_t Crc32OfBuffer(const void* bytes, std::uint32_t length);

// Carries the CRC-32 crc of the bytes seen so far on over length more, so a stream can be checksummed
// piece by piece: start from 0 (the CRC-32 of nothing) and pass each result to the next call; the last
// equals Crc32OfBuffer of all the pieces joined. A null pointer adds nothing.
std::uint32_t Crc32Update(std::uint32_t crc, const void* bytes, std::uint32_t length);

// CRC-32 of the bytes of the file the path names (of its size when the reading begins; bytes that
// a shrinking file no longer holds count as 0). 0 for a missing file, a folder, an empty file or a
// file that cannot be read.
std::uint32_t FileCrc32(const char16_t* path);

// Files of this size and more are read through one block of this size instead of as a whole.
inline constexpr std::uint32_t kCrcWholeFileLimit = 0x200000;
