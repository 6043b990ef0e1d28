#include "server/update_server.h"

#include <atomic>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "platform/text_encoding.h"
#include "server/client_session.h"
#include "server/server_log.h"
#include "support/file_utils.h"
#include "support/transfer_cipher.h"

using update_server::ClientSession;

const char* DescribeServerError(std::uint32_t code) {
  switch (code) {
    case kServerOk: return "accepted";
    case kServerErrNotFound: return "no such file";
    case kServerErrBadName: return "unsafe or malformed name refused";
    case kServerErrBadOffset: return "offset beyond the end of the file";
    case kServerErrReadFailed: return "file cannot be read";
    case kServerErrNoSecure: return "secure downloads are not configured";
    case kServerErrBadRequest: return "malformed or undecryptable request";
    case kServerErrUnsupportedKind: return "download kind not served";
    case kServerErrTooLarge: return "file too large for the protocol";
  }
  return "error code of a fault";
}

namespace {

constexpr std::uint64_t kListenerToken = 0;
constexpr int kBacklog = 1024;
// Connections taken from the listen queue per readiness, so that accepting cannot starve transfers.
constexpr int kAcceptsPerRound = 256;
// After the process runs out of descriptors, accepting pauses this long instead of spinning.
constexpr std::int64_t kAcceptPauseMs = 100;

std::int64_t NowMs() { return platform::MonotonicNanoseconds() / 1000000; }

}  // namespace

class ServerCore {
 public:
  explicit ServerCore(ServerOptions options) : options_(std::move(options)) {}
  ~ServerCore() { Stop(); }

  bool Start(std::string* error);
  void Stop();
  std::uint16_t Port() const { return port_; }

 private:
  struct Timer {
    std::int64_t atMs;
    std::uint64_t token;
    bool operator>(const Timer& other) const { return atMs > other.atMs; }
  };

  bool Fail(std::string* error, std::string text);
  void Run();
  void AcceptConnections();
  void Update(std::uint64_t token, ClientSession& session);
  void Remove(std::uint64_t token);
  void SweepIdle();
  void FireTimers();
  int NextTimeoutMs() const;

  ServerOptions options_;
  update_server::ServerLog log_;
  update_server::CrcCache crcCache_;
  update_server::SessionContext context_;
  std::unique_ptr<platform::CryptKey> exchangeKey_;
  platform::Poller poller_;
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopRequested_{false};

  struct Entry {
    std::unique_ptr<ClientSession> session;
    std::uint32_t interests = 0;
  };
  std::unordered_map<std::uint64_t, Entry> sessions_;
  std::uint64_t nextToken_ = 1;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::int64_t nextSweepMs_ = 0;
  std::int64_t acceptResumeMs_ = -1;
  bool atLimit_ = false;
};

bool ServerCore::Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  if (listener_ != platform::kInvalidSocket) {
    platform::CloseSocket(listener_);
    listener_ = platform::kInvalidSocket;
  }
  return false;
}

