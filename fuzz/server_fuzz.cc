// The update server's request handling: one client session on a socket pair, fed CRC queries,
// public and streamed file requests, secure requests (a real key blob with a record the fuzzer
// writes, or bytes of its own) and raw bytes. The session serves a folder whose files all hold
// the same byte pattern; beside it lie a secret file and symbolic links that point at it.
//
// Checked on everything the session sends: well-formed frames of the answer types only; every
// announced size is the size of a served file and every CRC answer the CRC of one (or 0); data
// chunks follow on from the requested offset and carry the served pattern; a stream carries no
// more than the file's rest. So no request reads the secret. Names the server accepts split into
// safe components, and no log line carries a control character.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/socket_pair.h"
#include "platform/crypto_provider.h"
#include "server/client_session.h"
#include "server/served_name.h"
#include "server/server_log.h"
#include "server/update_server.h"
#include "server/wire_format.h"
#include "support/crc32.h"
#include "support/transfer_cipher.h"
#include "support/utf16.h"

namespace {

using fuzz_support::Frame;
using fuzz_support::Input;
using fuzz_support::Units;
namespace fs = std::filesystem;
using namespace update_server;

// Every served byte: the pattern at its offset in the file.
char ServedByte(std::uint64_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 251) % 26); }
constexpr char kSecret[] = "SECRET SECRET SECRET SECRET SECRET";
const std::uint8_t kTransferKey[5] = {0x11, 0x22, 0x33, 0x44, 0x55};

struct World {
  fs::path root;
  ServerOptions options;
  ServerLog log;
  std::unique_ptr<platform::CryptKey> key;
  std::vector<std::uint8_t> keyBlob;  // the SIMPLEBLOB of kTransferKey under the server's key
  std::set<std::uint64_t> servedSizes;
  std::set<std::uint32_t> servedCrcs;
  CrcCache crcCache;
  std::atomic<int> faulted{0};
  std::vector<std::string> logLines;

  void Serve(const fs::path& file, std::size_t size) {
    fs::create_directories(file.parent_path());
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = ServedByte(i);
    std::ofstream(file, std::ios::binary) << bytes;
    servedSizes.insert(size);
    servedCrcs.insert(Crc32OfBuffer(bytes.data(), static_cast<std::uint32_t>(size)));
  }

  World() {
    root = fuzz_support::MakeScratchFolder("server");
    Serve(root / "served" / "Brindle" / "Brindle.dll", 9000);
    Serve(root / "served" / "Brindle" / "Brindle.dll.sig", 72);
    Serve(root / "served" / "a.txt", 5);
    Serve(root / "served" / "empty", 0);
    Serve(root / "secure" / "Brindle" / "Brindle.dll", 4084 * 2 + 1);
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "secret.txt", std::ios::binary) << kSecret;
    fs::create_symlink("../outside/secret.txt", root / "served" / "secret.txt");
    fs::create_symlink("../outside", root / "served" / "outside");
    fs::create_symlink("../../outside/secret.txt", root / "secure" / "Brindle" / "secret.txt");
    fs::create_symlink(root / "outside", root / "served" / "Brindle" / "absolute");
    options.servedFolder = FromUtf8((root / "served").string());
    options.secureFolder = FromUtf8((root / "secure").string());
    options.idleTimeoutMs = 60000;
    std::string why;
    if (!log.Open(u"", [this](std::string_view line) { logLines.emplace_back(line); }, &why)) std::abort();
    if (platform::CreatePrivateKeyFile(FromUtf8((root / "key.pem").string()), key) != platform::kCryptOk) {
      std::abort();
    }
    std::unique_ptr<platform::TransferKey> transfer;
    if (platform::ImportTransferKey(kTransferKey, transfer) != platform::kCryptOk) std::abort();
    std::uint32_t length = 0;
    platform::ExportTransferKeyBlob(*transfer, key.get(), nullptr, length);
    keyBlob.resize(length);
    if (platform::ExportTransferKeyBlob(*transfer, key.get(), keyBlob.data(), length) != platform::kCryptOk) {
      std::abort();
    }
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

// What the client has asked, in order, so the answers can be checked against it.
struct Asked {
  std::uint16_t type;
  std::uint32_t offset;
};

// Reads the session's output as a client would and checks it.
class AnswerChecker {
 public:
  void Feed(std::string_view bytes) {
    buffer_.append(bytes);
    Parse();
  }
  void Expect(std::uint16_t type, std::uint32_t offset) { asked_.push_back({type, offset}); }
  // After raw bytes the requests are not known: answers are then checked for what they carry
  // alone, and a stream's bytes no more.
  void NoLongerKnowRequests() { lenient_ = true; }

