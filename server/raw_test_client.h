// A small blocking client of the update protocol for the server's tests: frames out, frames or
// plain bytes in, each wait bounded so that a wrong server fails the test instead of hanging it.
// Test code only.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "server/wire_format.h"

namespace update_server {

struct TestFrame {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> payload;
  std::uint32_t U32(std::size_t at) const { return at + 4 <= payload.size() ? LoadU32(payload.data() + at) : 0xDEADBEEF; }
};

class RawTestClient {
 public:
  RawTestClient() = default;
  ~RawTestClient() { Close(); }
  RawTestClient(const RawTestClient&) = delete;
  RawTestClient& operator=(const RawTestClient&) = delete;

  bool Connect(std::uint32_t address, std::uint16_t port) {
    Close();
    socket_ = platform::CreateSocket(platform::kSocketStream, platform::kProtocolTcp);
    if (socket_ == platform::kInvalidSocket) return false;
    platform::WakeSignal never;
    if (platform::ConnectInterruptible(socket_, address, port, never) != 0) {
      Close();
      return false;
    }
    return true;
  }

  bool SendRaw(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = platform::SocketSendSome(socket_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool SendFrame(std::uint16_t type, std::span<const std::uint8_t> payload = {}) {
    std::vector<std::uint8_t> frame(kFrameHeaderBytes + payload.size());
    StoreU16(frame.data(), static_cast<std::uint16_t>(payload.size()));
    StoreU16(frame.data() + 2, type);
    if (!payload.empty()) std::memcpy(frame.data() + kFrameHeaderBytes, payload.data(), payload.size());
    return SendRaw(frame);
  }

  // Exactly count bytes, or false on end of stream, error or time-out.
  bool ReadExactly(void* buffer, std::size_t count, int timeoutMs = 5000) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
      if (platform::WaitReadable(socket_, timeoutMs) != 1) return false;
      const int n = platform::SocketReadSome(socket_, out + done, static_cast<int>(count - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool ReadFrame(TestFrame* frame, int timeoutMs = 5000) {
    std::uint8_t header[kFrameHeaderBytes];
    if (!ReadExactly(header, sizeof header, timeoutMs)) return false;
    frame->type = LoadU16(header + 2);
    frame->payload.resize(LoadU16(header));
    return frame->payload.empty() || ReadExactly(frame->payload.data(), frame->payload.size(), timeoutMs);
  }

  // Everything until the server closes; false when it does not close in time.
  bool ReadToEnd(std::string* bytes, int timeoutMs = 5000) {
    char chunk[65536];
    for (;;) {
      if (platform::WaitReadable(socket_, timeoutMs) != 1) return false;
      const int n = platform::SocketReadSome(socket_, chunk, sizeof chunk);
      if (n == 0) return true;
      if (n < 0) return platform::LastSocketError() == platform::kErrorConnectionReset;
      bytes->append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True when the server closed the connection (orderly or by reset) within the time, discarding
  // whatever it still sent.
  bool ClosedWithin(int timeoutMs) {
    std::string ignored;
    return ReadToEnd(&ignored, timeoutMs);
  }

  // True when nothing at all arrives (and the connection stays open) for the whole time.
  bool SilentFor(int timeoutMs) { return platform::WaitReadable(socket_, timeoutMs) == 0; }

  void ShutdownSend() { platform::ShutdownSend(socket_); }

  void Close() {
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
  }

  platform::SocketHandle Handle() const { return socket_; }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
};

// Payload of a CRC query: the name's units and one zero unit.
inline std::vector<std::uint8_t> CrcPayload(std::u16string_view name) {
  std::vector<std::uint8_t> payload(2 * name.size() + 2, 0);
  for (std::size_t i = 0; i < name.size(); ++i) StoreU16(payload.data() + 2 * i, name[i]);
  return payload;
}

// Fills a 260-unit name field; units beyond the name stay as given in `units` (zero by default).
inline void StoreNameField(std::uint8_t* field, std::u16string_view units) {
  for (std::size_t i = 0; i < units.size() && i < kNameUnits; ++i) StoreU16(field + 2 * i, units[i]);
}

// The 524-byte public file request.
inline std::vector<std::uint8_t> PublicRequest(std::u16string_view name, std::uint32_t offset) {
  std::vector<std::uint8_t> record(kPublicRequestBytes, 0);
  StoreNameField(record.data(), name);
  StoreU32(record.data() + kPublicRequestOffsetAt, offset);
  return record;
}

}  // namespace update_server
