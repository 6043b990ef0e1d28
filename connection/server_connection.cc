/*
 * Carries ping, CRC and file requests to a server on a worker thread owned by the connection. A
 * Request method fills a message and posts it under a serial number; the worker copies it,
 * connects, sends it and runs the response handler, which reads the answer. Results and progress
 * come back through atomics, and a listener is told of changes. Because both threads use the same
 * buffers, a new post first withdraws the old one and waits until the worker has let go. Server
 * selection builds short-lived connections of this same class and compares their ping times.
 */
#include "connection/server_connection.h"

#include <cstring>
#include <span>
#include <string_view>

#include "platform/clock.h"
#include "support/file_utils.h"
#include "support/registry_store.h"

namespace {

// This many failed connects in a row end the worker loop; one successful connect sets the count
// back to zero.
constexpr int kMaxConsecutiveFailures = 10;
constexpr int kStopWaits = 100;
// Marks a ping without an answer. It lies far above the 10-second limit, so PingLatencyMs turns it
// down.
constexpr float kUnansweredPing = 1.0e30f;
// BestServerIndex starts from this value and compares strictly, so an entry still holding it is
// never picked.
constexpr std::uint32_t kNoLatency = 0x7FFFFFFF;
// Counts sleeps of one millisecond, so waiting for the probes takes about three seconds at most,
// or longer if the sleeps overrun.
constexpr int kSelectionWaits = 3000;
constexpr float kPingLimitSeconds = 10.0f;
// The value's PUBLICKEYBLOB is 20 + modulus bytes; 4096 bytes hold any key the import accepts.
constexpr std::uint32_t kExchangeKeyValueBytes = 4096;

// A fixed text field that the caller may have filled to the last unit without a terminator.
std::u16string_view BoundedText(const char16_t* text, std::size_t units) {
  if (text == nullptr) return {};
  std::size_t length = 0;
  while (length < units && text[length] != 0) ++length;
  return std::u16string_view(text, length);
}

}  // namespace

bool PingLatencyMs(float pingSeconds, std::uint32_t& latencyMs) {
  // The negated comparison rejects NaN along with 10.0 and above.
  if (!(pingSeconds < kPingLimitSeconds)) return false;
  // The single-precision value times 1000 is exact in double precision; the product is cut toward
  // zero and its low 32 bits kept.
  const double milliseconds = static_cast<double>(pingSeconds) * 1000.0;
  // Going through a signed 64-bit integer keeps the conversion of a small negative time defined,
  // which a direct cast to unsigned would not. A ping of 0.03125 s gives 31.25 and is stored as
  // 31.
  latencyMs = static_cast<std::uint32_t>(static_cast<std::int64_t>(milliseconds));
  return true;
}

// Returns -1 when no entry has both probeState 1 and a latency below kNoLatency. On a tie the
// earlier entry stays: latencies 40, 25, 25 give index 1.
int BestServerIndex(const std::vector<ServerEntry>& servers) {
  int best = -1;
  std::uint32_t bestLatency = kNoLatency;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].probeState == 1 && servers[i].latencyMs < bestLatency) {
      best = static_cast<int>(i);
      bestLatency = servers[i].latencyMs;
    }
  }
  return best;
}

ServerConnection::ServerConnection(const char* host, std::uint16_t port)
    : ServerConnection(ResolveHostAddress(host), port) {}

ServerConnection::ServerConnection(std::uint32_t addressNetworkOrder, std::uint16_t port) {
  serverAddress.store(addressNetworkOrder, std::memory_order_relaxed);
  serverPort.store(port, std::memory_order_relaxed);
  AddServer(addressNetworkOrder, port);
  StartWorker();
}

void ServerConnection::StartWorker() {
  linkState = LinkDown;
  stopRequested.store(0);
  workerRunning.store(0);
  requestPending.store(0);
  status.store(Pending);
  cancelRequested.store(0);
  lastRequestIsPublic = 0;
  responseHandler.store(nullptr);
  log.store(nullptr);
  serverExchangeKey.reset();
  std::memset(static_cast<void*>(&publicRequest), 0, sizeof(publicRequest));
  std::memset(static_cast<void*>(&downloadRequest), 0, sizeof(downloadRequest));
  // Started last, because the thread sets workerRunning and reads the flags reset above; with an
  // earlier start these resets could overwrite its work.
  workerThread = std::thread([this] { WorkerLoop(); });
}

