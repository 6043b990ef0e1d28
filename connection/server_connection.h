// The client connection to an update server. The user-interface thread posts one request at a
// time; one worker thread per connection opens a fresh TCP connection for it, sends it, runs the
// request's response handler and closes the connection again. The words both threads touch are
// atomics, written in a fixed order (see PostRequest and Cancel); the only lock is a short one that
// keeps the listener (see SetListener) from being removed while it is being told of a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection/connection_listener.h"
#include "connection/request_records.h"
#include "platform/crypto_provider.h"
#include "support/log_file.h"
#include "support/stopwatch.h"
#include "support/transfer_cipher.h"
#include "support/utf16.h"
#include "transport/net_message.h"
#include "transport/socket_wrapper.h"

// State of the current request.
enum RequestStatus : std::uint32_t { Pending = 0, Done = 1, Failed = 2, Cancelled = 3 };

// What a response handler asks of the worker.
enum HandlerResult : std::int32_t { Success = 0, Failure = 1, Reconnect = 2 };

// The worker's view of its TCP link.
enum LinkState : std::uint32_t { LinkDown = 0, LinkOpening = 1, LinkUp = 2 };

// One candidate server of the selection by ping.
struct ServerEntry {
  std::uint32_t address = 0;  // IPv4, network byte order
  std::uint16_t port = 0;     // host byte order
  std::uint32_t probeState = 0;  // 0 not judged, 1 answered in time, 2 rejected
  std::uint32_t latencyMs = 0x7FFFFFFF;
};

// The judgement of one probe: true, with the latency in whole milliseconds, when the ping was
// answered in less than 10 seconds (a value that is not a number fails).
bool PingLatencyMs(float pingSeconds, std::uint32_t& latencyMs);

// The entry with the smallest latency among those that answered in time, the earliest of equals;
// -1 when none did.
int BestServerIndex(const std::vector<ServerEntry>& servers);

class ServerConnection;
using ResponseHandler = HandlerResult (*)(ServerConnection&);

// The response handlers of the file downloads (public_file_receiver.h, streamed_file_receiver.h).
HandlerResult ReceivePublicFile(ServerConnection& connection);
HandlerResult ReceiveStreamedFile(ServerConnection& connection);

class ServerConnection {
 public:
  // The host is a dotted IPv4 address or a host name; one that cannot be resolved gives the
  // address 0xFFFFFFFF, to which every connection attempt fails.
  ServerConnection(const char* host, std::uint16_t port);
  ServerConnection(std::uint32_t addressNetworkOrder, std::uint16_t port);
  // Stops the worker. Returns within about 100 ms even while the worker is blocked connecting or a
  // handler waits on a silent server: those are then told to give up, and the worker is joined.
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Appends a candidate server for SelectServer.
  void AddServer(std::uint32_t address, std::uint16_t port);
  // Attaches the log (not owned); without one the connection logs nothing.
  void SetLog(LogFile* log);

  // Installs one request: the worker sends the message on a fresh connection, then runs the
  // handler. A request posted right after a Cancel waits (1 ms polls) until the worker has let go
  // of the cancelled request's handler.
  void PostRequest(const NetMessage& message, ResponseHandler handler);
  // For handlers: waits for a message of the given type. 0 it is in the buffer, 1 cancelled (or the
  // connection is being destroyed), 2 the connection dropped. Other types are discarded.
  int WaitForResponse(NetMessage& message, std::uint16_t type);
  // Withdraws the current request.
  void Cancel();

  // The one party told of every change of the status, the file size and the received bytes; it
  // replaces an earlier one and is not owned. It is told once at once as well, so that it hears
  // of a change made before it listened. Any thread.
  void SetListener(ConnectionListener* listener);
  // Removes the listener when it is the current one. Once this returns the connection does not call
  // it again; a call under way on another thread has ended by then. Any thread but the listener's.
  void RemoveListener(ConnectionListener* listener);

  std::uint32_t GetStatus() const;
  std::uint32_t GetFileSize() const;
  std::uint32_t GetReceivedBytes() const;
  std::uint32_t GetCrcAnswer() const;
  // Seconds from posting the last ping to its answer; 1.0e30 while unanswered.
  float GetPingSeconds() const;

  void RequestPing();
  // Asks for the CRC-32 of a server-side file; read it with GetCrcAnswer once the status is Done.
  void RequestCrc(const char16_t* fileName);
  // Message-based (streamed 0) or streamed (streamed 1) download of a public file to localPath.
  // The request's offset may be changed by the resume rule.
  void RequestPublicFile(PublicFileRequest& request, const char16_t* localPath, int streamed);
  // Encrypted download request, received as a stream. The offset may be changed by the resume rule.
  void RequestDownload(DownloadRequest& request, const char16_t* localPath);
  // For the receivers, on the worker thread: rebuilds the message of the last file request with a
  // new offset, to be sent again on the next connection.
  void ResendFromOffset(std::uint32_t offset);

  // Probes every listed server with a ping at once and makes the fastest the current server.
  void SelectServer();
  std::uint32_t GetServerAddress() const;
  std::uint16_t GetServerPort() const;
  const std::vector<ServerEntry>& GetServers() const { return servers; }