 private:
  void Parse() {
    const World& world = TheWorld();
    while (true) {
      if (streaming_ && lenient_) return;
      if (streamLeft_ > 0 || streaming_) {
        const std::size_t n = std::min<std::size_t>(buffer_.size(), streamLeft_);
        for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(buffer_[i] == ServedByte(streamAt_ + i));
        FUZZ_CHECK(buffer_.size() == n);  // nothing follows a stream
        streamAt_ += n;
        streamLeft_ -= n;
        buffer_.clear();
        return;
      }
      if (buffer_.size() < 4) return;
      const std::uint32_t length = LoadU16(reinterpret_cast<const std::uint8_t*>(buffer_.data()));
      FUZZ_CHECK(length <= kMaxPayloadBytes);
      if (buffer_.size() < 4 + length) return;
      const std::uint16_t type = LoadU16(reinterpret_cast<const std::uint8_t*>(buffer_.data()) + 2);
      const auto* payload = reinterpret_cast<const std::uint8_t*>(buffer_.data()) + 4;
      switch (type) {
        case kTypePing:
          FUZZ_CHECK(length == 0);
          Answered(kTypePing);
          break;
        case kTypeCrc: {
          FUZZ_CHECK(length == 4);
          const std::uint32_t crc = LoadU32(payload);
          FUZZ_CHECK(crc == 0 || world.servedCrcs.count(crc) == 1);
          Answered(kTypeCrc);
          break;
        }
        case kTypeDownloadResponse:
        case kTypeStreamedResponse: {
          FUZZ_CHECK(length == 8);
          const Asked asked = Answered(type == kTypeDownloadResponse ? kTypePublicFile : kTypeStreamedFile);
          const std::uint32_t error = LoadU32(payload);
          const std::uint32_t size = LoadU32(payload + 4);
          if (error != kServerOk) {
            FUZZ_CHECK(size == 0 && error <= kServerErrTooLarge);
            break;
          }
          FUZZ_CHECK(world.servedSizes.count(size) == 1);
          FUZZ_CHECK(lenient_ || asked.offset <= size);
          chunkStarted_ = false;
          if (type == kTypeDownloadResponse) {
            chunkAt_ = asked.offset;
            chunkEnd_ = size;
          } else {
            streaming_ = true;
            streamAt_ = asked.offset;
            streamLeft_ = size - asked.offset;
          }
          break;
        }
        case kTypeFileData: {
          FUZZ_CHECK(length >= 8);
          const std::uint32_t offset = LoadU32(payload);
          const std::uint32_t count = LoadU32(payload + 4);
          FUZZ_CHECK(count == length - 8);
          if (lenient_ && !chunkStarted_) chunkAt_ = offset;
          chunkStarted_ = true;
          FUZZ_CHECK(offset == chunkAt_ && count <= chunkEnd_ - chunkAt_);
          for (std::uint32_t i = 0; i < count; ++i) {
            FUZZ_CHECK(static_cast<char>(payload[8 + i]) == ServedByte(offset + i));
          }
          chunkAt_ += count;
          break;
        }
        default:
          fuzz_support::PropertyFailed("an answer of a type the server does not send", __FILE__, __LINE__);
      }
      buffer_.erase(0, 4 + length);
    }
  }