ServerConnection::~ServerConnection() {
  stopRequested.store(1);
  // Gives the worker a chance to end by itself. The flag also reads 0 before the thread has begun,
  // so only the join below proves that it has finished.
  for (int i = 0; i < kStopWaits && workerRunning.load() != 0; ++i) {
    platform::SleepMilliseconds(1);
  }
  if (workerRunning.load() != 0) {
    // The worker is blocked in a connect or a handler's wait: make both give up, then join, so
    // nothing below is freed while the worker still uses it.
    abandon.store(true, std::memory_order_release);
    socketWrapper.AbortConnect();
  }
  if (workerThread.joinable()) workerThread.join();
  serverExchangeKey.reset();
}

void ServerConnection::AddServer(std::uint32_t address, std::uint16_t port) {
  ServerEntry entry;
  entry.address = address;
  entry.port = port;
  entry.probeState = 0;
  entry.latencyMs = kNoLatency;
  servers.push_back(entry);
}

void ServerConnection::SetLog(LogFile* logFile) { log.store(logFile, std::memory_order_release); }

// Only begins the connect. The worker loop then asks IsConnected and moves linkState on to LinkUp
// or back to LinkDown.
void ServerConnection::OpenLink() {
  if (linkState != LinkUp) {
    socketWrapper.ConnectTo(serverAddress.load(std::memory_order_relaxed),
                            serverPort.load(std::memory_order_relaxed));
    linkState = LinkOpening;
  }
}

void ServerConnection::CloseLink() {
  if (linkState != LinkDown) {
    socketWrapper.Close();
    linkState = LinkDown;
  }
}

// The worker copies the posted message under takingRequest; BeginPost withdraws the pending
// request first and then waits for the flag to fall, so the two never touch pendingMessage at once.
bool ServerConnection::TakeRequest(std::uint32_t& serial) {
  // Raised before requestPending is read. Either BeginPost sees this flag and waits, or the read
  // below sees its zero and nothing is copied; swapping the two lines would allow both to miss
  // each other.
  takingRequest.store(1);
  serial = requestPending.load();
  if (serial != 0) outgoingMessage.CopyFrom(pendingMessage);
  takingRequest.store(0);
  return serial != 0;
}

// Also waits for handlerActive, which stays up from the claim of a request until its handler and
// any reconnects are over. A post made during a transfer therefore blocks until that transfer
// ends. A response handler must not call this, as it would wait for itself.
void ServerConnection::BeginPost() {
  requestPending.store(0);
  while (takingRequest.load() != 0 || handlerActive.load() != 0) {
    platform::SleepMilliseconds(1);
  }
}

