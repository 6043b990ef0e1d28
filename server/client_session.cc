/*
 * Serves one client connection as a state machine driven by a polling loop. Readable bytes gather
 * in in_, ProcessFrames cuts them into frames, and HandleRequest queues an answer in out_ for Pump
 * to send. File data follows either as framed messages behind the answer or, once the client has
 * sent a start message, as a raw stream from the file. When a send stops short, wantWrite_ makes
 * Interests ask for writability, and the next OnReady resumes from outHead_ and next_. phase_
 * decides which events count, and configured faults can delay, cut or spoil an answer.
 */
#include "server/client_session.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "server/secure_request.h"
#include "support/crc32.h"

namespace update_server {
namespace {

// Output of one connection: room for sixteen whole frames, or 64 KiB of a stream.
constexpr std::uint32_t kOutBufferBytes = 64 * 1024;
// Bytes one connection may send per readiness before the loop turns to the others.
constexpr std::uint64_t kSendBudgetBytes = 1024 * 1024;
// Entries of the CRC cache before it starts afresh; a served folder holds few files.
constexpr std::size_t kCrcCacheEntries = 1024;
constexpr std::uint32_t kCrcReadBytes = 64 * 1024;

// The address is printed byte by byte as it lies in memory, so it must be in network order: the
// bytes 127, 0, 0, 1 give 127.0.0.1. The port is printed as a number and must be in host order.
std::string PeerText(std::uint32_t address, std::uint16_t port) {
  std::uint8_t octets[4];
  std::memcpy(octets, &address, sizeof octets);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", octets[0], octets[1], octets[2], octets[3],
                static_cast<unsigned>(port));
  return text;
}

std::string Quoted(const ServedName& name) { return "'" + LoggableName(name.text) + "'"; }

std::string ErrorText(std::uint32_t code, const std::string& detail) {
  return "error " + std::to_string(code) + " (" + detail + ")";
}

// The chunk counts are off when negative, because 0 is a real setting that cuts before the first
// data byte.
bool AnyFault(const FaultOptions& f) {
  return f.dropAfterChunks >= 0 || f.stallAfterChunks >= 0 || f.delayMs > 0 || f.junkMessages > 0 ||
         f.closeWithoutAnswer || f.keepOpenAfterStream || f.oversizeFrame || f.forceError != 0;
}

// Whether this request gets the configured faults; counts it against their budget.
bool TakeFault(SessionContext& context) {
  const FaultOptions& faults = context.options->faults;
  if (!AnyFault(faults)) return false;
  if (faults.faultedRequests < 0) return true;
  // fetch_add answers the count before this request: with a budget of 2, the requests that read 0
  // and 1 are faulted and the one that reads 2 is not. A negative budget has no limit and is not
  // counted.
  return context.faultedSoFar->fetch_add(1) < faults.faultedRequests;
}

// A slash follows every component, the last too: the components maps and a.bin give maps/a.bin/.
std::u16string CacheKey(const ServedName& name) {
  std::u16string key;
  for (const std::u16string& component : name.components) {
    key += component;
    key += u'/';
  }
  return key;
}

}  // namespace

// An entry counts only while the file's stamp is unchanged. A changed file is a miss that leaves
// crc untouched, and the next Store under the key replaces the old entry.
bool CrcCache::Find(const std::u16string& key, const platform::FileStamp& stamp, std::uint32_t* crc) const {
  const auto found = entries_.find(key);
  if (found == entries_.end() || !(found->second.stamp == stamp)) return false;
  *crc = found->second.crc;
  return true;
}

void CrcCache::Store(const std::u16string& key, const platform::FileStamp& stamp, std::uint32_t crc) {
  // The cache is emptied, not trimmed: a store that finds 1024 entries drops them all and leaves
  // just the new one.
  if (entries_.size() >= kCrcCacheEntries) entries_.clear();
  entries_[key] = Entry{stamp, crc};
}

ClientSession::ClientSession(platform::SocketHandle socket, std::uint32_t peerAddress,
                             std::uint16_t peerPort, std::int64_t nowMs)
    : socket_(socket), peer_(PeerText(peerAddress, peerPort)), lastActivityMs_(nowMs) {}