bool ServerCore::Start(std::string* error) {
  if (thread_.joinable()) return Fail(error, "the server is already running");
  const FaultOptions& faults = options_.faults;
  if (options_.idleTimeoutMs <= 0) return Fail(error, "the idle time-out must be positive");
  if (options_.maxConnections <= 0) return Fail(error, "the connection limit must be positive");
  if (faults.junkMessages < 0 || faults.junkMessages > kMaxJunkMessages) {
    return Fail(error, "junk messages must be 0 to " + std::to_string(kMaxJunkMessages));
  }
  if (faults.delayMs < 0) return Fail(error, "the answer delay must not be negative");
  if (options_.servedFolder.empty() || DirectoryExists(options_.servedFolder.c_str()) == 0) {
    return Fail(error, "the served folder '" + platform::ToUtf8(options_.servedFolder) + "' is not a folder");
  }
  if (!options_.secureFolder.empty() && DirectoryExists(options_.secureFolder.c_str()) == 0) {
    return Fail(error, "the secure folder '" + platform::ToUtf8(options_.secureFolder) + "' is not a folder");
  }
  if (!options_.secureFolder.empty() && options_.privateKeyPath.empty()) {
    return Fail(error, "a secure folder needs the server's private key");
  }
  if (!options_.privateKeyPath.empty()) {
    exchangeKey_ = LoadExchangePrivateKey(options_.privateKeyPath.c_str());
    if (!exchangeKey_) {
      return Fail(error, "cannot load the private key '" + platform::ToUtf8(options_.privateKeyPath) + "'");
    }
  }
  if (!log_.Open(options_.logPath, options_.logSink, error)) return false;
  if (!poller_.IsValid()) return Fail(error, "cannot create the event poller");

  const std::uint32_t address = platform::ParseDottedAddress(options_.listenAddress.c_str());
  if (address == platform::kAddressNone) {
    return Fail(error, "'" + options_.listenAddress + "' is not an IPv4 address to listen on");
  }
  listener_ = platform::ListenTcp(address, options_.port, kBacklog);
  if (listener_ == platform::kInvalidSocket) {
    const int code = platform::LastSocketError();
    return Fail(error, "cannot listen on " + options_.listenAddress + ":" + std::to_string(options_.port) +
                           (code == platform::kErrorAddressInUse ? " (address in use)"
                                                                 : " (socket error " + std::to_string(code) + ")"));
  }
  std::uint32_t boundAddress = 0;
  if (platform::GetLocalAddress(listener_, &boundAddress, &port_) != 0 ||
      platform::SetNonBlocking(listener_, true) != 0 ||
      poller_.Add(listener_, kListenerToken, platform::kPollReadable) != 0) {
    return Fail(error, "cannot prepare the listening socket");
  }

  context_.options = &options_;
  context_.log = &log_;
  context_.exchangeKey = exchangeKey_.get();
  context_.crcCache = &crcCache_;
  context_.faultedSoFar = 0;
  context_.frames.assign(update_server::kSharedFrameBytes, 0);
  stopRequested_ = false;
  log_.Line("listening on " + options_.listenAddress + ":" + std::to_string(port_) + ", serving '" +
            platform::ToUtf8(options_.servedFolder) + "'" +
            (exchangeKey_ && !options_.secureFolder.empty()
                 ? ", secure downloads from '" + platform::ToUtf8(options_.secureFolder) + "'"
                 : std::string()));
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ServerCore::Stop() {
  if (!thread_.joinable()) return;
  stopRequested_ = true;
  poller_.Wake();
  thread_.join();
  for (auto& [token, entry] : sessions_) poller_.Remove(entry.session->Socket());
  sessions_.clear();
  timers_ = {};
  poller_.Remove(listener_);
  platform::CloseSocket(listener_);
  listener_ = platform::kInvalidSocket;
  log_.Line("stopped");
}

void ServerCore::Run() {
  std::vector<platform::PollEvent> events(256);
  nextSweepMs_ = NowMs();
  while (!stopRequested_.load()) {
    const int count = poller_.Wait(events.data(), static_cast<int>(events.size()), NextTimeoutMs());
    if (count < 0) {
      log_.Line("event poller failed, stopping");
      return;
    }
    context_.nowMs = NowMs();
    for (int i = 0; i < count; ++i) {
      const platform::PollEvent& event = events[i];
      if (event.token == kListenerToken) {
        AcceptConnections();
        continue;
      }
      const auto found = sessions_.find(event.token);
      if (found == sessions_.end()) continue;
      found->second.session->OnReady(event.events, context_);
      Update(event.token, *found->second.session);
    }
    context_.nowMs = NowMs();
    FireTimers();
    if (acceptResumeMs_ >= 0 && context_.nowMs >= acceptResumeMs_) {
      acceptResumeMs_ = -1;
      if (!atLimit_) poller_.Modify(listener_, kListenerToken, platform::kPollReadable);
    }
    if (context_.nowMs >= nextSweepMs_) SweepIdle();
  }
}

int ServerCore::NextTimeoutMs() const {
  const std::int64_t now = NowMs();
  std::int64_t until = nextSweepMs_;
  if (!timers_.empty() && timers_.top().atMs < until) until = timers_.top().atMs;
  if (acceptResumeMs_ >= 0 && acceptResumeMs_ < until) until = acceptResumeMs_;
  const std::int64_t wait = until - now;
  return wait <= 0 ? 0 : static_cast<int>(wait);
}

void ServerCore::AcceptConnections() {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    // At the limit, further clients wait in the listen queue rather than being closed: a client
    // whose query is dropped asks again at once, which would only add to the load.
    if (sessions_.size() >= static_cast<std::size_t>(options_.maxConnections)) {
      if (!atLimit_) {
        log_.Line("connection limit of " + std::to_string(options_.maxConnections) +
                  " reached, new connections wait until one closes");
        atLimit_ = true;
        poller_.Modify(listener_, kListenerToken, 0);
      }
      return;
    }
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    const platform::SocketHandle socket = platform::AcceptConnection(listener_, &address, &port);
    if (socket == platform::kInvalidSocket) {
      const int code = platform::LastSocketError();
      if (code == platform::kErrorWouldBlock || code == platform::kErrorConnectionAborted ||
          code == platform::kErrorInterrupted) {
        return;
      }
      // Out of descriptors or buffers: the queued connection stays ready, so pause instead of spinning.
      log_.Line("cannot accept a connection (socket error " + std::to_string(code) + "), pausing");
      poller_.Modify(listener_, kListenerToken, 0);
      acceptResumeMs_ = context_.nowMs + kAcceptPauseMs;
      return;
    }
    auto session = std::make_unique<ClientSession>(socket, address, port, context_.nowMs);
    if (platform::SetNonBlocking(socket, true) != 0) {
      log_.Line(session->Peer() + " refused: cannot make the socket non-blocking");
      continue;
    }
    const std::uint64_t token = nextToken_++;
    if (poller_.Add(socket, token, platform::kPollReadable) != 0) {
      log_.Line(session->Peer() + " refused: cannot watch the socket");
      continue;
    }
    sessions_[token] = Entry{std::move(session), platform::kPollReadable};
  }
}

