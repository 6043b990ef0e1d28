#include "connection/streamed_file_receiver.h"

#include "connection/download_response.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/overlapped_transfer.h"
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
  // Ends the read and the write under way (the write uncounted) and closes the file.
  void CloseFile();
  HandlerResult Drop(bool afterDiskFull);
  std::uint32_t FileLength();

  ServerConnection& connection_;
  Tarn_SocketWrapper& socket_;
  platform::OverlappedTransfer io_;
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
  return io_.FileSize(length) ? static_cast<std::uint32_t>(length) : 0;
}

platform::WriteResult StreamTransfer::ConfirmWrite() {
  platform::WriteResult result;
  result.status = platform::WriteStatus::Done;
  if (!writeUnderWay_) return result;
  writeUnderWay_ = false;
  result = io_.WaitWrite();
  writePosition_ += result.bytes;
  writtenThisRun_ += result.bytes;
  connection_.SetReceivedBytes(connection_.GetReceivedBytes() + result.bytes);
  return result;
}

void StreamTransfer::CloseFile() {
  io_.CancelRead();
  io_.CloseFile();
  writeUnderWay_ = false;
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
      // The first pass issues the read; later ones ask whether it has ended and wait a little.
      const platform::ReadResult read =
          phase_ == 0 ? io_.StartRead(socket_.socket, buffers_[current_], kChunkBytes) : io_.PollRead();
      if (read.status == platform::ReadStatus::Done) {
        bytesRead_ = read.bytes;
        if (read.bytes > 0) lastDataWatch_.Start();
        phase_ = 2;
      } else if (read.status == platform::ReadStatus::UnderWay) {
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
        const platform::WriteResult started = io_.StartWrite(writePosition_, buffers_[current_], count);
        if (started.status == platform::WriteStatus::DiskFull) return Exit::DiskFull;
        if (started.status != platform::WriteStatus::Done) return Exit::Dropped;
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
    io_.AwaitRead(1);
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
  if (!io_.OpenFile(connection_.LocalPath())) {
    // Without the file nothing could ever complete: each reconnection would stream it again.
    connection_.WriteLog(u"Could not open local file (%s)", connection_.LocalPath());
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