// The session owns the socket. Close only ends the conversation and frees the buffers, so the
// socket stays open until the session object is destroyed.
ClientSession::~ClientSession() { platform::CloseSocket(socket_); }

// The sending phases ask for writability only after a send stopped short, and never for input, so
// later requests wait in the socket until the answer is out. kDelayed waits for wakeAtMs_ and not
// for the socket.
std::uint32_t ClientSession::Interests() const {
  switch (phase_) {
    case Phase::kAwaitRequest:
    case Phase::kAwaitStart:
    case Phase::kLingering:
    case Phase::kStalled:
      return platform::kPollReadable;
    case Phase::kAnswering:
    case Phase::kStreaming:
      return wantWrite_ ? platform::kPollWritable : 0;
    case Phase::kDelayed:
    case Phase::kClosed:
      return 0;
  }
  return 0;
}

// Input is handled before the hangup test, so that requests which arrived together with a hangup
// are still seen. Each step can close the session or change its phase, which is why both are
// tested again before the next one.
void ClientSession::OnReady(std::uint32_t events, SessionContext& context) {
  if (events & platform::kPollReadable) {
    if (phase_ == Phase::kAwaitRequest || phase_ == Phase::kAwaitStart) {
      ReadFrames(context);
    } else if (phase_ == Phase::kLingering || phase_ == Phase::kStalled) {
      DiscardInput(context);
    }
  }
  if (Finished()) return;
  if ((events & platform::kPollWritable) && (phase_ == Phase::kAnswering || phase_ == Phase::kStreaming)) {
    Pump(context);
  }
  if (Finished()) return;
  if (events & (platform::kPollHangup | platform::kPollError)) {
    // A hangup between requests or after a complete stream is an ordinary end and is not logged.
    const bool quiet = phase_ == Phase::kAwaitRequest || phase_ == Phase::kLingering;
    Close(context, quiet ? std::string() : "connection lost");
    return;
  }
  // A finished answer hands the connection back to reading: frames that came with the request
  // are taken now.
  if (phase_ == Phase::kAwaitRequest || phase_ == Phase::kAwaitStart) ProcessFrames(context);
}

void ClientSession::OnWake(SessionContext& context) {
  if (phase_ != Phase::kDelayed) return;
  // The delayed frame still lies at the front of in_. This flag tells ProcessFrames that its fault
  // is already decided, so it is neither counted nor delayed a second time.
  delayDone_ = true;
  phase_ = Phase::kAwaitRequest;
  lastActivityMs_ = context.nowMs;
  ProcessFrames(context);
}

void ClientSession::OnIdle(SessionContext& context) {
  const int seconds = context.options->idleTimeoutMs / 1000;
  Close(context, "no progress for " + std::to_string(seconds) + " s, closing");
}

// Alternates reading and processing, since handled frames make room in in_. When the buffer is
// full or the client has closed, got stays -1: the frames already held are processed once more and
// the loop ends.
void ClientSession::ReadFrames(SessionContext& context) {
  while (phase_ == Phase::kAwaitRequest || phase_ == Phase::kAwaitStart) {
    int got = -1;
    if (inLength_ < kMaxFrameBytes && !peerClosed_) {
      got = platform::SocketReadSome(socket_, in_ + inLength_, static_cast<int>(kMaxFrameBytes - inLength_));
      if (got > 0) {
        inLength_ += static_cast<std::uint32_t>(got);
        lastActivityMs_ = context.nowMs;
      } else if (got == 0) {
        // The close is only noted here. Complete frames already in in_ are still answered, and
        // ProcessFrames closes the session when they run out.
        peerClosed_ = true;
      } else if (platform::LastSocketError() != platform::kErrorWouldBlock) {
        Close(context, phase_ == Phase::kAwaitStart ? "connection lost before the start message" : std::string());
        return;
      }
    }
    ProcessFrames(context);
    if (got <= 0) return;
  }
}

// Input is read and thrown away to notice when the client closes, which shows as a read of 0.
// Leaving it unread could make the final close reset the TCP connection and cost the client the
// end of its stream.
void ClientSession::DiscardInput(SessionContext& context) {
  std::uint8_t scratch[4096];
  for (;;) {
    const int got = platform::SocketReadSome(socket_, scratch, sizeof scratch);
    if (got > 0) continue;
    if (got == 0 || platform::LastSocketError() != platform::kErrorWouldBlock) Close(context, std::string());
    return;
  }
}

