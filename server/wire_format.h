// The update protocol as the server sees it: message types, frame and record sizes, and the
// little-endian field access that every payload uses.
#pragma once

#include <cstdint>

namespace update_server {

inline constexpr std::uint16_t kTypePing = 0;
inline constexpr std::uint16_t kTypeCrc = 2;
inline constexpr std::uint16_t kTypePublicFile = 3;
inline constexpr std::uint16_t kTypeDownloadResponse = 4;
inline constexpr std::uint16_t kTypeFileData = 5;
inline constexpr std::uint16_t kTypeSecureDownload = 15;
inline constexpr std::uint16_t kTypeStreamedFile = 24;
inline constexpr std::uint16_t kTypeStreamedResponse = 25;
inline constexpr std::uint16_t kTypeStartStream = 26;
// Sent by the junk-message fault: a type that no request waits for.
inline constexpr std::uint16_t kTypeJunk = 99;

inline constexpr std::uint32_t kFrameHeaderBytes = 4;
inline constexpr std::uint32_t kMaxPayloadBytes = 4092;
inline constexpr std::uint32_t kMaxFrameBytes = kFrameHeaderBytes + kMaxPayloadBytes;
// File bytes in one data message: the payload less its offset and length words.
inline constexpr std::uint32_t kMaxChunkBytes = kMaxPayloadBytes - 8;

// Names travel as 260 UTF-16LE units, zero-filled after the text.
inline constexpr std::uint32_t kNameUnits = 260;
inline constexpr std::uint32_t kPublicRequestBytes = 524;  // name, u32 offset
inline constexpr std::uint32_t kPublicRequestOffsetAt = 520;

// The download request record of a secure download and the fields the server reads.
inline constexpr std::uint32_t kDownloadRequestBytes = 732;
inline constexpr std::uint32_t kDownloadKindAt = 0;
inline constexpr std::uint32_t kDownloadNameAt = 4;
inline constexpr std::uint32_t kDownloadVersionAt = 524;
inline constexpr std::uint32_t kDownloadGameAt = 528;
inline constexpr std::uint32_t kDownloadOffsetAt = 532;
inline constexpr std::uint32_t kDownloadKindSecure = 3;

inline std::uint16_t LoadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void StoreU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void StoreU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace update_server
