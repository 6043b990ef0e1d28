// The streamed download's read and write in flight on POSIX: the read is a non-blocking receive
// tried again on each poll; the write runs on a helper thread, one at a time.
#include "platform/overlapped_transfer.h"

#include <atomic>
#include <thread>

#include "platform/clock.h"

namespace platform {

namespace {

// Busy waits are bounded by this long before a thread sleeps until woken: while data flows a
// chunk comes every few microseconds, and a sleep and wake-up per chunk would cost more than it.
constexpr std::int64_t kSpinNanoseconds = 50000;

// Returns once ready(value) holds for the state's value.
template <class Ready>
void SpinThenWait(const std::atomic<int>& state, Ready ready) {
  const std::int64_t end = MonotonicNanoseconds() + kSpinNanoseconds;
  for (;;) {
    const int seen = state.load(std::memory_order_acquire);
    if (ready(seen)) return;
    if (MonotonicNanoseconds() > end) state.wait(seen, std::memory_order_acquire);
  }
}

// One file write at a time, carried out on a helper thread. Issue hands a write over and returns
// at once; Wait returns its result once it has ended.
class Writer {
 public:
  explicit Writer(WritableFile& file) : file_(file) {
    thread_ = std::thread([this] { Loop(); });
  }
  // Waits for a write under way, then ends the helper thread.
  ~Writer() {
    if (state_.load(std::memory_order_acquire) == kIssued) Wait();
    state_.store(kQuit, std::memory_order_release);
    state_.notify_one();
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Issue(std::uint64_t offset, const std::uint8_t* data, std::uint32_t count) {
    offset_ = offset;
    data_ = data;
    count_ = count;
    state_.store(kIssued, std::memory_order_release);
    state_.notify_one();
  }

  WriteResult Wait() {
    SpinThenWait(state_, [](int state) { return state != kIssued; });
    return result_;
  }

 private:
  enum : int { kIdle, kIssued, kDone, kQuit };

  void Loop() {
    for (;;) {
      int state = kIdle;
      SpinThenWait(state_, [&](int seen) {
        state = seen;
        return seen == kIssued || seen == kQuit;
      });
      if (state == kQuit) return;
      result_ = file_.WriteAt(offset_, data_, count_);
      state_.store(kDone, std::memory_order_release);
      state_.notify_one();
    }
  }

  WritableFile& file_;
  std::atomic<int> state_{kIdle};
  std::uint64_t offset_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::uint32_t count_ = 0;
  WriteResult result_;
  std::thread thread_;
};

ReadResult Receive(SocketHandle socket, std::uint8_t* buffer, std::uint32_t size) {
  ReadResult result;
  const int n = SocketReadSome(socket, buffer, static_cast<int>(size));
  if (n >= 0) {
    result.status = ReadStatus::Done;
    result.bytes = static_cast<std::uint32_t>(n);
  } else if (LastSocketError() == kErrorWouldBlock) {
    result.status = ReadStatus::UnderWay;
  }
  return result;
}

}  // namespace

struct OverlappedTransfer::State {
  WritableFile file;
  std::unique_ptr<Writer> writer;
  bool writing = false;
  SocketHandle socket = kInvalidSocket;
  std::uint8_t* buffer = nullptr;
  std::uint32_t size = 0;
  bool reading = false;
};

OverlappedTransfer::OverlappedTransfer() : state_(std::make_unique<State>()) {}

OverlappedTransfer::~OverlappedTransfer() { CloseFile(); }

bool OverlappedTransfer::OpenFile(std::u16string_view path) {
  CloseFile();
  if (!state_->file.Open(path)) return false;
  state_->writer = std::make_unique<Writer>(state_->file);
  return true;
}

bool OverlappedTransfer::FileSize(std::uint64_t& size) const { return state_->file.Size(size); }

void OverlappedTransfer::CloseFile() {
  state_->writer.reset();
  state_->writing = false;
  state_->file.Close();
}

ReadResult OverlappedTransfer::StartRead(SocketHandle socket, std::uint8_t* buffer,
                                         std::uint32_t size) {
  const ReadResult result = Receive(socket, buffer, size);
  state_->reading = result.status == ReadStatus::UnderWay;
  state_->socket = socket;
  state_->buffer = buffer;
  state_->size = size;
  return result;
}

ReadResult OverlappedTransfer::PollRead() {
  if (!state_->reading) return ReadResult{};
  const ReadResult result = Receive(state_->socket, state_->buffer, state_->size);
  state_->reading = result.status == ReadStatus::UnderWay;
  return result;
}

void OverlappedTransfer::AwaitRead(int milliseconds) {
  if (state_->reading) WaitReadable(state_->socket, milliseconds);
}

void OverlappedTransfer::CancelRead() { state_->reading = false; }

WriteResult OverlappedTransfer::StartWrite(std::uint64_t offset, const std::uint8_t* data,
                                           std::uint32_t count) {
  WriteResult result;
  if (state_->writer == nullptr) return result;
  state_->writer->Issue(offset, data, count);
  state_->writing = true;
  result.status = WriteStatus::Done;
  return result;
}

WriteResult OverlappedTransfer::WaitWrite() {
  if (!state_->writing) {
    WriteResult none;
    none.status = WriteStatus::Done;
    return none;
  }
  state_->writing = false;
  return state_->writer->Wait();
}

}  // namespace platform