void ClientSession::ProcessFrames(SessionContext& context) {
  while (phase_ == Phase::kAwaitRequest || phase_ == Phase::kAwaitStart) {
    // Two bytes are enough to know the payload length, so an oversized frame is turned down before
    // the rest of it arrives. The type is read once the whole frame is present.
    if (inLength_ < 2) break;
    const std::uint32_t length = LoadU16(in_);
    if (length > kMaxPayloadBytes) {
      Close(context, "frame of " + std::to_string(length) + " payload bytes exceeds " +
                         std::to_string(kMaxPayloadBytes) + ", closing");
      return;
    }
    if (inLength_ < kFrameHeaderBytes + length) break;
    const std::uint16_t type = LoadU16(in_ + 2);

    // The fault is drawn once per request, when its frame is complete but still in in_; a delayed
    // frame stays there until OnWake runs this loop again. A start message belongs to the request
    // before it and keeps that request's choice.
    if (phase_ == Phase::kAwaitRequest && !delayDone_) {
      faulted_ = TakeFault(context);
      if (faulted_ && context.options->faults.delayMs > 0) {
        phase_ = Phase::kDelayed;
        wakeAtMs_ = context.nowMs + context.options->faults.delayMs;
        return;
      }
    }
    delayDone_ = false;

    std::array<std::uint8_t, kMaxPayloadBytes> payload;
    // The payload is copied out first because the shift below overwrites it. With 100 bytes held
    // and a frame of 40, the remaining 60 move to the front as the start of the next frame.
    std::memcpy(payload.data(), in_ + kFrameHeaderBytes, length);
    const std::uint32_t frameBytes = kFrameHeaderBytes + length;
    inLength_ -= frameBytes;
    std::memmove(in_, in_ + frameBytes, inLength_);

    if (phase_ == Phase::kAwaitStart) {
      if (type != kTypeStartStream) {
        Close(context, "message type " + std::to_string(type) + " where the start message was expected, closing");
        return;
      }
      phase_ = Phase::kStreaming;
      // The first send must be tried here: wantWrite_ is false after the answer was flushed, so
      // Interests would ask for nothing and the stream would never start.
      Pump(context);
      return;
    }
    HandleRequest(type, payload.data(), length, context);
  }
  // In a reading phase no complete frame is left at this point. If an answer is still going out
  // the phase is another one, so a client that closed its sending side early still receives it.
  if (peerClosed_ && (phase_ == Phase::kAwaitRequest || phase_ == Phase::kAwaitStart)) {
    if (phase_ == Phase::kAwaitStart) {
      Close(context, "client closed before the start message");
    } else {
      Close(context, inLength_ > 0 ? "client closed in the middle of a frame" : std::string());
    }
  }
}

// Queues the answer in out_ before any of it is sent. Junk and oversized frames of a fault go in
// first, so the client meets them ahead of the real answer.
void ClientSession::HandleRequest(std::uint16_t type, const std::uint8_t* payload, std::uint32_t length,
                                  SessionContext& context) {
  const FaultOptions& faults = context.options->faults;
  if (faulted_ && faults.closeWithoutAnswer) {
    Close(context, "request type " + std::to_string(type) + ": closing without an answer (fault)");
    return;
  }
  if (!out_) out_ = std::make_unique<std::uint8_t[]>(kOutBufferBytes);
  outHead_ = outTail_ = 0;
  if (faulted_) {
    static const std::uint8_t kJunk[16] = {'j', 'u', 'n', 'k'};
    const int junk = std::min(faults.junkMessages, kMaxJunkMessages);
    for (int i = 0; i < junk; ++i) AppendFrame(kTypeJunk, kJunk, sizeof kJunk);
    if (faults.oversizeFrame) {
      // A length field one beyond the largest payload, followed by that many bytes.
      const std::uint32_t oversize = kMaxPayloadBytes + 1;
      // Written by hand because AppendFrame refuses a payload longer than kMaxPayloadBytes.
      StoreU16(out_.get() + outTail_, static_cast<std::uint16_t>(oversize));
      StoreU16(out_.get() + outTail_ + 2, kTypeJunk);
      std::memset(out_.get() + outTail_ + kFrameHeaderBytes, 0x5A, oversize);
      outTail_ += kFrameHeaderBytes + oversize;
    }
  }

  switch (type) {
    case kTypePing:
      Log(context, "ping");
      AppendFrame(kTypePing, nullptr, 0);
      break;
    case kTypeCrc:
      AnswerCrc(payload, length, context);
      break;
    case kTypePublicFile:
    case kTypeStreamedFile:
      AnswerFileRequest(type, payload, length, context);
      break;
    case kTypeSecureDownload:
      AnswerSecureRequest(payload, length, context);
      break;
    default:
      Close(context, "unknown message type " + std::to_string(type) + ", closing");
      return;
  }
  if (Finished()) return;
  phase_ = Phase::kAnswering;
  Pump(context);
}

