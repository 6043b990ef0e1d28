// One client connection of the update server: reads a request frame, answers it, and feeds file
// data to the socket as fast as it drains, holding at most one fixed buffer per connection. The
// event loop (update_server.cc) owns the sessions and calls them when their socket is ready or
// their answer delay has passed; a session never blocks on its socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/confined_file.h"
#include "platform/crypto_provider.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "server/served_name.h"
#include "server/server_log.h"
#include "server/update_server.h"
#include "server/wire_format.h"

namespace update_server {

// CRC-32 answers by file, so that repeated queries for an unchanged file cost no reading.
class CrcCache {
 public:
  // The cached CRC when the file still has this stamp.
  bool Find(const std::u16string& key, const platform::FileStamp& stamp, std::uint32_t* crc) const;
  void Store(const std::u16string& key, const platform::FileStamp& stamp, std::uint32_t crc);

 private:
  struct Entry {
    platform::FileStamp stamp;
    std::uint32_t crc = 0;
  };
  std::unordered_map<std::u16string, Entry> entries_;
};

// Bytes of SessionContext::frames: sixteen whole frames.
inline constexpr std::size_t kSharedFrameBytes = 16 * kMaxFrameBytes;

// What the sessions of one event loop share: set up by the server before the loop runs.
struct SessionContext {
  const ServerOptions* options = nullptr;
  ServerLog* log = nullptr;
  const platform::CryptKey* exchangeKey = nullptr;  // null: secure downloads are refused
  CrcCache* crcCache = nullptr;
  std::atomic<int>* faultedSoFar = nullptr;  // requests that got the configured faults, server-wide
  std::int64_t nowMs = 0;  // the loop's clock for this round
  // Data messages on their way to a socket: built here and sent at once, so that only what a
  // socket does not take stays with its session. One for all sessions, as they share one thread.
  std::vector<std::uint8_t> frames;
};

class ClientSession {
 public:
  ClientSession(platform::SocketHandle socket, std::uint32_t peerAddress, std::uint16_t peerPort,
                std::int64_t nowMs);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  platform::SocketHandle Socket() const { return socket_; }
  const std::string& Peer() const { return peer_; }

  // The socket is ready (kPoll* bits).
  void OnReady(std::uint32_t events, SessionContext& context);
  // The answer delay has passed (at WakeAtMs).
  void OnWake(SessionContext& context);
  // Closes the connection because it made no progress for the idle time.
  void OnIdle(SessionContext& context);

  // The readiness the session waits for (kPollReadable, kPollWritable), when not finished.
  std::uint32_t Interests() const;
  // True once the connection is to be closed; the loop then removes and destroys the session.
  bool Finished() const { return phase_ == Phase::kClosed; }
  // When the delayed answer is due; -1 when none is.
  std::int64_t WakeAtMs() const { return phase_ == Phase::kDelayed ? wakeAtMs_ : -1; }
  // Whether the idle time-out applies now, and since when nothing moved.
  bool CanIdle() const { return phase_ != Phase::kDelayed && phase_ != Phase::kClosed; }
  std::int64_t LastActivityMs() const { return lastActivityMs_; }

 private:
  enum class Phase {
    kAwaitRequest,  // reading the next request frame
    kDelayed,       // a request is held until the answer delay has passed
    kAnswering,     // sending an answer, and the data messages of a public file after it
    kAwaitStart,    // the streamed answer is out; waiting for the start message
    kStreaming,     // sending the plain bytes of a streamed download
    kLingering,     // the stream is complete; waiting for the client to close
    kStalled,       // a stall fault holds the transfer; waiting for the client to close
    kClosed,
  };
  enum class CutAction { kNone, kDrop, kStall };

  void ReadFrames(SessionContext& context);
  void DiscardInput(SessionContext& context);
  void ProcessFrames(SessionContext& context);
  void HandleRequest(std::uint16_t type, const std::uint8_t* payload, std::uint32_t length,
                     SessionContext& context);
  void AnswerCrc(const std::uint8_t* payload, std::uint32_t length, SessionContext& context);
  void AnswerFileRequest(std::uint16_t type, const std::uint8_t* payload, std::uint32_t length,
                         SessionContext& context);
  void AnswerSecureRequest(const std::uint8_t* payload, std::uint32_t length, SessionContext& context);
  // Answers a request for the named file under root from offset, whose name was read with fault:
  // the file's size and then its bytes, or the error (logged after description).
  void AnswerWithFile(const std::u16string& root, const ServedName& name, NameFault fault, std::uint32_t offset,
                      const std::string& description, std::uint16_t answerType, bool streamed,
                      SessionContext& context);
  // Opens the named file under root and checks it against the offset; kServerOk or an error code.
  std::uint32_t OpenForTransfer(const std::u16string& root, const ServedName& name, std::uint32_t offset,
                                std::string* detail);
  void BeginTransfer(bool streamed, std::uint32_t offset, SessionContext& context);
  void SendAnswer(std::uint16_t type, std::uint32_t error, std::uint32_t size);

  bool AppendFrame(std::uint16_t type, const void* payload, std::uint32_t length);
  std::uint32_t BuildDataFrames(SessionContext& context);
  void KeepUnsent(const std::uint8_t* bytes, std::uint32_t count);
  bool StreamFromFile(SessionContext& context, std::uint64_t* sent);
  void Pump(SessionContext& context);
  void OnFlushed(SessionContext& context);
  void FinishTransfer();
  void ReleaseBuffer();
  void Close(SessionContext& context, const std::string& reason);
  void Log(SessionContext& context, const std::string& text) const;

  platform::SocketHandle socket_;
  std::string peer_;
  Phase phase_ = Phase::kAwaitRequest;
  std::int64_t lastActivityMs_;
  std::int64_t wakeAtMs_ = -1;

  // The request frame being read, and bytes of a following one read with it.
  std::uint8_t in_[kMaxFrameBytes];
  std::uint32_t inLength_ = 0;
  bool peerClosed_ = false;

  // Pending output: answers, and data messages that the socket did not take at once. Allocated
  // while needed. The plain bytes of a stream go from the file to the socket without it.
  std::unique_ptr<std::uint8_t[]> out_;
  std::uint32_t outHead_ = 0;
  std::uint32_t outTail_ = 0;
  bool wantWrite_ = false;

  // The file being sent.
  std::unique_ptr<platform::ReadOnlyFile> file_;
  bool streamed_ = false;
  std::uint64_t next_ = 0;
  std::uint64_t cut_ = 0;
  CutAction cutAction_ = CutAction::kNone;
  bool faulted_ = false;
  bool delayDone_ = false;
  bool shutdownAfterStream_ = true;
};

}  // namespace update_server
