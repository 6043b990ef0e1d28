/*
 * Serves many clients on a few threads: each event loop owns a poller and a share of the sessions,
 * and moves a session on when its socket is ready, its timer is due or it has idled too long.
 * ServerCore::Start checks the options, prepares the loops, binds the listener and only then
 * starts one thread per loop. Loop 0 accepts connections and passes them round; a loop touches its
 * sessions without a lock, and a new socket crosses threads through the arrival list. Stop sets a
 * flag, wakes and joins the threads, then destroys the loops.
 */
#include "server/update_server.h"

#include <algorithm>
#include <atomic>
#include <mutex>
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
#include "server/exchange_key.h"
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

// Session tokens start at 1, so 0 cannot be mistaken for a session.
constexpr std::uint64_t kListenerToken = 0;
constexpr int kBacklog = 1024;
constexpr int kMaxEventLoops = 4;
// Connections taken from the listen queue per readiness, so that accepting cannot starve transfers.
constexpr int kAcceptsPerRound = 256;
// After the process runs out of descriptors, accepting pauses this long instead of spinning.
constexpr std::int64_t kAcceptPauseMs = 100;

// Monotonic, so timers and idle times do not jump when the wall clock is set.
std::int64_t NowMs() { return platform::MonotonicNanoseconds() / 1000000; }

}  // namespace

class ServerCore;

// One thread's share of the connections. Loop 0 also owns the listening socket and hands each
// new connection to the loops in turn.
class EventLoop {
 public:
  explicit EventLoop(ServerCore& core) : core_(core) {}

  bool Prepare(std::string* error);
  void Run();
  // Takes over an accepted connection; any thread may call it.
  void Adopt(platform::SocketHandle socket, std::uint32_t address, std::uint16_t port);
  void Wake() { poller_.Wake(); }
  bool WatchListener(platform::SocketHandle listener);
  // The modulus length of the loaded key-exchange key; 0 without one.
  std::uint32_t ExchangeKeyBits() const { return exchangeKey_ ? exchangeKey_->BitLength() : 0; }

 private:
  // A queued timer is not withdrawn when its session picks another time or goes away; FireTimers
  // recognises such entries and drops them.
  struct Timer {
    std::int64_t atMs;
    std::uint64_t token;
    // With std::greater this puts the earliest timer on top of the queue.
    bool operator>(const Timer& other) const { return atMs > other.atMs; }
  };
  // `interests` is what the poller was last told, so that Update calls Modify only on a change.
  struct Entry {
    std::unique_ptr<ClientSession> session;
    std::uint32_t interests = 0;
  };
  struct Arrival {
    platform::SocketHandle socket;
    std::uint32_t address;
    std::uint16_t port;
  };

  void TakeArrivals();
  void Start(const Arrival& arrival);
  void AcceptConnections();
  void UpdateListener();
  void Update(std::uint64_t token, ClientSession& session);
  void Remove(std::uint64_t token);
  void SweepIdle();
  void FireTimers();
  int NextTimeoutMs() const;

  ServerCore& core_;
  platform::Poller poller_;
  std::unique_ptr<platform::CryptKey> exchangeKey_;
  update_server::CrcCache crcCache_;
  update_server::SessionContext context_;
  std::unordered_map<std::uint64_t, Entry> sessions_;
  // Tokens are not reused, so a late event or timer cannot reach a newer connection.
  std::uint64_t nextToken_ = 1;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::int64_t nextSweepMs_ = 0;

  std::mutex arrivalsLock_;
  std::vector<Arrival> arrivals_;

  // Loop 0 only: the listener and whether accepting is paused.
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  bool listening_ = false;
  // When a pause in accepting ends, in NowMs time; -1 means no pause.
  std::int64_t acceptResumeMs_ = -1;
  // Keeps the limit message to one line for each time the limit is reached.
  bool limitLogged_ = false;
  std::size_t nextLoop_ = 0;
};

class ServerCore {
 public:
  explicit ServerCore(ServerOptions options) : options_(std::move(options)) {}
  // Stop joins the threads first: destroying a joinable std::thread ends the program.
  ~ServerCore() { Stop(); }

  bool Start(std::string* error);
  void Stop();
  std::uint16_t Port() const { return port_; }

  const ServerOptions& Options() const { return options_; }
  update_server::ServerLog& Log() { return log_; }
  std::atomic<int>& FaultedSoFar() { return faultedSoFar_; }
  bool StopRequested() const { return stopRequested_.load(); }
  std::vector<std::unique_ptr<EventLoop>>& Loops() { return loops_; }