// A failure is answered with CRC 0 and leaves the connection open. outcome stays empty on success
// and is then filled with the hex value; an empty file also gives 0, but is logged as 0x00000000
// and not as a failure.
void ClientSession::AnswerCrc(const std::uint8_t* payload, std::uint32_t length, SessionContext& context) {
  ServedName name;
  const NameFault fault = ParseTerminatedName(std::span<const std::uint8_t>(payload, length), &name);
  std::uint32_t crc = 0;
  std::string outcome;
  if (fault != NameFault::kNone) {
    outcome = "refused (" + std::string(DescribeNameFault(fault)) + "), answering 0";
  } else {
    std::unique_ptr<platform::ReadOnlyFile> file;
    switch (platform::OpenFileBeneath(context.options->servedFolder, name.components, &file)) {
      case platform::ConfinedOpen::kOpened: {
        const std::u16string key = CacheKey(name);
        if (context.crcCache->Find(key, file->Stamp(), &crc)) break;
        std::uint32_t running = 0;
        std::vector<std::uint8_t> buffer(kCrcReadBytes);
        std::uint64_t offset = 0;
        const std::uint64_t size = file->Stamp().size;
        bool ok = true;
        while (offset < size) {
          const std::int64_t got = file->ReadAt(offset, buffer.data(), buffer.size());
          // A read may bring less than asked for, so offset moves by what came. If nothing comes
          // before the stamped size is reached, the partial CRC is neither answered nor cached.
          if (got <= 0) {
            ok = false;
            break;
          }
          running = Crc32Update(running, buffer.data(), static_cast<std::uint32_t>(got));
          offset += static_cast<std::uint64_t>(got);
        }
        if (ok) {
          crc = running;
          context.crcCache->Store(key, file->Stamp(), crc);
        } else {
          outcome = "read failed, answering 0";
        }
        break;
      }
      case platform::ConfinedOpen::kNotFound:
      case platform::ConfinedOpen::kNotRegular:
        outcome = "no such file, answering 0";
        break;
      case platform::ConfinedOpen::kOutside:
        outcome = "refused (leads outside the folder), answering 0";
        break;
      case platform::ConfinedOpen::kDenied:
      case platform::ConfinedOpen::kFailed:
        outcome = "cannot be read, answering 0";
        break;
    }
  }
  if (outcome.empty()) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(crc));
    outcome = hex;
  }
  Log(context, "CRC " + Quoted(name) + " = " + outcome);
  std::uint8_t answer[4];
  StoreU32(answer, crc);
  AppendFrame(kTypeCrc, answer, sizeof answer);
}

// Both request types share one layout; the type decides how the answer is labelled and whether the
// data is framed or streamed. The length must match exactly, because the name and the offset are
// read from fixed places.
void ClientSession::AnswerFileRequest(std::uint16_t type, const std::uint8_t* payload, std::uint32_t length,
                                      SessionContext& context) {
  const bool streamed = type == kTypeStreamedFile;
  const std::uint16_t answerType = streamed ? kTypeStreamedResponse : kTypeDownloadResponse;
  const std::string what = streamed ? "streamed file" : "public file";
  if (length != kPublicRequestBytes) {
    Log(context, what + " request of " + std::to_string(length) + " bytes (expected " +
                     std::to_string(kPublicRequestBytes) + "): " +
                     ErrorText(kServerErrBadRequest, DescribeServerError(kServerErrBadRequest)));
    SendAnswer(answerType, kServerErrBadRequest, 0);
    return;
  }
  ServedName name;
  const NameFault fault = ParseNameField(payload, kNameUnits, &name);
  const std::uint32_t offset = LoadU32(payload + kPublicRequestOffsetAt);
  const std::string description = what + " " + Quoted(name) + " offset " + std::to_string(offset);
  AnswerWithFile(context.options->servedFolder, name, fault, offset, description, answerType, streamed, context);
}

