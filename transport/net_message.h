// The frame that the launcher and the update server exchange: a 16-bit payload length, a 16-bit
// type and up to 4092 payload bytes, back to back on the TCP stream. The first 4 + length bytes of
// a NetMessage in memory are the frame exactly as it travels, so sending and receiving copy bytes
// and nothing is encoded.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr std::uint32_t kFrameHeaderSize = 4;
inline constexpr std::uint32_t kMaxPayload = 4092;
inline constexpr std::uint32_t kMaxFrameSize = kFrameHeaderSize + kMaxPayload;

struct NetMessage {
  // An empty message of the given type. The payload bytes are left as they are.
  NetMessage(std::uint16_t messageType = 0);
  NetMessage(const NetMessage& other);
  NetMessage& operator=(const NetMessage& other);

  // Makes the message empty: length 0, the given type (0 without one), cursor at the start. The
  // payload bytes are not cleared.
  void Reset();
  void Reset(std::uint16_t messageType);

  // Appends count bytes behind the payload. Returns 1, or 0 with nothing changed when the payload
  // would grow beyond kMaxPayload bytes: an append is never partial.
  int Append(const void* data, std::uint16_t count);

  // Makes this message a copy of a frame in wire form (header, then `length` payload bytes), such
  // as a received frame or another message's Frame(). A length field above kMaxPayload is cut to
  // kMaxPayload so the record is never overrun; the receive path rejects such frames earlier.
  void CopyFrom(const void* frame);
  void CopyFrom(const NetMessage& other);

  // The frame in wire form and its size in bytes (length + 4).
  const std::uint8_t* Frame() const { return reinterpret_cast<const std::uint8_t*>(this); }
  std::uint32_t FrameSize() const { return kFrameHeaderSize + length; }

  std::uint16_t length;
  std::uint16_t type;
  std::uint8_t payload[kMaxPayload];
  // Where the next Append writes; always payload + length.
  std::uint8_t* writeCursor;
};

// The header fields travel little-endian and are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the frame header is little-endian in memory");
static_assert(std::is_standard_layout_v<NetMessage>);
static_assert(offsetof(NetMessage, length) == 0);
static_assert(offsetof(NetMessage, type) == 2);
static_assert(offsetof(NetMessage, payload) == kFrameHeaderSize);
static_assert(offsetof(NetMessage, writeCursor) >= kMaxFrameSize);