  // Connections served at once, over all loops; loop 0 stops accepting at the limit.
  bool AtLimit() const { return open_.load() >= options_.maxConnections; }
  void Opened() { ++open_; }
  // fetch_sub returns the count before the decrement. With a limit of 100, the close that goes
  // from 100 to 99 wakes loop 0, which may have stopped watching the listener; other closes need
  // no wake.
  void Closed() {
    if (open_.fetch_sub(1) == options_.maxConnections) loops_[0]->Wake();
  }

 private:
  bool Fail(std::string* error, std::string text);

  ServerOptions options_;
  update_server::ServerLog log_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopRequested_{false};
  std::atomic<int> faultedSoFar_{0};
  std::atomic<int> open_{0};
};

bool EventLoop::Prepare(std::string* error) {
  if (!poller_.IsValid()) {
    *error = "cannot create the event poller";
    return false;
  }
  const ServerOptions& options = core_.Options();
  // Each loop holds its own copy of the key: a key object serves one thread at a time.
  if (!options.privateKeyPath.empty()) {
    exchangeKey_ = LoadExchangePrivateKey(options.privateKeyPath.c_str());
    if (!exchangeKey_) {
      *error = "cannot load the private key '" + platform::ToUtf8(options.privateKeyPath) + "'";
      return false;
    }
  }
  context_.options = &options;
  context_.log = &core_.Log();
  context_.exchangeKey = exchangeKey_.get();
  context_.crcCache = &crcCache_;
  context_.faultedSoFar = &core_.FaultedSoFar();
  context_.frames.assign(update_server::kSharedFrameBytes, 0);
  return true;
}

bool EventLoop::WatchListener(platform::SocketHandle listener) {
  listener_ = listener;
  listening_ = true;
  return poller_.Add(listener_, kListenerToken, platform::kPollReadable) == 0;
}

void EventLoop::Adopt(platform::SocketHandle socket, std::uint32_t address, std::uint16_t port) {
  {
    std::lock_guard<std::mutex> hold(arrivalsLock_);
    arrivals_.push_back(Arrival{socket, address, port});
  }
  // Without the wake the loop would find the arrival only at its next event or time-out. The lock
  // is already released, so the woken loop does not wait for it.
  poller_.Wake();
}

// One round waits, takes arrivals, serves ready sockets, then handles timers, the listener and
// idle sessions. No handler may block, as that would hold up every session of the loop.
void EventLoop::Run() {
  std::vector<platform::PollEvent> events(256);
  nextSweepMs_ = NowMs();
  while (!core_.StopRequested()) {
    const int count = poller_.Wait(events.data(), static_cast<int>(events.size()), NextTimeoutMs());
    if (count < 0) {
      core_.Log().Line("event poller failed, this loop stops");
      break;
    }
    // The wait may have lasted up to a second, so the time is taken again before sessions see it.
    context_.nowMs = NowMs();
    TakeArrivals();
    for (int i = 0; i < count; ++i) {
      const platform::PollEvent& event = events[i];
      if (event.token == kListenerToken) {
        AcceptConnections();
        continue;
      }
      const auto found = sessions_.find(event.token);
      if (found == sessions_.end()) continue;
      found->second.session->OnReady(event.events, context_);
      // Update may destroy the session, so nothing may use it afterwards.
      Update(event.token, *found->second.session);
    }
    context_.nowMs = NowMs();
    FireTimers();
    if (listener_ != platform::kInvalidSocket) UpdateListener();
    if (context_.nowMs >= nextSweepMs_) SweepIdle();
  }
  for (auto& [token, entry] : sessions_) poller_.Remove(entry.session->Socket());
  // Start does not reset open_, so each session must give its place back here.
  for (std::size_t i = 0; i < sessions_.size(); ++i) core_.Closed();
  sessions_.clear();
  std::lock_guard<std::mutex> hold(arrivalsLock_);
  // These sockets have no session yet, so they are closed and counted off by hand.
  for (const Arrival& arrival : arrivals_) {
    platform::CloseSocket(arrival.socket);
    core_.Closed();
  }
  arrivals_.clear();
  if (listener_ != platform::kInvalidSocket) poller_.Remove(listener_);
}

void EventLoop::TakeArrivals() {
  std::vector<Arrival> taken;
  {
    std::lock_guard<std::mutex> hold(arrivalsLock_);
    // The swap keeps the lock short: sessions are created after it is released, and loop 0 can go
    // on adding.
    taken.swap(arrivals_);
  }
  for (const Arrival& arrival : taken) Start(arrival);
}

