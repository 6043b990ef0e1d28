#include "connection/streamed_file_receiver.h"

#include <atomic>
#include <memory>
#include <thread>

#include "connection/download_response.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/socket.h"
#include "support/file_utils.h"
#include "support/stopwatch.h"

namespace {

constexpr int kChunkBytes = 256;
constexpr int kPassesPerStallTest = 1000;

// Free bytes for the user on the volume of the folder that holds path; false when unknown.
bool FreeBytesNear(const char16_t* path, std::uint64_t& bytes) {
  char16_t folder[kMaxPathUnits];
  DirectoryOfPath(folder, path);
  if (folder[0] == 0) {
    // No folder part: the file lies in the working directory, or in the root when its only
    // separator leads the path.
    const bool rooted = path[0] == u'/' || path[0] == u'\\';
    folder[0] = rooted ? path[0] : u'.';
    folder[1] = 0;
  }
  return platform::QueryFreeBytes(folder, bytes);
}

// Busy waits are bounded by this long before a thread sleeps until woken: while data flows a
// chunk comes every few microseconds, and a sleep and wake-up per chunk would cost more than it.
constexpr std::int64_t kSpinNanoseconds = 50000;

// Returns once ready(value) holds for the state's value.
template <class Ready>
void SpinThenWait(const std::atomic<int>& state, Ready ready) {
  const std::int64_t end = platform::MonotonicNanoseconds() + kSpinNanoseconds;
  for (;;) {
    const int seen = state.load(std::memory_order_acquire);
    if (ready(seen)) return;
    if (platform::MonotonicNanoseconds() > end) state.wait(seen, std::memory_order_acquire);
  }
}

// One file write at a time, carried out on a helper thread, so that the write of one chunk runs
// while the next chunk is read: the overlap the two buffers are there for. Issue hands a write
// over and returns at once; Wait returns its result once it has ended.
class OverlappedWriter {
 public:
  explicit OverlappedWriter(platform::WritableFile& file) : file_(file) {
    thread_ = std::thread([this] { Loop(); });
  }
  // Waits for a write under way, then ends the helper thread.
  ~OverlappedWriter() {
    if (state_.load(std::memory_order_acquire) == kIssued) Wait();
    state_.store(kQuit, std::memory_order_release);
    state_.notify_one();
    thread_.join();
  }
  OverlappedWriter(const OverlappedWriter&) = delete;
  OverlappedWriter& operator=(const OverlappedWriter&) = delete;

  // There must be no write under way.
  void Issue(std::uint64_t offset, const std::uint8_t* data, std::uint32_t count) {
    offset_ = offset;
    data_ = data;
    count_ = count;
    state_.store(kIssued, std::memory_order_release);
    state_.notify_one();
  }

  platform::WriteResult Wait() {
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

  platform::WritableFile& file_;
  std::atomic<int> state_{kIdle};
  std::uint64_t offset_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::uint32_t count_ = 0;
  platform::WriteResult result_;
  std::thread thread_;
};

// One transfer: reads into the two buffers in turn, and writes each while the next is read. A
// write counts (is confirmed) when the next write phase, or an exit that waits, has its result.
class StreamTransfer {
 public:
  explicit StreamTransfer(ServerConnection& connection)
      : connection_(connection), socket_(connection.Socket()) {}

  HandlerResult Run(std::uint32_t fileSize);

 private:
  enum class Exit { None, Done, Cancelled, Dropped, DroppedAfterWait, DiskFull };

  Exit Pass();
  // Waits for the write under way, if any, and counts the bytes it wrote.
  platform::WriteResult ConfirmWrite();
  // Ends the write under way (uncounted) and closes the file.
  void CloseFile();
  HandlerResult Drop(bool afterDiskFull);
  std::uint32_t FileLength();

