// The client's side of a download: a real ServerConnection fetches a public file, message-based or
// streamed, from a scripted server on loopback whose every answer the fuzzer chooses: the download
// response (error, announced size), file data chunks (honest ones, ones at the wrong offset, ones
// that claim more bytes than they carry), frames of other types, an oversized frame, a stream of
// any length, and how each connection ends. Every byte the server offers as file data carries the
// true file's byte for its offset, so the local file must always be a prefix of the true file.
//
// Checked: after each connection the local file is a prefix of the true file and grew no further
// than that connection's announced size; a re-posted request asks for no more than the client
// holds; a download reported complete, with one size announced throughout, holds exactly the
// file; and no other file of the download folder is touched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection/request_records.h"
#include "connection/server_connection.h"
#include "fuzz/fuzz_support.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "support/log_file.h"
#include "support/utf16.h"

namespace {

using fuzz_support::Frame;
using fuzz_support::Input;
namespace fs = std::filesystem;

char TrueByte(std::uint64_t offset) { return static_cast<char>(offset * 131 + offset / 509 + 17); }

constexpr char16_t kRequestedName[] = u"Brindle\\Brindle.dll";
constexpr int kMaxConnections = 6;

// The server's end of one connection (blocking; every read has a time limit).
class Peer {
 public:
  explicit Peer(platform::SocketHandle socket) : socket_(socket) {}
  ~Peer() { platform::CloseSocket(socket_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ReadExact(void* buffer, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
      if (platform::WaitReadable(socket_, 5000) != 1) return false;
      const int n = platform::SocketReadSome(socket_, out, static_cast<int>(count));
      if (n <= 0) return false;
      out += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool ReadFrame(std::uint16_t& type, std::string& payload) {
    std::uint8_t header[4];
    if (!ReadExact(header, 4)) return false;
    type = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
    payload.assign(static_cast<std::size_t>(header[0] | (header[1] << 8)), '\0');
    return payload.empty() || ReadExact(payload.data(), payload.size());
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = platform::SocketSendSome(socket_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the connection with a reset: the client's next read fails at once.
  void Reset() {
    platform::CloseSocketWithReset(socket_);
    socket_ = platform::kInvalidSocket;
  }

 private:
  platform::SocketHandle socket_;
};

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct World {
  fs::path root;
  fs::path folder;     // the download folder
  fs::path localFile;  // the file the client writes
  platform::SocketHandle listener = platform::kInvalidSocket;
  LogFile log;
  std::unique_ptr<ServerConnection> connection;

  World() {
    root = fuzz_support::MakeScratchFolder("download");
    folder = root / "data";
    localFile = folder / "Brindle.tmp";
    fs::create_directories(folder);
    fs::create_directories(root / "keys");
    fs::create_directories(root / "registry");
    // The connection's cipher opens a key container: a private one, never the user's.
    setenv("ORRERY_KEY_DIR", (root / "keys").c_str(), 1);
    setenv("ORRERY_REGISTRY_DIR", (root / "registry").c_str(), 1);
    const std::uint8_t octets[4] = {127, 0, 77, 1};
    std::uint32_t address = 0;
    std::memcpy(&address, octets, 4);
    listener = platform::ListenTcp(address, 0, 16);
    if (listener == platform::kInvalidSocket) std::abort();
    std::uint32_t ignored = 0;
    std::uint16_t port = 0;
    platform::GetLocalAddress(listener, &ignored, &port);
    connection = std::make_unique<ServerConnection>(address, port);
    // ORRERY_FUZZ_VERBOSE shows the connection's log, to see what a kept input does.
    if (std::getenv("ORRERY_FUZZ_VERBOSE") != nullptr) {
      log.Open(u"/dev/stderr", u"connection log", true);
      connection->SetLog(&log);
    }
    // A stream that the server closed short ends at the first stall test rather than after 20 s.
    connection->SetStallLimitForTest(0.01f);
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

std::string Words(std::uint32_t first, std::uint32_t second) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &first, 4);
  std::memcpy(bytes.data() + 4, &second, 4);
  return bytes;
}

std::string TrueBytes(std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = TrueByte(offset + i);
  return bytes;
}

// A data message that says it starts at `offset` and holds `claimed` bytes, carrying `carried`
// bytes of the true file from `offset` on.
std::string Chunk(std::uint32_t offset, std::uint32_t claimed, std::uint32_t carried) {
  return Frame(kMsgFileData, Words(offset, claimed) + TrueBytes(offset, carried));
}

class Download {
 public:
  Download(Input& in) : in_(in), world_(TheWorld()) {}

  void Run() {
    const bool streamed = in_.Bit();
    // A local file from an earlier run, resumed when the request's offset matches its size.
    std::error_code error;
    fs::remove(world_.localFile, error);
    std::ofstream(world_.folder / "keep.txt", std::ios::binary) << "keep";
    PublicFileRequest request;
    CopyTruncated(request.name, kMaxPathUnits, kRequestedName);
    if (in_.Bit()) {
      const std::uint32_t held = in_.U16() % 9000;
      std::ofstream(world_.localFile, std::ios::binary) << TrueBytes(0, held);
      request.offset = in_.Bit() ? held : in_.U16() % 9000;
    }
    holding_ = FileBytes(world_.localFile).size();
    consistent_ = true;
    announced_ = -1;

    const std::u16string path = FromUtf8(world_.localFile.string());
    world_.connection->RequestPublicFile(request, path.c_str(), streamed ? 1 : 0);
    // The resume rule has run: what is there now is what the client starts from.
    holding_ = FileBytes(world_.localFile).size();

    // A connection's writes are over once the client has come back or ended its request.
    std::int64_t announced = -1;
    for (int connections = 0; connections < kMaxConnections; ++connections) {
      const platform::SocketHandle accepted = Accept();
      AfterConnection(announced);
      if (accepted == platform::kInvalidSocket) break;
      Peer peer(accepted);
      announced = -1;
      Serve(peer, streamed, connections + 1 < kMaxConnections, announced);
    }
    WaitUntilDone();
    AfterConnection(announced);
    const std::uint32_t status = world_.connection->GetStatus();
    if (status == Done && consistent_ && announced_ >= 0) {
      FUZZ_CHECK(FileBytes(world_.localFile) == TrueBytes(0, static_cast<std::size_t>(announced_)));
    }
    FUZZ_CHECK(FileBytes(world_.folder / "keep.txt") == "keep");
    for (const auto& entry : fs::directory_iterator(world_.folder)) {
      FUZZ_CHECK(entry.path() == world_.localFile || entry.path() == world_.folder / "keep.txt");
    }
  }

 private:
  // The next connection of the client, or none once its request has ended.
  platform::SocketHandle Accept() {
    const std::int64_t end = platform::MonotonicNanoseconds() + 10'000'000'000;
    while (platform::MonotonicNanoseconds() < end) {
      if (platform::WaitReadable(world_.listener, 1) == 1) {
        return platform::AcceptConnection(world_.listener, nullptr, nullptr);
      }
      if (world_.connection->GetStatus() != Pending) return platform::kInvalidSocket;
    }
    fuzz_support::PropertyFailed("the client neither reconnected nor ended its request", __FILE__, __LINE__);
  }

  void WaitUntilDone() {
    const std::int64_t end = platform::MonotonicNanoseconds() + 10'000'000'000;
    while (world_.connection->GetStatus() == Pending) {
      FUZZ_CHECK(platform::MonotonicNanoseconds() < end);
      platform::SleepMilliseconds(1);
    }
  }

  // The connection's announced size, or -1 when it announced none.
  void AfterConnection(std::int64_t announced) {
    const std::string content = FileBytes(world_.localFile);
    FUZZ_CHECK(content == TrueBytes(0, content.size()));
    if (content.size() > holding_) {
      FUZZ_CHECK(announced >= 0 && content.size() <= static_cast<std::size_t>(announced));
    }
    holding_ = content.size();
  }

  void Serve(Peer& peer, bool streamed, bool scripted, std::int64_t& announced) {
    std::uint16_t type = 0;
    std::string payload;
    if (!peer.ReadFrame(type, payload)) return;
    FUZZ_CHECK(type == (streamed ? kMsgStreamedRequest : kMsgPublicFileRequest));
    FUZZ_CHECK(payload.size() == sizeof(PublicFileRequest));
    PublicFileRequest asked;
    std::memcpy(&asked, payload.data(), sizeof asked);
    FUZZ_CHECK(std::u16string_view(asked.name) == kRequestedName);
    // The client resumes from what it holds: never from beyond it.
    const std::size_t heldNow = FileBytes(world_.localFile).size();
    FUZZ_CHECK(asked.offset <= heldNow);
    if (!scripted || in_.Empty()) return;

    // The response.
    const std::uint8_t kind = in_.Byte();
    const std::uint32_t error = kind < 224 ? 0 : in_.U32();
    const std::uint32_t size = kind < 192 ? in_.U16() % 20000 : in_.U32();
    const std::uint16_t answerType = streamed ? kMsgStreamedResponse : kMsgDownloadResponse;
    // Each answer goes out in one send: small sends one after the other would wait for the
    // client's delayed acknowledgements.
    std::string out = in_.Bit() ? Frame(99, "junk") : std::string();
    out += Frame(answerType, Words(error, size));
    if (error == 0) {
      // A size below what the client already holds cannot be met by it.
      if ((announced_ >= 0 && announced_ != size) || size < heldNow) consistent_ = false;
      announced_ = size;
      announced = size;
    }
    if (streamed) {
      if (peer.Send(out)) Stream(peer, asked.offset);
    } else {
      Chunks(asked.offset, out);
      peer.Send(out);
    }
  }

  void Chunks(std::uint32_t offset, std::string& out) {
    std::uint32_t next = offset;
    for (int operations = 0; operations < 64 && !in_.Empty(); ++operations) {
      switch (in_.Byte() % 8) {
        case 0:
        case 1:
        case 2: {
          const std::uint32_t n = in_.U16() % (kMaxFileDataBytes + 1);
          out += Chunk(next, n, n);
          next += n;
          break;
        }
        case 3: {
          const auto delta = static_cast<std::int16_t>(in_.U16());
          const std::uint32_t n = in_.Byte();
          out += Chunk(next + static_cast<std::uint32_t>(delta), n, n);
          break;
        }
        case 4: {
          const std::uint32_t n = in_.U16() % kMaxFileDataBytes;
          out += Chunk(next, n + 1 + in_.U16(), n);
          break;
        }
        case 5:
          out += Frame(static_cast<std::uint16_t>(in_.Byte() == 0 ? kMsgDownloadResponse : 7), in_.Piece());
          break;
        case 6: {
          // A length field past the largest payload.
          std::string oversize = Frame(kMsgFileData, std::string(8, '\0'));
          oversize[0] = static_cast<char>(0xFD);
          oversize[1] = static_cast<char>(0x0F);
          out += oversize;
          break;
        }
        default:
          return;
      }
    }
  }

  void Stream(Peer& peer, std::uint32_t offset) {
    // The client starts the stream once it has taken the response.
    std::uint16_t type = 0;
    std::string payload;
    do {
      if (!peer.ReadFrame(type, payload)) return;
    } while (type != kMsgStartStream);
    std::string out;
    bool reset = true;
    for (int operations = 0; operations < 16 && !in_.Empty(); ++operations) {
      const std::uint8_t op = in_.Byte();
      if (op >= 200) {
        // Rarely an orderly close, which the client finds out about only at its stall test, a
        // second later: a code of two bytes, so that mutations do not pick it all the time.
        reset = !(op == 0xC5 && in_.Byte() == 0x3A);
        break;
      }
      const std::size_t n = in_.U16() % 12000;
      out += TrueBytes(offset + out.size(), n);
    }
    if (peer.Send(out) && reset) peer.Reset();
  }

  Input& in_;
  World& world_;
  std::size_t holding_ = 0;
  bool consistent_ = true;
  std::int64_t announced_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Download(in).Run();
  return 0;
}