// The outer loop takes one request per round. The inner loop goes round again only when a handler
// returns Reconnect: it connects anew and sends outgoingMessage, which ResendFromOffset may have
// rewritten by then.
void ServerConnection::WorkerLoop() {
  workerRunning.store(1);
  int failures = 0;
  while (stopRequested.load() == 0 && failures < kMaxConsecutiveFailures) {
    bool stop = false;
    while (requestPending.load(std::memory_order_acquire) == 0) {
      if (stopRequested.load() != 0) {
        stop = true;
        break;
      }
      platform::SleepMilliseconds(1);
    }
    if (stop || stopRequested.load() != 0) break;
    std::uint32_t serial = 0;
    // The post may have been withdrawn between the wait and the copy; the worker then simply goes
    // back to waiting.
    if (!TakeRequest(serial)) continue;
    socketWrapper.ResetReceiveQueue();

    bool reconnecting = false;
    for (;;) {
      if (connectAttemptHook != nullptr) connectAttemptHook(connectAttemptContext, failures);
      OpenLink();
      if (socketWrapper.IsConnected() == 0) {
        // Only the claim further down clears requestPending. A request whose first connect fails
        // therefore stays posted, and the outer loop takes it again while the failure count
        // allows, with the status reading Failed in between.
        ++failures;
        PublishStatus(Failed);
        linkState = LinkDown;
        // A connect left in progress would otherwise hold its socket into the next attempt.
        if (socketWrapper.state != SocketState::Closed) socketWrapper.Close();
        break;
      }
      linkState = LinkUp;
      failures = 0;
      socketWrapper.SendNetMessage(outgoingMessage);

      ResponseHandler handler = nullptr;
      if (!reconnecting) {
        // Claim the request: it must still be the one taken and not withdrawn. The handler is read
        // before the claim, so a Cancel or a newer post cannot slip its handler in between.
        handlerActive.store(1);
        handler = responseHandler.load();
        std::uint32_t expected = serial;
        // Succeeds only while the serial is still the one taken. If serial 5 was taken but
        // requestPending is now 0 or 6, no handler runs, the link is closed, and a newer post is
        // served in the next round.
        if (!requestPending.compare_exchange_strong(expected, 0)) handler = nullptr;
      } else {
        // The request was claimed in the first round, so only the handler is read again. Cancel
        // may have set it to null, which ends the loop after the link is closed.
        handler = responseHandler.load();
      }

      // Reconnect publishes no status and leaves responseHandler set, because the next round loads
      // it again.
      HandlerResult result = Success;
      if (handler != nullptr) {
        result = handler(*this);
        if (result == Success) {
          PublishStatus(Done);
          responseHandler.store(nullptr);
        } else if (result != Reconnect) {
          PublishStatus(Failed);
          responseHandler.store(nullptr);
        }
      }
      CloseLink();
      if (handler == nullptr || result != Reconnect) break;
      reconnecting = true;
    }
    handlerActive.store(0);
  }
  workerRunning.store(0);
}

// The cancel flag, status, handler and message must all be in place before the serial is stored,
// since the worker may start on the request at that moment.
void ServerConnection::PostRequest(const NetMessage& message, ResponseHandler handler) {
  BeginPost();
  cancelRequested.store(0);
  status.store(Pending);
  responseHandler.store(handler);
  pendingMessage.CopyFrom(message);
  // Serial 0 means that nothing is posted, so a counter that wraps to 0 moves on to 1.
  if (++lastSerial == 0) lastSerial = 1;
  // The release store pairs with the worker's acquire read: once it sees the serial, it also sees
  // the message and handler written above.
  requestPending.store(lastSerial, std::memory_order_release);
  TellListener();
}

// Returns 0 with a message of the wanted type, 1 after a cancel or an abandoned connection, and 2
// when the socket is closed. Messages of other types are dropped. The closed state is tested only
// after a receive found nothing, so messages already queued are still delivered. There is no time
// limit here.
int ServerConnection::WaitForResponse(NetMessage& message, std::uint16_t type) {
  for (;;) {
    if (socketWrapper.ReceiveNetMessage(message) != 0) {
      if (cancelRequested.load() != 0) break;
      if (Abandoned()) return 1;
      if (message.type == type) return 0;
      continue;
    }
    if (cancelRequested.load() != 0) break;
    if (Abandoned()) return 1;
    if (socketWrapper.state == SocketState::Closed) return 2;
    socketWrapper.PauseForData(1);
  }
  PublishStatus(Cancelled);
  cancelRequested.store(0);
  return 1;
}

// A request not yet claimed is withdrawn by the zero serial. A running handler learns of the
// cancel from the flag, the next time it calls WaitForResponse or TakeCancel. This method does not
// wait for either.
void ServerConnection::Cancel() {
  requestPending.store(0);
  responseHandler.store(nullptr);
  cancelRequested.store(1);
}

// Clears the cancel while reporting it, so the caller has to act on the first true answer.
bool ServerConnection::TakeCancel() {
  if (cancelRequested.load() != 0) {
    cancelRequested.store(0);
    return true;
  }
  return Abandoned();
}