void ServerCore::Update(std::uint64_t token, ClientSession& session) {
  if (session.Finished()) {
    Remove(token);
    return;
  }
  Entry& entry = sessions_[token];
  const std::uint32_t wanted = session.Interests();
  if (wanted != entry.interests) {
    poller_.Modify(session.Socket(), token, wanted);
    entry.interests = wanted;
  }
  const std::int64_t wake = session.WakeAtMs();
  if (wake >= 0) timers_.push(Timer{wake, token});
}

void ServerCore::Remove(std::uint64_t token) {
  const auto found = sessions_.find(token);
  if (found == sessions_.end()) return;
  poller_.Remove(found->second.session->Socket());
  sessions_.erase(found);
  if (atLimit_ && sessions_.size() < static_cast<std::size_t>(options_.maxConnections)) {
    atLimit_ = false;
    if (acceptResumeMs_ < 0) poller_.Modify(listener_, kListenerToken, platform::kPollReadable);
  }
}

void ServerCore::FireTimers() {
  while (!timers_.empty() && timers_.top().atMs <= context_.nowMs) {
    const Timer timer = timers_.top();
    timers_.pop();
    const auto found = sessions_.find(timer.token);
    if (found == sessions_.end() || found->second.session->WakeAtMs() != timer.atMs) continue;
    found->second.session->OnWake(context_);
    Update(timer.token, *found->second.session);
  }
}

void ServerCore::SweepIdle() {
  std::vector<std::uint64_t> idle;
  for (const auto& [token, entry] : sessions_) {
    if (entry.session->CanIdle() && context_.nowMs - entry.session->LastActivityMs() >= options_.idleTimeoutMs) {
      idle.push_back(token);
    }
  }
  for (const std::uint64_t token : idle) {
    sessions_[token].session->OnIdle(context_);
    Remove(token);
  }
  // Idle connections are noticed within a quarter of the time-out (at least every 10 ms).
  const std::int64_t step = options_.idleTimeoutMs / 4;
  nextSweepMs_ = context_.nowMs + (step < 10 ? 10 : (step > 1000 ? 1000 : step));
}

UpdateServer::UpdateServer(ServerOptions options) : core_(std::make_unique<ServerCore>(std::move(options))) {}
UpdateServer::~UpdateServer() = default;
bool UpdateServer::Start(std::string* error) { return core_->Start(error); }
void UpdateServer::Stop() { core_->Stop(); }
std::uint16_t UpdateServer::Port() const { return core_->Port(); }