void EventLoop::Start(const Arrival& arrival) {
  auto session = std::make_unique<ClientSession>(arrival.socket, arrival.address, arrival.port, context_.nowMs);
  const std::uint64_t token = nextToken_++;
  // On failure the new session is destroyed on return, and Closed undoes the count made when the
  // connection was accepted.
  if (poller_.Add(arrival.socket, token, platform::kPollReadable) != 0) {
    core_.Log().Line(session->Peer() + " refused: cannot watch the socket");
    core_.Closed();
    return;
  }
  sessions_[token] = Entry{std::move(session), platform::kPollReadable};
}

// Takes the earliest of the next sweep, the first timer and the end of an accept pause: with a
// sweep due in 250 ms and a timer in 40 ms the wait is 40. Overdue work gives 0, which makes the
// wait return at once. A sweep is set at most 1000 ms ahead, so the result fits an int.
int EventLoop::NextTimeoutMs() const {
  const std::int64_t now = NowMs();
  std::int64_t until = nextSweepMs_;
  if (!timers_.empty() && timers_.top().atMs < until) until = timers_.top().atMs;
  if (acceptResumeMs_ >= 0 && acceptResumeMs_ < until) until = acceptResumeMs_;
  const std::int64_t wait = until - now;
  return wait <= 0 ? 0 : static_cast<int>(wait);
}

// Accepting stops while the server is at its connection limit (clients wait in the listen queue
// rather than being closed: a client whose query is dropped asks again at once, which would only
// add to the load) and for a moment after the process ran out of descriptors.
void EventLoop::UpdateListener() {
  if (acceptResumeMs_ >= 0 && context_.nowMs >= acceptResumeMs_) acceptResumeMs_ = -1;
  const bool atLimit = core_.AtLimit();
  if (atLimit && !limitLogged_) {
    core_.Log().Line("connection limit of " + std::to_string(core_.Options().maxConnections) +
                     " reached, new connections wait until one closes");
  }
  limitLogged_ = atLimit;
  const bool wanted = !atLimit && acceptResumeMs_ < 0;
  if (wanted != listening_) {
    poller_.Modify(listener_, kListenerToken, wanted ? platform::kPollReadable : 0);
    listening_ = wanted;
  }
}

void EventLoop::AcceptConnections() {
  std::vector<std::unique_ptr<EventLoop>>& loops = core_.Loops();
  // Only this loop raises the count, so testing the limit before each accept keeps it from being
  // exceeded.
  for (int i = 0; i < kAcceptsPerRound && !core_.AtLimit(); ++i) {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    const platform::SocketHandle socket = platform::AcceptConnection(listener_, &address, &port);
    if (socket == platform::kInvalidSocket) {
      const int code = platform::LastSocketError();
      if (code == platform::kErrorWouldBlock || code == platform::kErrorConnectionAborted ||
          code == platform::kErrorInterrupted) {
        break;
      }
      // Out of descriptors or buffers: the queued connection stays ready, so pause instead of spinning.
      core_.Log().Line("cannot accept a connection (socket error " + std::to_string(code) + "), pausing");
      acceptResumeMs_ = context_.nowMs + kAcceptPauseMs;
      break;
    }
    // A blocking socket could stall the whole loop. It is not yet counted, so closing it needs no
    // call to Closed.
    if (platform::SetNonBlocking(socket, true) != 0) {
      platform::CloseSocket(socket);
      continue;
    }
    // Counted before the hand-over, because the target loop may close the connection, and count it
    // off, at any moment after it.
    core_.Opened();
    // Round robin: with three loops the connections go to 0, 1, 2, 0 and so on.
    EventLoop& target = *loops[nextLoop_++ % loops.size()];
    if (&target == this) {
      Start(Arrival{socket, address, port});
    } else {
      target.Adopt(socket, address, port);
    }
  }
  UpdateListener();
}