std::uint32_t ServerConnection::GetStatus() const { return status.load(); }
std::uint32_t ServerConnection::GetFileSize() const { return fileSize.load(); }
std::uint32_t ServerConnection::GetReceivedBytes() const { return receivedBytes.load(); }
std::uint32_t ServerConnection::GetCrcAnswer() const { return crcAnswer.load(); }
float ServerConnection::GetPingSeconds() const { return pingSeconds.load(); }
std::uint32_t ServerConnection::GetServerAddress() const {
  return serverAddress.load(std::memory_order_relaxed);
}
std::uint16_t ServerConnection::GetServerPort() const {
  return serverPort.load(std::memory_order_relaxed);
}
int ServerConnection::IsWorkerRunning() const { return workerRunning.load() != 0 ? 1 : 0; }
void ServerConnection::SetFileSize(std::uint32_t size) {
  fileSize.store(size);
  TellListener();
}
void ServerConnection::SetReceivedBytes(std::uint32_t bytes) {
  receivedBytes.store(bytes);
  TellListener();
}

void ServerConnection::PublishStatus(RequestStatus value) {
  status.store(value);
  TellListener();
}

// The new listener is called at once so that it can pick up the current state. Calls are made with
// listenerLock held, and a std::mutex cannot be locked twice by one thread, so OnConnectionChanged
// must not call back into a method that sets, removes or tells the listener.
void ServerConnection::SetListener(ConnectionListener* party) {
  std::lock_guard<std::mutex> hold(listenerLock);
  listener = party;
  if (listener != nullptr) listener->OnConnectionChanged();
}

void ServerConnection::RemoveListener(ConnectionListener* party) {
  // Taking the lock waits out a call under way.
  std::lock_guard<std::mutex> hold(listenerLock);
  // A late call from a listener that has already been replaced leaves its successor in place.
  if (listener == party) listener = nullptr;
}

void ServerConnection::TellListener() {
  std::lock_guard<std::mutex> hold(listenerLock);
  if (listener != nullptr) listener->OnConnectionChanged();
}
void ServerConnection::SetStallLimitForTest(float seconds) { stallLimitSeconds = seconds; }

void ServerConnection::SetConnectAttemptHookForTest(ConnectAttemptHook hook, void* context) {
  connectAttemptHook = hook;
  connectAttemptContext = context;
}

// Marks the lookup as done, so RequestDownload will not read the registry afterwards, even if the
// key passed here is null.
void ServerConnection::SetServerExchangeKey(std::unique_ptr<platform::CryptKey> key) {
  serverExchangeKey = std::move(key);
  exchangeKeyLooked = true;
}

void ServerConnection::LoadServerExchangeKey() {
  // Set before the read, so a missing value is not searched for again on every download.
  exchangeKeyLooked = true;
  std::uint8_t value[kExchangeKeyValueBytes];
  std::uint32_t size = sizeof(value);
  if (ReadRegBinary(RegRootMachine, u"", u"ServerExchangeKey", value, &size) == 0) return;
  serverExchangeKey = ImportPublicKeyBlob(std::span<const std::uint8_t>(value, size));
}

HandlerResult ServerConnection::OnPingAnswer(ServerConnection& connection) {
  NetMessage answer;
  const int result = connection.WaitForResponse(answer, kMsgPing);
  if (result == 0) {
    // Without an answer pingSeconds keeps kUnansweredPing from RequestPing.
    connection.pingSeconds.store(Stopwatch::SecondsSince(connection.pingMark.load()));
  }
  return static_cast<HandlerResult>(result);
}

HandlerResult ServerConnection::OnCrcAnswer(ServerConnection& connection) {
  NetMessage answer;
  const int result = connection.WaitForResponse(answer, kMsgCrc);
  if (result == 0) {
    // A short answer leaves the missing bytes zero rather than reading stale payload.
    std::uint32_t crc = 0;
    // An answer of just the two bytes 34 12 gives 0x1234 on a little-endian machine.
    std::memcpy(&crc, answer.payload, answer.length < 4 ? answer.length : 4);
    connection.crcAnswer.store(crc);
  }
  return static_cast<HandlerResult>(result);
}