// Checks the configuration, then the decoding, then the kind, and answers each failure with its
// own error code. A request that passes takes the same path as a public file, but with
// secureFolder as its root and always streamed.
void ClientSession::AnswerSecureRequest(const std::uint8_t* payload, std::uint32_t length,
                                        SessionContext& context) {
  const std::string what = "secure download";
  if (context.exchangeKey == nullptr || context.options->secureFolder.empty()) {
    Log(context, what + ": " + ErrorText(kServerErrNoSecure, DescribeServerError(kServerErrNoSecure)));
    SendAnswer(kTypeStreamedResponse, kServerErrNoSecure, 0);
    return;
  }
  SecureRequest request;
  const SecureDecode decoded =
      DecodeSecureRequest(*context.exchangeKey, std::span<const std::uint8_t>(payload, length), &request);
  if (decoded != SecureDecode::kOk) {
    Log(context, what + " of " + std::to_string(length) + " bytes: " +
                     ErrorText(kServerErrBadRequest, DescribeSecureDecode(decoded)));
    SendAnswer(kTypeStreamedResponse, kServerErrBadRequest, 0);
    return;
  }
  if (request.kind != kDownloadKindSecure) {
    Log(context, what + " of kind " + std::to_string(request.kind) + " (game " + std::to_string(request.game) +
                     ", version " + std::to_string(request.version) + "): " +
                     ErrorText(kServerErrUnsupportedKind, DescribeServerError(kServerErrUnsupportedKind)));
    SendAnswer(kTypeStreamedResponse, kServerErrUnsupportedKind, 0);
    return;
  }
  const std::string description = what + " " + Quoted(request.name) + " offset " + std::to_string(request.offset);
  AnswerWithFile(context.options->secureFolder, request.name, request.nameFault, request.offset, description,
                 kTypeStreamedResponse, true, context);
}

void ClientSession::AnswerWithFile(const std::u16string& root, const ServedName& name, NameFault fault,
                                   std::uint32_t offset, const std::string& description, std::uint16_t answerType,
                                   bool streamed, SessionContext& context) {
  if (fault != NameFault::kNone) {
    Log(context, description + ": " + ErrorText(kServerErrBadName, DescribeNameFault(fault)));
    SendAnswer(answerType, kServerErrBadName, 0);
    return;
  }
  std::string detail;
  std::uint32_t error = OpenForTransfer(root, name, offset, &detail);
  // A forced error applies only after a successful open, so a real error keeps its own code. The
  // file is dropped because OnFlushed takes an open file_ as a transfer still to come.
  if (error == kServerOk && faulted_ && context.options->faults.forceError != 0) {
    file_.reset();
    error = context.options->faults.forceError;
    detail = "forced by fault";
  }
  if (error != kServerOk) {
    Log(context, description + ": " + ErrorText(error, detail));
    SendAnswer(answerType, error, 0);
    return;
  }
  const std::uint64_t size = file_->Stamp().size;
  Log(context, description + ": sending " + std::to_string(size - offset) + " of " + std::to_string(size) +
                   " bytes");
  // The answer carries the whole size, not the part still to send: a file of 1000 bytes at offset
  // 400 is logged as 600 of 1000 and answered with 1000. The cast loses nothing, as
  // OpenForTransfer refuses larger sizes.
  SendAnswer(answerType, kServerOk, static_cast<std::uint32_t>(size));
  BeginTransfer(streamed, offset, context);
}

