// The socket wrapper's receive path: the fuzzer writes a byte stream to the wrapper's socket in
// pieces of its choosing, calling ReceiveNetMessage in between. The messages that come out must be
// exactly those of a small model of the framing (a 16-bit length of at most 4092, a 16-bit type,
// the payload), in order, each whole; a frame that announces more ends the connection, and the
// model's frames before it must all have come out. Bytes after the last whole frame never do.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/socket_pair.h"
#include "transport/socket_wrapper.h"

namespace {

using fuzz_support::Input;

struct Frame {
  std::uint16_t type;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

// The frames of the stream, and whether it runs into a frame that is too long.
std::vector<Frame> ModelFrames(std::string_view stream, bool& oversize) {
  std::vector<Frame> frames;
  oversize = false;
  std::size_t at = 0;
  while (stream.size() - at >= 2) {
    const auto length = static_cast<std::uint32_t>(static_cast<unsigned char>(stream[at]) |
                                                   (static_cast<unsigned char>(stream[at + 1]) << 8));
    if (length > kMaxPayload) {
      oversize = true;
      break;
    }
    if (stream.size() - at < 4 + length) break;
    const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(stream[at + 2]) |
                                                 (static_cast<unsigned char>(stream[at + 3]) << 8));
    frames.push_back({type, std::string(stream.substr(at + 4, length))});
    at += 4 + length;
  }
  return frames;
}

class Harness {
 public:
  Harness() {
    FUZZ_CHECK(pair_.Ready());
    platform::SetNonBlocking(pair_.ours, true);
    platform::SetNonBlocking(pair_.theirs, true);
    wrapper_.socket = pair_.theirs;
    pair_.theirs = platform::kInvalidSocket;
    wrapper_.state = SocketState::Connected;
  }
  ~Harness() {
    // A wrapper still connected lets go of its socket without the orderly close's pause.
    if (wrapper_.socket != platform::kInvalidSocket) {
      platform::CloseSocket(wrapper_.socket);
      wrapper_.socket = platform::kInvalidSocket;
      wrapper_.state = SocketState::Closed;
    }
  }

  // One ReceiveNetMessage; false once the wrapper has closed.
  bool Receive() {
    if (wrapper_.state == SocketState::Closed) return false;
    if (wrapper_.ReceiveNetMessage(message_) == 1) {
      FUZZ_CHECK(message_.length <= kMaxPayload);
      FUZZ_CHECK(message_.writeCursor == message_.payload + message_.length);
      const auto* payload = reinterpret_cast<const char*>(message_.payload);
      received_.push_back({message_.type, std::string(payload, message_.length)});
    }
    return wrapper_.state != SocketState::Closed;
  }

  // Writes the bytes in pieces of at most `piece` bytes, receiving `calls` times after each; false
  // once the wrapper has closed.
  bool Write(std::string_view bytes, std::size_t piece, int calls) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      const int sent = platform::SocketSendSome(pair_.ours, bytes.data() + at, static_cast<int>(n));
      if (sent > 0) {
        at += static_cast<std::size_t>(sent);
        written_.append(bytes.substr(at - static_cast<std::size_t>(sent), static_cast<std::size_t>(sent)));
        for (int i = 0; i < calls; ++i) {
          if (!Receive()) return false;
        }
      } else {
        FUZZ_CHECK(platform::LastSocketError() == platform::kErrorWouldBlock);
        // The socket is full: only the wrapper can make room.
        if (!Receive()) return false;
      }
    }
    return true;
  }

  // Takes whatever whole frames are left; with closePeer the peer's end closes first, and the
  // wrapper must then turn Closed.
  void Drain(bool closePeer) {
    if (closePeer) platform::ShutdownSend(pair_.ours);
    for (int idle = 0; idle < 3;) {
      const std::size_t before = received_.size();
      if (!Receive()) break;
      const bool pending = platform::WaitReadable(wrapper_.socket, 0) == 1;
      idle = (received_.size() == before && !pending) ? idle + 1 : 0;
    }
    if (closePeer) FUZZ_CHECK(wrapper_.state == SocketState::Closed);
  }

  void Check() const {
    bool oversize = false;
    const std::vector<Frame> expected = ModelFrames(written_, oversize);
    FUZZ_CHECK(received_ == expected);
    if (oversize) FUZZ_CHECK(wrapper_.state == SocketState::Closed);
  }

  bool Closed() const { return wrapper_.state == SocketState::Closed; }

 private:
  fuzz_support::SocketPair pair_;
  Tarn_SocketWrapper wrapper_;
  NetMessage message_;
  std::vector<Frame> received_;
  std::string written_;
};

// A well-formed frame with a payload of `length` bytes that differ from one frame to the next.
std::string MakeFrame(std::uint16_t type, std::uint16_t length, std::uint8_t seed) {
  std::string frame(4 + length, '\0');
  frame[0] = static_cast<char>(length & 0xFF);
  frame[1] = static_cast<char>(length >> 8);
  frame[2] = static_cast<char>(type & 0xFF);
  frame[3] = static_cast<char>(type >> 8);
  for (std::size_t i = 0; i < length; ++i) frame[4 + i] = static_cast<char>(seed + i * 7);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Harness harness;
  std::string pending;
  bool open = true;
  int operations = 0;
  while (open && !in.Empty() && ++operations < 200) {
    switch (in.Byte() % 4) {
      case 0:
        pending.append(in.Piece());
        break;
      case 1: {
        const std::uint16_t type = in.U16();
        // Now and then one beyond the largest payload.
        const std::uint16_t length = static_cast<std::uint16_t>(in.U16() % (kMaxPayload + 8));
        pending += MakeFrame(type, length, in.Byte());
        break;
      }
      case 2: {
        const std::size_t piece = in.U16() % 9000 + 1;
        const int calls = in.Byte() % 4;
        open = harness.Write(pending, piece, calls);
        pending.clear();
        break;
      }
      default: {
        const int calls = in.Byte() % 8;
        for (int i = 0; i < calls && open; ++i) open = harness.Receive();
        break;
      }
    }
  }
  if (open) open = harness.Write(pending, 65536, 1);
  if (open) harness.Drain(operations % 2 == 0);
  harness.Check();
  return 0;
}