void ServerConnection::RequestPing() {
  // Comes before the reset below, because the handler of an earlier ping could otherwise still
  // store its time over it.
  BeginPost();
  pingSeconds.store(kUnansweredPing);
  // Marked before posting as well, so an answer can never be timed from a stale mark.
  pingMark.store(Stopwatch::ReadCounter());
  NetMessage message(kMsgPing);
  PostRequest(message, &ServerConnection::OnPingAnswer);
  // Marked again to leave the time spent inside PostRequest out of the measurement. If the answer
  // is handled before this line, the first mark has served.
  pingMark.store(Stopwatch::ReadCounter());
}

void ServerConnection::RequestCrc(const char16_t* fileName) {
  BeginPost();
  crcAnswer.store(0);
  NetMessage message(kMsgCrc);
  const std::size_t units = U16Length(fileName);
  // Two bytes per unit plus the terminator: a 9-unit name takes 20 bytes. A name too long for the
  // payload is left out rather than cut, and the request is posted with nothing appended.
  const std::size_t bytes = 2 * units + 2;
  if (bytes <= kMaxPayload) {
    const char16_t zero = 0;
    if (units != 0) message.Append(fileName, static_cast<std::uint16_t>(2 * units));
    message.Append(&zero, 2);
  }
  PostRequest(message, &ServerConnection::OnCrcAnswer);
}

// Makes offset and local file agree before a request is sent. A nonzero offset stands only if the
// file has exactly that size: offset 500 with a 480-byte file deletes the file and starts again at
// 0. With offset 0 an existing file is deleted, unless this is a download that may resume; then
// the file's size becomes the offset.
void ServerConnection::ApplyResumeRule(std::uint32_t& offset, bool isDownload, bool resumeAllowed,
                                       const char16_t* path) {
  if (offset != 0) {
    if (FileSizeOf(path) != offset) {
      DeleteFileAt(path);
      offset = 0;
    }
  } else if (FileExists(path) != 0) {
    if (isDownload && resumeAllowed) {
      offset = FileSizeOf(path);
    } else {
      DeleteFileAt(path);
    }
  }
}

void ServerConnection::RequestPublicFile(PublicFileRequest& request, const char16_t* path,
                                         int streamed) {
  BeginPost();
  // This works on the caller's own record, so request.offset may have changed when the method
  // returns.
  ApplyResumeRule(request.offset, false, false, path);
  CopyTruncated(localPath, kMaxPathUnits, BoundedText(path, kMaxPathUnits));
  fileSize.store(0);
  // Starting from the offset counts the bytes already on disk as progress.
  receivedBytes.store(request.offset);
  if (LogFile* logFile = Log()) {
    const std::u16string description = FormatString(
        u"Public File %s : Offset %d", BoundedText(request.name, kMaxPathUnits), request.offset);
    logFile->Write(u"Sending download request (%s)", description);
  }
  // The flag tells ResendFromOffset which of the two saved records belongs to the current request.
  lastRequestIsPublic = 1;
  publicRequest = request;
  NetMessage message(streamed != 0 ? kMsgStreamedRequest : kMsgPublicFileRequest);
  message.Append(&publicRequest, sizeof(publicRequest));
  PostRequest(message, streamed != 0 ? &ReceiveStreamedFile : &ReceivePublicFile);
}

void ServerConnection::RequestDownload(DownloadRequest& request, const char16_t* path) {
  BeginPost();
  // Only the exact value 1 allows resuming; other nonzero values count as no.
  ApplyResumeRule(request.offset, true, request.resumeAllowed == 1, path);
  CopyTruncated(localPath, kMaxPathUnits, BoundedText(path, kMaxPathUnits));
  fileSize.store(0);
  receivedBytes.store(request.offset);
  if (Log() != nullptr) WriteLog(u"Sending download request (%s)", DescribeRequest(request));
  lastRequestIsPublic = 0;
  downloadRequest = request;
  // Has to come before the message is built, because AppendKeyBlobHeader passes the key to the
  // cipher.
  if (!exchangeKeyLooked) LoadServerExchangeKey();
  NetMessage message(kMsgDownloadRequest);
  BuildDownloadMessage(message);
  PostRequest(message, &ReceiveStreamedFile);
}