// file_ is set only after every check has passed, so an error leaves no transfer behind. An offset
// equal to the size is accepted and means that the client already has all the data.
std::uint32_t ClientSession::OpenForTransfer(const std::u16string& root, const ServedName& name,
                                             std::uint32_t offset, std::string* detail) {
  std::unique_ptr<platform::ReadOnlyFile> file;
  switch (platform::OpenFileBeneath(root, name.components, &file)) {
    case platform::ConfinedOpen::kOpened:
      break;
    case platform::ConfinedOpen::kNotFound:
    case platform::ConfinedOpen::kNotRegular:
      *detail = DescribeServerError(kServerErrNotFound);
      return kServerErrNotFound;
    case platform::ConfinedOpen::kOutside:
      *detail = "leads outside the folder";
      return kServerErrBadName;
    case platform::ConfinedOpen::kDenied:
      *detail = "permission denied";
      return kServerErrReadFailed;
    case platform::ConfinedOpen::kFailed:
      *detail = "cannot be opened";
      return kServerErrReadFailed;
  }
  const std::uint64_t size = file->Stamp().size;
  // Sizes and offsets travel as 32-bit fields.
  if (size > 0xFFFFFFFFu) {
    *detail = DescribeServerError(kServerErrTooLarge);
    return kServerErrTooLarge;
  }
  if (offset > size) {
    *detail = "offset beyond the end of the file of " + std::to_string(size) + " bytes";
    return kServerErrBadOffset;
  }
  file_ = std::move(file);
  return kServerOk;
}

// Sets the range from next_ up to cut_ that will be sent, and what happens when cut_ is reached.
// Without a fault cut_ is the end of the file.
void ClientSession::BeginTransfer(bool streamed, std::uint32_t offset, SessionContext& context) {
  streamed_ = streamed;
  next_ = offset;
  const std::uint64_t end = file_->Stamp().size;
  cut_ = end;
  cutAction_ = CutAction::kNone;
  shutdownAfterStream_ = true;
  if (faulted_) {
    const FaultOptions& faults = context.options->faults;
    if (faults.dropAfterChunks >= 0) {
      const std::uint64_t at = offset + static_cast<std::uint64_t>(faults.dropAfterChunks) * kServerChunkBytes;
      if (at <= cut_) {
        cut_ = at;
        cutAction_ = CutAction::kDrop;
      }
    }
    if (faults.stallAfterChunks >= 0) {
      const std::uint64_t at = offset + static_cast<std::uint64_t>(faults.stallAfterChunks) * kServerChunkBytes;
      // The nearer cut wins and a drop wins a tie: drop after 3 chunks and stall after 2 stalls at
      // 2, while both at 2 drops. A cut exactly at the end of the file still takes effect; one
      // beyond it is ignored.
      if (at < cut_ || (at == cut_ && cutAction_ == CutAction::kNone)) {
        cut_ = at;
        cutAction_ = CutAction::kStall;
      }
    }
    shutdownAfterStream_ = !faults.keepOpenAfterStream;
  }
  // A data message of no bytes tells a client that already holds the whole file that it is done.
  if (!streamed && next_ == end && cutAction_ == CutAction::kNone) {
    std::uint8_t empty[8];
    StoreU32(empty, static_cast<std::uint32_t>(next_));
    StoreU32(empty + 4, 0);
    AppendFrame(kTypeFileData, empty, sizeof empty);
  }
}

void ClientSession::SendAnswer(std::uint16_t type, std::uint32_t error, std::uint32_t size) {
  std::uint8_t answer[8];
  StoreU32(answer, error);
  StoreU32(answer + 4, size);
  AppendFrame(type, answer, sizeof answer);
}

// Adds a whole frame or nothing: false means that the payload is too long or the room left in out_
// too small, and outTail_ has not moved.
bool ClientSession::AppendFrame(std::uint16_t type, const void* payload, std::uint32_t length) {
  if (length > kMaxPayloadBytes || kOutBufferBytes - outTail_ < kFrameHeaderBytes + length) return false;
  std::uint8_t* frame = out_.get() + outTail_;
  StoreU16(frame, static_cast<std::uint16_t>(length));
  StoreU16(frame + 2, type);
  if (length > 0) std::memcpy(frame + kFrameHeaderBytes, payload, length);
  outTail_ += kFrameHeaderBytes + length;
  return true;
}