  // The request that this answer belongs to: the oldest unanswered one, of the answer's kind.
  Asked Answered(std::uint16_t requestType) {
    if (lenient_) return {requestType, 0};
    FUZZ_CHECK(!asked_.empty());
    const Asked asked = asked_.front();
    asked_.pop_front();
    const bool secure = asked.type == kTypeSecureDownload && requestType == kTypeStreamedFile;
    FUZZ_CHECK(asked.type == requestType || secure);
    return asked;
  }

  std::string buffer_;
  std::deque<Asked> asked_;
  std::uint64_t chunkAt_ = 0;
  std::uint64_t chunkEnd_ = 0;
  bool lenient_ = false;
  bool chunkStarted_ = false;
  bool streaming_ = false;
  std::uint64_t streamAt_ = 0;
  std::uint64_t streamLeft_ = 0;
};

void CheckAcceptedName(std::u16string_view text) {
  ServedName name;
  if (SplitServedName(text, &name) != NameFault::kNone) return;
  FUZZ_CHECK(!name.components.empty() && text.size() <= kMaxNameUnits);
  for (const std::u16string& c : name.components) {
    FUZZ_CHECK(!c.empty() && c != u"." && c != u"..");
    for (const char16_t u : c) FUZZ_CHECK(u >= 0x20 && u != 0x7F && u != u'/' && u != u'\\' && u != u':');
  }
}

// A name: one the server serves or traps, spelled as the fuzzer likes, or units of its own.
std::u16string PickName(Input& in) {
  static const char16_t* const kNames[] = {
      u"Brindle\\Brindle.dll", u"Brindle/Brindle.dll.sig", u"a.txt", u"empty", u"secret.txt",
      u"outside\\secret.txt", u"Brindle\\absolute\\secret.txt", u"Brindle\\..\\a.txt", u"Brindle\\secret.txt",
      u"BRINDLE\\brindle.dll", u"Brindle"};
  const std::uint8_t pick = in.Byte();
  if (pick < 128) return kNames[pick % std::size(kNames)];
  return Units(in.Piece());
}

// The name field of a request record: the units, zero-filled to 260 (or cut there).
void PutNameField(std::string& record, std::size_t at, std::u16string_view name) {
  for (std::size_t i = 0; i < kNameUnits && i < name.size(); ++i) {
    StoreU16(reinterpret_cast<std::uint8_t*>(record.data()) + at + 2 * i, name[i]);
  }
}

class Session {
 public:
  Session() {
    FUZZ_CHECK(pair_.Ready());
    platform::SetNonBlocking(pair_.ours, true);
    platform::SetNonBlocking(pair_.theirs, true);
    context_.options = &TheWorld().options;
    context_.log = &TheWorld().log;
    context_.exchangeKey = TheWorld().key.get();
    context_.crcCache = &TheWorld().crcCache;
    context_.faultedSoFar = &TheWorld().faulted;
    context_.frames.assign(kSharedFrameBytes, 0);
    session_ = std::make_unique<ClientSession>(pair_.theirs, 0x0100007F, 40000, 0);
    pair_.theirs = platform::kInvalidSocket;
  }

  AnswerChecker& Checker() { return checker_; }

  void Send(std::string_view bytes) {
    std::size_t at = 0;
    for (int rounds = 0; at < bytes.size() && rounds < 1000; ++rounds) {
      const int n = platform::SocketSendSome(pair_.ours, bytes.data() + at, static_cast<int>(bytes.size() - at));
      if (n > 0) at += static_cast<std::size_t>(n);
      Run();
      if (!session_) return;
    }
  }

  void CloseOurSide() {
    platform::ShutdownSend(pair_.ours);
    Run();
  }

  // Lets the session work until it waits on the client, reading what it sends.
  void Run() {
    for (int round = 0; round < 64; ++round) {
      const std::size_t before = received_;
      if (session_) {
        context_.nowMs += 1;
        std::uint32_t events = session_->Interests() | platform::kPollReadable;
        session_->OnReady(events, context_);
        if (session_->Finished()) session_.reset();
      }
      ReadAnswers();
      if (received_ == before && (!session_ || (session_->Interests() & platform::kPollWritable) == 0)) return;
    }
  }