// Writes a 4-byte blob length and then the blob. If no transfer key can be made, the length is 0
// and the record follows directly. The size check keeps 4 + 732 bytes free for the length and the
// record.
void ServerConnection::AppendKeyBlobHeader(NetMessage& message) {
  std::vector<std::uint8_t> blob;
  if (cipher.MakeTransferKey(serverExchangeKey.get(), blob) == 0) blob.clear();
  // A blob that would crowd out the record travels as none: the header must say what follows.
  if (blob.size() + 4 + sizeof(DownloadRequest) > kMaxPayload) blob.clear();
  const auto length = static_cast<std::uint32_t>(blob.size());
  message.Append(&length, 4);
  if (length != 0) message.Append(blob.data(), static_cast<std::uint16_t>(length));
}

// The header goes first because it makes the transfer key before Encrypt is called. Encryption
// covers only the record and works in place; message.length is not adjusted afterwards, so the
// record must keep its size.
void ServerConnection::BuildDownloadMessage(NetMessage& message) {
  AppendKeyBlobHeader(message);
  const std::uint16_t recordStart = message.length;
  message.Append(&downloadRequest, sizeof(downloadRequest));
  cipher.Encrypt(message.payload + recordStart,
                 static_cast<std::uint32_t>(message.length - recordStart), true);
}

// Rebuilds outgoingMessage from the saved record with a new offset and the same message type.
// Nothing is sent here; the worker sends it in the round after a handler returns Reconnect. It
// must run while handlerActive is up, because the Request methods write the same records once
// BeginPost lets them through.
void ServerConnection::ResendFromOffset(std::uint32_t offset) {
  NetMessage message(outgoingMessage.type);
  if (lastRequestIsPublic == 1) {
    publicRequest.offset = offset;
    message.Append(&publicRequest, sizeof(publicRequest));
  } else {
    downloadRequest.offset = offset;
    BuildDownloadMessage(message);
  }
  outgoingMessage.CopyFrom(message);
}

// Stores the address of the server with the lowest ping and blocks the caller meanwhile. A lone
// entry is taken without a probe. If the list is empty or no probe gives a usable time, the
// current address stays.
void ServerConnection::SelectServer() {
  if (servers.empty()) return;
  if (servers.size() == 1) {
    serverAddress.store(servers[0].address, std::memory_order_relaxed);
    serverPort.store(servers[0].port, std::memory_order_relaxed);
    return;
  }
  std::vector<std::unique_ptr<ServerConnection>> probes;
  probes.reserve(servers.size());
  for (ServerEntry& entry : servers) {
    entry.probeState = 0;
    entry.latencyMs = kNoLatency;
    probes.push_back(std::make_unique<ServerConnection>(entry.address, entry.port));
    probes.back()->RequestPing();
  }
  // Ends early once no probe is Pending; one that is not Done when read below is marked with
  // probeState 2.
  for (int i = 0; i < kSelectionWaits; ++i) {
    platform::SleepMilliseconds(1);
    int pending = 0;
    for (const auto& probe : probes) {
      if (probe->GetStatus() == Pending) ++pending;
    }
    if (pending == 0) break;
  }
  // Every probe is told to stop now, so that their closing handshakes overlap instead of adding up
  // one after the other below.
  for (const auto& probe : probes) probe->stopRequested.store(1);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ServerEntry& entry = servers[i];
    const bool answered = probes[i]->GetStatus() == Done;
    std::uint32_t latency = kNoLatency;
    if (answered && PingLatencyMs(probes[i]->GetPingSeconds(), latency)) {
      entry.probeState = 1;
      entry.latencyMs = latency;
    } else {
      entry.probeState = 2;
    }
    // Destroying a probe joins its worker thread, so its status and time have to be read before
    // this.
    probes[i].reset();
  }
  const int best = BestServerIndex(servers);
  if (best < 0) return;
  serverAddress.store(servers[best].address, std::memory_order_relaxed);
  serverPort.store(servers[best].port, std::memory_order_relaxed);
}