// Reads file data straight into slots of kMaxFrameBytes in context.frames, then writes each header
// in front of its data. Pump sends the slots as one run, so every frame but the last must fill its
// slot: a full chunk, the header and the 8 bytes of offset and length have to add up to
// kMaxFrameBytes. Answers 0 when there is nothing to frame, or when the read failed and the
// session was closed.
std::uint32_t ClientSession::BuildDataFrames(SessionContext& context) {
  if (!file_ || streamed_ || phase_ != Phase::kAnswering || next_ >= cut_) return 0;
  // One read of the system fills the data areas of as many messages as the buffer holds.
  const std::uint32_t capacity = static_cast<std::uint32_t>(context.frames.size() / kMaxFrameBytes);
  platform::ReadOnlyFile::Piece pieces[platform::ReadOnlyFile::kMaxReadPieces];
  std::size_t count = 0;
  for (std::uint64_t at = next_; at < cut_ && count < capacity && count < std::size(pieces); ++count) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kServerChunkBytes, cut_ - at));
    pieces[count] = {context.frames.data() + count * kMaxFrameBytes + kFrameHeaderBytes + 8, n};
    at += n;
  }
  const std::int64_t got = file_->ReadAtInto(next_, std::span(pieces, count));
  if (got <= 0) {
    Close(context, "the file could not be read at offset " + std::to_string(next_) + " (changed while sent?)");
    return 0;
  }
  std::uint32_t built = 0;
  // A short read ends the run early: if three chunks were asked for and one and a half came, the
  // second frame is given the smaller length, the third is not built, and the next call goes on
  // from next_.
  std::uint64_t left = static_cast<std::uint64_t>(got);
  for (std::size_t i = 0; i < count && left > 0; ++i) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(pieces[i].size, left));
    std::uint8_t* frame = context.frames.data() + i * kMaxFrameBytes;
    StoreU16(frame, static_cast<std::uint16_t>(8 + n));
    StoreU16(frame + 2, kTypeFileData);
    StoreU32(frame + kFrameHeaderBytes, static_cast<std::uint32_t>(next_));
    StoreU32(frame + kFrameHeaderBytes + 4, n);
    built = static_cast<std::uint32_t>(i * kMaxFrameBytes) + kFrameHeaderBytes + 8 + n;
    next_ += n;
    left -= n;
  }
  return built;
}

// next_ already counts these bytes, and the next build overwrites context.frames, so losing them
// would leave a hole in the client's data. It starts again at the front of out_, so nothing unsent
// may be there, and count must fit in kOutBufferBytes.
void ClientSession::KeepUnsent(const std::uint8_t* bytes, std::uint32_t count) {
  if (!out_) out_ = std::make_unique<std::uint8_t[]>(kOutBufferBytes);
  std::memcpy(out_.get(), bytes, count);
  outHead_ = 0;
  outTail_ = count;
}

// Answers true only when next_ has reached cut_; on false, either wantWrite_ asks for another turn
// or the session is closed. If the last bytes use up the budget the answer is still false, and the
// next turn finds nothing left and finishes.
bool ClientSession::StreamFromFile(SessionContext& context, std::uint64_t* sent) {
  while (next_ < cut_) {
    bool wouldBlock = false;
    const std::uint64_t want = std::min<std::uint64_t>(kSendBudgetBytes, cut_ - next_);
    const std::int64_t n = file_->SendTo(socket_, next_, static_cast<std::size_t>(want), &wouldBlock);
    if (n > 0) {
      next_ += static_cast<std::uint64_t>(n);
      *sent += static_cast<std::uint64_t>(n);
      lastActivityMs_ = context.nowMs;
      if (*sent >= kSendBudgetBytes) {
        wantWrite_ = true;
        return false;
      }
      continue;
    }
    if (wouldBlock) {
      wantWrite_ = true;
      return false;
    }
    Close(context, n == 0 ? "the file ended early at offset " + std::to_string(next_) + " (changed while sent?)"
                          : "connection lost at offset " + std::to_string(next_));
    return false;
  }
  return true;
}

