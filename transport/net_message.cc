/*
 * Fills, empties and copies messages while keeping length and writeCursor in step, so that the
 * memory stays a valid frame. Both copy operations end in the raw-frame CopyFrom, which sets the
 * cursor from this message's own payload and never takes over the source's pointer.
 */
#include "transport/net_message.h"

#include <cstring>

NetMessage::NetMessage(std::uint16_t messageType) : length(0), type(messageType), writeCursor(payload) {}

NetMessage::NetMessage(const NetMessage& other) : length(0), type(0), writeCursor(payload) { CopyFrom(other); }

NetMessage& NetMessage::operator=(const NetMessage& other) {
  CopyFrom(other);
  return *this;
}

void NetMessage::Reset() { Reset(0); }

void NetMessage::Reset(std::uint16_t messageType) {
  length = 0;
  type = messageType;
  writeCursor = payload;
}

int NetMessage::Append(const void* data, std::uint16_t count) {
  if (std::uint32_t{length} + count > kMaxPayload) return 0;
  // Skipped for zero bytes because memcpy may not be given a null pointer even then.
  if (count > 0) std::memcpy(writeCursor, data, count);
  writeCursor += count;
  length = static_cast<std::uint16_t>(length + count);
  return 1;
}

void NetMessage::CopyFrom(const void* frame) {
  const auto* bytes = static_cast<const std::uint8_t*>(frame);
  std::uint16_t frameLength = 0;
  std::uint16_t frameType = 0;
  // memcpy, as a frame inside a byte buffer may not be aligned for 16-bit reads.
  std::memcpy(&frameLength, bytes, sizeof frameLength);
  std::memcpy(&frameType, bytes + sizeof frameLength, sizeof frameType);
  if (frameLength > kMaxPayload) frameLength = static_cast<std::uint16_t>(kMaxPayload);
  // memmove: the frame may be this message's own bytes.
  if (frameLength > 0) std::memmove(payload, bytes + kFrameHeaderSize, frameLength);
  length = frameLength;
  type = frameType;
  writeCursor = payload + frameLength;
}

void NetMessage::CopyFrom(const NetMessage& other) { CopyFrom(other.Frame()); }