  ServerConnection& connection_;
  Tarn_SocketWrapper& socket_;
  platform::WritableFile file_;
  std::unique_ptr<OverlappedWriter> writer_;
  std::uint32_t fileSize_ = 0;
  std::uint32_t writePosition_ = 0;
  std::uint8_t buffers_[2][kChunkBytes] = {};
  int current_ = 0;
  std::uint32_t bytesRead_ = 0;
  std::uint64_t writtenThisRun_ = 0;
  bool writeUnderWay_ = false;
  int phase_ = 0;
  int passes_ = 0;
  Stopwatch transferWatch_;
  Stopwatch lastDataWatch_;
};

std::uint32_t StreamTransfer::FileLength() {
  std::uint64_t length = 0;
  return file_.Size(length) ? static_cast<std::uint32_t>(length) : 0;
}

platform::WriteResult StreamTransfer::ConfirmWrite() {
  platform::WriteResult result;
  result.status = platform::WriteStatus::Done;
  if (!writeUnderWay_) return result;
  writeUnderWay_ = false;
  result = writer_->Wait();
  writePosition_ += result.bytes;
  writtenThisRun_ += result.bytes;
  connection_.SetReceivedBytes(connection_.GetReceivedBytes() + result.bytes);
  return result;
}

void StreamTransfer::CloseFile() {
  writer_.reset();
  writeUnderWay_ = false;
  file_.Close();
}

StreamTransfer::Exit StreamTransfer::Pass() {
  if (connection_.TakeCancel()) return Exit::Cancelled;
  if (socket_.state == SocketState::Closed) return Exit::Dropped;
  // The start message normally leaves with the first pump; should the socket have refused part of
  // it, this keeps it moving, as nothing else pumps while the stream runs.
  socket_.PumpSendQueue();

  bool idle = false;       // nothing to do: pause
  bool awaitData = false;  // the read is under way: pause, but wake when data arrives
  switch (phase_) {
    case 0:
    case 1: {
      const int n = platform::SocketReadSome(socket_.socket, buffers_[current_], kChunkBytes);
      if (n >= 0) {
        bytesRead_ = static_cast<std::uint32_t>(n);
        if (n > 0) lastDataWatch_.Start();
        phase_ = 2;
      } else if (platform::LastSocketError() == platform::kErrorWouldBlock) {
        // Under way: the first pass only issues the read; later ones wait for it.
        if (phase_ == 1) awaitData = true;
        phase_ = 1;
      } else {
        return Exit::DroppedAfterWait;
      }
      break;
    }
    default: {
      const platform::WriteResult previous = ConfirmWrite();
      if (previous.status == platform::WriteStatus::DiskFull) return Exit::DiskFull;
      // After a short write the following chunks would land past a hole.
      if (previous.status != platform::WriteStatus::Done) return Exit::Dropped;
      // Bytes past the announced size are not the file's.
      const std::uint32_t room = fileSize_ > writePosition_ ? fileSize_ - writePosition_ : 0;
      const std::uint32_t count = bytesRead_ < room ? bytesRead_ : room;
      if (count != 0) {
        writer_->Issue(writePosition_, buffers_[current_], count);
        writeUnderWay_ = true;
      } else {
        // A read of nothing (the peer closed) found no data: do not spin on it.
        idle = bytesRead_ == 0;
      }
      current_ = 1 - current_;
      phase_ = 0;
      break;
    }
  }

  if (++passes_ >= kPassesPerStallTest) {
    passes_ = 0;
    if (lastDataWatch_.ElapsedSeconds() > connection_.StallLimitSeconds()) {
      return Exit::DroppedAfterWait;
    }
  }
  if (writePosition_ >= fileSize_) return Exit::Done;
  if (awaitData) {
    socket_.PauseForData(1);
  } else if (idle) {
    platform::SleepMilliseconds(1);
  }
  return Exit::None;
}

HandlerResult StreamTransfer::Drop(bool afterDiskFull) {
  const std::uint32_t length = FileLength();
  connection_.WriteLog(afterDiskFull ? u"Disk full" : u"Connection dropped");
  CloseFile();
  const std::uint32_t offset = connection_.GetReceivedBytes();
  connection_.ResendFromOffset(offset);
  connection_.WriteLog(afterDiskFull ? u"Retry (after disk full): Offset = %d [should be %d]"
                                     : u"Retry: Offset = %d [should be %d]",
                       offset, length);
  return Reconnect;
}

HandlerResult StreamTransfer::Run(std::uint32_t fileSize) {
  fileSize_ = fileSize;
  if (!file_.Open(connection_.LocalPath())) {
    // Without the file nothing could ever complete: each reconnection would stream it again.
    connection_.WriteLog(u"Could not open local file (%s)", connection_.LocalPath());
    return Failure;
  }
  writer_ = std::make_unique<OverlappedWriter>(file_);
  // The server streams from the offset it was asked for, so writing resumes there; on every sound
  // path that is also the file's length, and after an interrupted write it overwrites the rest.
  writePosition_ = connection_.GetReceivedBytes();
  transferWatch_.Start();
  lastDataWatch_.Start();

  for (;;) {
    switch (Pass()) {
      case Exit::None:
        continue;
      case Exit::Done: {
        const float seconds = transferWatch_.ElapsedSeconds();
        const float rate = static_cast<float>(writtenThisRun_) / seconds;
        const float kilobytes = rate * (1.0f / 1024.0f);
        const float megabytes = kilobytes * (1.0f / 1024.0f);
        connection_.WriteLog(u"Received file in %.1f seconds : %.1f KB/s ... %.1f MB/s",
                static_cast<double>(seconds), static_cast<double>(kilobytes),
                static_cast<double>(megabytes));
        CloseFile();
        return Success;
      }
      case Exit::Cancelled:
        connection_.WriteLog(u"Operation cancelled");
        CloseFile();
        return Failure;
      case Exit::DroppedAfterWait:
        ConfirmWrite();
        return Drop(false);
      case Exit::Dropped:
        return Drop(false);
      case Exit::DiskFull:
        return Drop(true);
    }
  }
}

}  // namespace

HandlerResult ReceiveStreamedFile(ServerConnection& connection) {
  Tarn_SocketWrapper& socket = connection.Socket();
  std::uint32_t fileSize = 0;
  if (!ReceiveDownloadResponse(connection, kMsgStreamedResponse, fileSize)) return Failure;
  std::uint64_t freeBytes = 0;
  if (FreeBytesNear(connection.LocalPath(), freeBytes) &&
      freeBytes < 3 * static_cast<std::uint64_t>(fileSize)) {
    connection.WriteLog(u"Not enough disc space to download file");
    return Failure;
  }
  const NetMessage start(kMsgStartStream);
  while (socket.SendNetMessage(start) == 0 && socket.state != SocketState::Closed) {
    if (connection.TakeCancel()) {
      connection.WriteLog(u"Operation cancelled");
      return Failure;
    }
    platform::SleepMilliseconds(1);
  }
  connection.SetFileSize(fileSize);
  connection.WriteLog(u"Recvd download response (File Size = %d)", fileSize);
  StreamTransfer transfer(connection);
  return transfer.Run(fileSize);
}
