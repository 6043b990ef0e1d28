#include "connection/streamed_file_receiver.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/socket.h"
#include "support/file_utils.h"
#include "support/stopwatch.h"

namespace {

constexpr int kChunkBytes = 256;
constexpr int kPassesPerStallTest = 1000;

std::uint32_t PayloadWord(const NetMessage& message, std::uint32_t offset) {
  std::uint32_t value = 0;
  if (offset < message.length) {
    const std::uint32_t available = message.length - offset;
    std::memcpy(&value, message.payload + offset, available < 4 ? available : 4);
  }
  return value;
}

template <class... A>
void LogLine(ServerConnection& connection, const char16_t* format, const A&... args) {
  if (LogFile* log = connection.Log()) log->Write(format, args...);
}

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

// One transfer: the read side on two alternating buffers and the write of the other one. Writes
// finish inside WriteAt on this platform; their outcome is kept until the next write phase takes
// it, which is when a write counts as confirmed.
class StreamTransfer {
 public:
  explicit StreamTransfer(ServerConnection& connection)
      : connection_(connection), socket_(connection.Socket()) {}

  HandlerResult Run(std::uint32_t fileSize);

 private:
  enum class Exit { None, Done, Cancelled, Dropped, DroppedAfterWait, DiskFull };

  Exit Pass();
  void ConfirmWrite();
  HandlerResult Drop(bool afterDiskFull);
  std::uint32_t FileLength();

  ServerConnection& connection_;
  Tarn_SocketWrapper& socket_;
  platform::WritableFile file_;
  std::uint32_t fileSize_ = 0;
  std::uint32_t writePosition_ = 0;
  std::uint8_t buffers_[2][kChunkBytes] = {};
  int current_ = 0;
  std::uint32_t bytesRead_ = 0;
  bool readDone_ = false;
  std::uint64_t writtenThisRun_ = 0;
  bool firstWrite_ = true;
  bool writeUnconfirmed_ = false;
  std::uint32_t lastWriteBytes_ = 0;
  int phase_ = 0;
  int passes_ = 0;
  Stopwatch transferWatch_;
  Stopwatch lastDataWatch_;
};

std::uint32_t StreamTransfer::FileLength() {
  std::uint64_t length = 0;
  return file_.Size(length) ? static_cast<std::uint32_t>(length) : 0;
}

void StreamTransfer::ConfirmWrite() {
  if (!writeUnconfirmed_) return;
  writeUnconfirmed_ = false;
  writePosition_ += lastWriteBytes_;
  writtenThisRun_ += lastWriteBytes_;
  connection_.SetReceivedBytes(connection_.GetReceivedBytes() + lastWriteBytes_);
}

StreamTransfer::Exit StreamTransfer::Pass() {
  if (connection_.TakeCancel()) return Exit::Cancelled;
  if (socket_.state == SocketState::Closed) return Exit::Dropped;
  // The start message normally leaves with the first pump; should the socket have refused part of
  // it, this keeps it moving, as nothing else pumps while the stream runs.
  socket_.PumpSendQueue();

  bool idle = false;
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
        if (phase_ == 1) idle = true;
        phase_ = 1;
      } else {
        return Exit::DroppedAfterWait;
      }
      break;
    }
    default: {
      if (!firstWrite_) ConfirmWrite();
      // Bytes past the announced size are not the file's.
      const std::uint32_t room = fileSize_ > writePosition_ ? fileSize_ - writePosition_ : 0;
      const std::uint32_t count = bytesRead_ < room ? bytesRead_ : room;
      lastWriteBytes_ = 0;
      if (count != 0) {
        const platform::WriteResult result =
            file_.WriteAt(writePosition_, buffers_[current_], count);
        if (result.status == platform::WriteStatus::DiskFull) return Exit::DiskFull;
        lastWriteBytes_ = result.bytes;
        writeUnconfirmed_ = true;
        // A short write would leave a hole that the following chunks are written past.
        if (result.status != platform::WriteStatus::Done) return Exit::DroppedAfterWait;
      } else {
        writeUnconfirmed_ = true;
        // A read of nothing (the peer closed) found no data: do not spin on it.
        idle = bytesRead_ == 0;
      }
      current_ = 1 - current_;
      firstWrite_ = false;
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
  if (idle) platform::SleepMilliseconds(1);
  return Exit::None;
}

HandlerResult StreamTransfer::Drop(bool afterDiskFull) {
  const std::uint32_t length = FileLength();
  LogLine(connection_, afterDiskFull ? u"Disk full" : u"Connection dropped");
  file_.Close();
  const std::uint32_t offset = connection_.GetReceivedBytes();
  connection_.ResendFromOffset(offset);
  LogLine(connection_,
          afterDiskFull ? u"Retry (after disk full): Offset = %d [should be %d]"
                        : u"Retry: Offset = %d [should be %d]",
          offset, length);
  return Reconnect;
}

HandlerResult StreamTransfer::Run(std::uint32_t fileSize) {
  fileSize_ = fileSize;
  if (!file_.Open(connection_.LocalPath())) {
    // Without the file nothing could ever complete: each reconnection would stream it again.
    LogLine(connection_, u"Could not open local file (%s)", connection_.LocalPath());
    return Failure;
  }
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
        LogLine(connection_, u"Received file in %.1f seconds : %.1f KB/s ... %.1f MB/s",
                static_cast<double>(seconds), static_cast<double>(kilobytes),
                static_cast<double>(megabytes));
        file_.Close();
        return Success;
      }
      case Exit::Cancelled:
        LogLine(connection_, u"Operation cancelled");
        file_.Close();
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
  NetMessage response;
  if (connection.WaitForResponse(response, kMsgStreamedResponse) != 0) return Failure;
  const std::uint32_t error = PayloadWord(response, 0);
  if (error != 0) {
    LogLine(connection, u"Recvd download response ERROR #%d", error);
    return Failure;
  }
  const std::uint32_t fileSize = PayloadWord(response, 4);
  std::uint64_t freeBytes = 0;
  if (FreeBytesNear(connection.LocalPath(), freeBytes) &&
      freeBytes < 3 * static_cast<std::uint64_t>(fileSize)) {
    LogLine(connection, u"Not enough disc space to download file");
    return Failure;
  }
  const NetMessage start(kMsgStartStream);
  while (socket.SendNetMessage(start) == 0 && socket.state != SocketState::Closed) {
    if (connection.TakeCancel()) {
      LogLine(connection, u"Operation cancelled");
      return Failure;
    }
    platform::SleepMilliseconds(1);
  }
  connection.SetFileSize(fileSize);
  LogLine(connection, u"Recvd download response (File Size = %d)", fileSize);
  StreamTransfer transfer(connection);
  return transfer.Run(fileSize);
}