// Sends what waits in out_ first, so that the answer goes ahead of its data, then the raw stream
// or newly built frames. A full socket or a spent budget ends the turn with wantWrite_ set;
// without that flag Interests would ask for nothing and the transfer would stop.
void ClientSession::Pump(SessionContext& context) {
  std::uint64_t sent = 0;
  for (;;) {
    if (outHead_ < outTail_) {
      const int n = platform::SocketSendSome(socket_, out_.get() + outHead_, static_cast<int>(outTail_ - outHead_));
      if (n <= 0) {
        if (platform::LastSocketError() == platform::kErrorWouldBlock) {
          wantWrite_ = true;
        } else {
          Close(context, file_ ? "connection lost at offset " + std::to_string(next_ - (outTail_ - outHead_))
                               : std::string("connection lost before the answer was sent"));
        }
        return;
      }
      outHead_ += static_cast<std::uint32_t>(n);
      if (outHead_ == outTail_) outHead_ = outTail_ = 0;
      sent += static_cast<std::uint64_t>(n);
      lastActivityMs_ = context.nowMs;
    } else if (phase_ == Phase::kStreaming) {
      if (!StreamFromFile(context, &sent)) return;
      break;
    } else {
      const std::uint32_t built = BuildDataFrames(context);
      if (built == 0) break;
      const int n = platform::SocketSendSome(socket_, context.frames.data(), static_cast<int>(built));
      if (n < 0 && platform::LastSocketError() != platform::kErrorWouldBlock) {
        Close(context, "connection lost at offset " + std::to_string(next_ - built));
        return;
      }
      const std::uint32_t taken = n > 0 ? static_cast<std::uint32_t>(n) : 0;
      if (taken > 0) lastActivityMs_ = context.nowMs;
      sent += taken;
      if (taken < built) {
        KeepUnsent(context.frames.data() + taken, built - taken);
        wantWrite_ = true;
        return;
      }
    }
    if (sent >= kSendBudgetBytes) {
      wantWrite_ = true;
      return;
    }
  }
  // A failed read also makes BuildDataFrames answer 0, after closing the session, and must not
  // pass for a finished answer.
  if (Finished()) return;
  wantWrite_ = false;
  OnFlushed(context);
}

// Chooses what follows once everything queued is sent. A streamed file comes through here twice:
// in kAnswering, where the file and its cut are kept for the start message, and in kStreaming,
// where the cut's action is carried out.
void ClientSession::OnFlushed(SessionContext& context) {
  if (phase_ == Phase::kAnswering && file_ && streamed_) {
    // The stream goes from the file to the socket: no buffer is needed until the next answer.
    ReleaseBuffer();
    phase_ = Phase::kAwaitStart;
    return;
  }
  if (file_ && cutAction_ == CutAction::kDrop) {
    Close(context, "dropping the connection at offset " + std::to_string(next_) + " (fault)");
    return;
  }
  if (file_ && cutAction_ == CutAction::kStall) {
    Log(context, "stalling at offset " + std::to_string(next_) + " (fault)");
    FinishTransfer();
    ReleaseBuffer();
    phase_ = Phase::kStalled;
    return;
  }
  const bool wasStream = phase_ == Phase::kStreaming;
  FinishTransfer();
  ReleaseBuffer();
  if (wasStream) {
    // The client reads end of input after the last byte, while this side can still read until the
    // client closes.
    if (shutdownAfterStream_) platform::ShutdownSend(socket_);
    phase_ = Phase::kLingering;
    return;
  }
  // The client closes first: a close from here could make it drop frames it has not yet taken.
  phase_ = Phase::kAwaitRequest;
}

void ClientSession::FinishTransfer() {
  file_.reset();
  cutAction_ = CutAction::kNone;
  faulted_ = false;
}

void ClientSession::ReleaseBuffer() {
  out_.reset();
  outHead_ = outTail_ = 0;
}

// The first reason is the one logged, since later calls do nothing; an empty reason closes
// silently. file_ and out_ are gone afterwards, so callers must return or test Finished() before
// they touch them.
void ClientSession::Close(SessionContext& context, const std::string& reason) {
  if (phase_ == Phase::kClosed) return;
  if (!reason.empty()) Log(context, reason);
  phase_ = Phase::kClosed;
  file_.reset();
  ReleaseBuffer();
}

void ClientSession::Log(SessionContext& context, const std::string& text) const {
  context.log->Line(peer_ + " " + text);
}

}  // namespace update_server