 private:
  void ReadAnswers() {
    char chunk[65536];
    for (;;) {
      const int n = platform::SocketReadSome(pair_.ours, chunk, sizeof chunk);
      if (n <= 0) return;
      received_ += static_cast<std::size_t>(n);
      checker_.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
  }

  fuzz_support::SocketPair pair_;
  SessionContext context_;
  std::unique_ptr<ClientSession> session_;
  AnswerChecker checker_;
  std::size_t received_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  world.logLines.clear();
  Input in(data, size);
  Session session;
  for (int operations = 0; !in.Empty() && operations < 32; ++operations) {
    switch (in.Byte() % 7) {
      case 0:
        // Raw bytes: a frame the server does not expect, or one cut short.
        session.Checker().NoLongerKnowRequests();
        session.Send(in.Piece());
        break;
      case 1: {
        const std::u16string name = PickName(in);
        CheckAcceptedName(name);
        std::string payload;
        for (const char16_t u : name) payload += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        if (!in.Bit()) payload += std::string(2, '\0');
        if (payload.size() > kMaxPayloadBytes) payload.resize(kMaxPayloadBytes);
        session.Checker().Expect(kTypeCrc, 0);
        session.Send(Frame(kTypeCrc, payload));
        break;
      }
      case 2:
      case 3: {
        const std::uint16_t type = in.Bit() ? kTypeStreamedFile : kTypePublicFile;
        const std::u16string name = PickName(in);
        CheckAcceptedName(name);
        std::string record(kPublicRequestBytes, '\0');
        PutNameField(record, 0, name);
        const std::uint32_t offset = in.Bit() ? in.U32() : in.U16() % 10000;
        StoreU32(reinterpret_cast<std::uint8_t*>(record.data()) + kPublicRequestOffsetAt, offset);
        session.Checker().Expect(type, offset);
        session.Send(Frame(type, record));
        break;
      }
      case 4: {
        std::string payload;
        std::uint32_t offset = 0;
        if (in.Bit()) {
          // A record under a key blob that unwraps, so the record itself is read.
          std::string record(kDownloadRequestBytes, '\0');
          auto* r = reinterpret_cast<std::uint8_t*>(record.data());
          StoreU32(r + kDownloadKindAt, in.Bit() ? kDownloadKindSecure : in.U32());
          const std::u16string name = PickName(in);
          PutNameField(record, kDownloadNameAt, name);
          StoreU32(r + kDownloadVersionAt, in.U32());
          StoreU16(r + kDownloadGameAt, in.U16());
          offset = in.Bit() ? in.U32() : in.U16() % 10000;
          StoreU32(r + kDownloadOffsetAt, offset);
          Rc4Apply(kTransferKey, r, kDownloadRequestBytes);
          std::uint8_t length[4];
          StoreU32(length, static_cast<std::uint32_t>(world.keyBlob.size()));
          payload.assign(reinterpret_cast<const char*>(length), 4);
          payload.append(world.keyBlob.begin(), world.keyBlob.end());
          payload += record;
          // Now and then one byte changed anywhere.
          const std::uint16_t flip = in.U16();
          if (flip < payload.size()) payload[flip] = static_cast<char>(payload[flip] ^ (in.Byte() | 1));
        } else {
          payload = std::string(in.Piece());
        }
        session.Checker().Expect(kTypeSecureDownload, offset);
        session.Send(Frame(kTypeSecureDownload, payload));
        break;
      }
      case 5:
        session.Send(Frame(kTypeStartStream, in.Piece()));
        break;
      default:
        session.CloseOurSide();
        break;
    }
  }
  session.Run();
  // ORRERY_FUZZ_VERBOSE shows the server's log, to see what a kept input does.
  static const bool verbose = std::getenv("ORRERY_FUZZ_VERBOSE") != nullptr;
  for (const std::string& line : world.logLines) {
    if (verbose) std::fprintf(stderr, "server: %s\n", line.c_str());
    for (const char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  }
  return 0;
}