  // The server's key-exchange public key, which wraps the transfer key of a secure download. Read
  // at construction from the machine registry value "ServerExchangeKey" (a PUBLICKEYBLOB) when
  // present; this replaces it. Call it while no request is in progress.
  void SetServerExchangeKey(std::unique_ptr<platform::CryptKey> key);
  bool HasServerExchangeKey() const { return serverExchangeKey != nullptr; }

  // 1 while the worker thread runs; it ends for good after ten failed connection attempts in a row.
  int IsWorkerRunning() const;

  // Test hook: called on the worker thread before each connection attempt with the number of
  // attempts that failed in a row so far. Set it before the first request.
  using ConnectAttemptHook = void (*)(void* context, int failuresInARow);
  void SetConnectAttemptHookForTest(ConnectAttemptHook hook, void* context);

  // Test hook: the streamed receiver's limit of seconds without data (20.0 unless changed). Call it
  // while no request is in progress.
  void SetStallLimitForTest(float seconds);

  // For the receivers (worker thread).
  Tarn_SocketWrapper& Socket() { return socketWrapper; }
  const char16_t* LocalPath() const { return localPath; }
  LogFile* Log() const { return log.load(std::memory_order_acquire); }
  // One line into the attached log; nothing without one.
  template <class... A>
  void WriteLog(const char16_t* format, const A&... args) const {
    if (LogFile* logFile = Log()) logFile->Write(format, args...);
  }
  void SetFileSize(std::uint32_t size);
  void SetReceivedBytes(std::uint32_t bytes);
  // True when the request was cancelled or the connection is being destroyed; a receiver then ends
  // with Failure. Clears the cancel flag, as the code that reacts to it must.
  bool TakeCancel();
  float StallLimitSeconds() const { return stallLimitSeconds; }

 private:
  void StartWorker();
  void LoadServerExchangeKey();
  void WorkerLoop();
  void OpenLink();
  void CloseLink();
  // Takes the posted request's message into the worker's own copy; false when it was withdrawn.
  bool TakeRequest(std::uint32_t& serial);
  // Waits until no handler of an earlier request runs, then invalidates the pending request.
  void BeginPost();
  void ApplyResumeRule(std::uint32_t& offset, bool isDownload, bool resumeAllowed,
                       const char16_t* path);
  void AppendKeyBlobHeader(NetMessage& message);
  void BuildDownloadMessage(NetMessage& message);
  bool Abandoned() const { return abandon.load(std::memory_order_acquire); }
  // Stores the status, then tells the listener.
  void PublishStatus(RequestStatus value);
  void TellListener();

  static HandlerResult OnPingAnswer(ServerConnection& connection);
  static HandlerResult OnCrcAnswer(ServerConnection& connection);

  std::atomic<std::uint32_t> serverAddress{0};
  std::atomic<std::uint16_t> serverPort{0};
  std::vector<ServerEntry> servers;
  LinkState linkState = LinkDown;
  std::atomic<std::uint32_t> stopRequested{0};
  std::atomic<std::uint32_t> workerRunning{0};
  std::thread workerThread;
  Tarn_SocketWrapper socketWrapper;
  NetMessage pendingMessage;
  // 0 when no request is pending, else the serial number of the pending request, so that the worker
  // can tell the request it took from one posted after a Cancel.
  std::atomic<std::uint32_t> requestPending{0};
  std::atomic<ResponseHandler> responseHandler{nullptr};
  std::atomic<std::int64_t> pingMark{0};
  std::atomic<float> pingSeconds{1.0e30f};
  char16_t localPath[kMaxPathUnits] = {};
  std::atomic<std::uint32_t> fileSize{0};
  std::atomic<std::uint32_t> receivedBytes{0};
  std::uint32_t lastRequestIsPublic = 0;
  PublicFileRequest publicRequest;
  DownloadRequest downloadRequest;
  std::atomic<LogFile*> log{nullptr};
  TransferCipher cipher;
  std::unique_ptr<platform::CryptKey> serverExchangeKey;
  bool exchangeKeyLooked = false;  // the registry value is read once, before the first download
  std::atomic<std::uint32_t> cancelRequested{0};
  std::atomic<std::uint32_t> status{Pending};
  std::atomic<std::uint32_t> crcAnswer{0};

  // Hand-over between the two threads (see BeginPost and TakeRequest).
  std::uint32_t lastSerial = 0;                 // user-interface thread only
  std::atomic<std::uint32_t> takingRequest{0};  // worker copies pendingMessage
  std::atomic<std::uint32_t> handlerActive{0};  // worker runs a handler (and its reconnections)
  NetMessage outgoingMessage;                   // worker only: what the next connection sends
  // Raised by destruction when the worker did not end in time: connects and waits give up.
  std::atomic<bool> abandon{false};
  float stallLimitSeconds = 20.0f;
  ConnectAttemptHook connectAttemptHook = nullptr;
  void* connectAttemptContext = nullptr;
  std::mutex listenerLock;
  ConnectionListener* listener = nullptr;  // guarded by listenerLock
};