// Must follow OnReady and OnWake, which may change what a session needs: it removes a finished
// session, or brings the poller and the timers into line with what the session now wants.
void EventLoop::Update(std::uint64_t token, ClientSession& session) {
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

void EventLoop::Remove(std::uint64_t token) {
  const auto found = sessions_.find(token);
  if (found == sessions_.end()) return;
  poller_.Remove(found->second.session->Socket());
  sessions_.erase(found);
  core_.Closed();
}

void EventLoop::FireTimers() {
  while (!timers_.empty() && timers_.top().atMs <= context_.nowMs) {
    const Timer timer = timers_.top();
    timers_.pop();
    const auto found = sessions_.find(timer.token);
    // An entry counts only if the session still wants that very time. If a session queued 500 and
    // then moved to 700, the entry for 500 is dropped and the one for 700 fires.
    if (found == sessions_.end() || found->second.session->WakeAtMs() != timer.atMs) continue;
    found->second.session->OnWake(context_);
    Update(timer.token, *found->second.session);
  }
}

void EventLoop::SweepIdle() {
  const int idleMs = core_.Options().idleTimeoutMs;
  // Collected first, since Remove erases from sessions_ and would invalidate the iterator of a
  // loop over it.
  std::vector<std::uint64_t> idle;
  for (const auto& [token, entry] : sessions_) {
    if (entry.session->CanIdle() && context_.nowMs - entry.session->LastActivityMs() >= idleMs) {
      idle.push_back(token);
    }
  }
  for (const std::uint64_t token : idle) {
    sessions_[token].session->OnIdle(context_);
    Remove(token);
  }
  // Idle connections are noticed within a quarter of the time-out (at least every 10 ms).
  const std::int64_t step = idleMs / 4;
  // An idle time-out of 2000 ms gives a sweep every 500; 20 ms gives 5, raised to 10; 60000 ms
  // gives 15000, lowered to 1000.
  nextSweepMs_ = context_.nowMs + std::clamp<std::int64_t>(step, 10, 1000);
}

bool ServerCore::Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  loops_.clear();
  if (listener_ != platform::kInvalidSocket) {
    platform::CloseSocket(listener_);
    listener_ = platform::kInvalidSocket;
  }
  return false;
}

bool ServerCore::Start(std::string* error) {
  if (!threads_.empty()) return Fail(error, "the server is already running");
  const FaultOptions& faults = options_.faults;
  if (options_.idleTimeoutMs <= 0) return Fail(error, "the idle time-out must be positive");
  if (options_.maxConnections <= 0) return Fail(error, "the connection limit must be positive");
  if (options_.eventLoops < 0) return Fail(error, "the number of event loops must not be negative");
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
  // No loop or listener needs undoing yet, and Open has already filled in the error, so Fail is
  // not called.
  if (!log_.Open(options_.logPath, options_.logSink, error)) return false;

  int loopCount = options_.eventLoops;
  if (loopCount == 0) {
    // hardware_concurrency may return 0 when the number is not known; the clamp makes that 1, and
    // 16 becomes 4.
    loopCount = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxEventLoops);
  }
  for (int i = 0; i < loopCount; ++i) {
    loops_.push_back(std::make_unique<EventLoop>(*this));
    std::string why;
    if (!loops_.back()->Prepare(&why)) return Fail(error, why);
  }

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
  // Non-blocking, so that AcceptConnections can empty the queue and then get would-block instead
  // of hanging in accept.
  if (platform::GetLocalAddress(listener_, &boundAddress, &port_) != 0 ||
      platform::SetNonBlocking(listener_, true) != 0 || !loops_[0]->WatchListener(listener_)) {
    return Fail(error, "cannot prepare the listening socket");
  }

  // Stop leaves the flag set, so a restart must clear it before a loop tests it.
  stopRequested_ = false;
  log_.Line("listening on " + options_.listenAddress + ":" + std::to_string(port_) + ", serving '" +
            platform::ToUtf8(options_.servedFolder) + "'" +
            (!options_.secureFolder.empty()
                 ? ", secure downloads from '" + platform::ToUtf8(options_.secureFolder) + "'"
                 : std::string()) +
            ", " + std::to_string(loopCount) + " event loop" + (loopCount == 1 ? "" : "s"));
  const std::string keyWarning = update_server::BaseProviderWarning(loops_[0]->ExchangeKeyBits());
  if (!keyWarning.empty()) log_.Line(keyWarning + " ('" + platform::ToUtf8(options_.privateKeyPath) + "')");
  // The lambda refers to the element inside loops_, so loops_ must stay unchanged until the
  // threads are joined.
  for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->Run(); });
  return true;
}

// Returns at once when no thread was started or a call has already stopped them. It must not be
// called on a loop's own thread, which cannot join itself.
void ServerCore::Stop() {
  if (threads_.empty()) return;
  stopRequested_ = true;
  // A loop may be asleep in its poller and would see the flag only at its next time-out.
  for (auto& loop : loops_) loop->Wake();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  loops_.clear();
  // Closed only after loop 0 has taken it out of its poller and ended.
  platform::CloseSocket(listener_);
  listener_ = platform::kInvalidSocket;
  log_.Line("stopped");
}

UpdateServer::UpdateServer(ServerOptions options) : core_(std::make_unique<ServerCore>(std::move(options))) {}
UpdateServer::~UpdateServer() = default;
bool UpdateServer::Start(std::string* error) { return core_->Start(error); }
void UpdateServer::Stop() { core_->Stop(); }
std::uint16_t UpdateServer::Port() const { return core_->Port(); }
