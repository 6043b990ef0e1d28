#include "connection/public_file_receiver.h"

#include <cstring>
#include <memory>

#include "connection/download_response.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "support/utf16.h"

namespace {

// The local file, appended to through a block of its own, so that the data reaches the OS in
// large writes rather than one per message. Bytes count as written once they are in the block, as
// they would once in a stream's buffer; Flush and Close hand the rest on.
class AppendFile {
 public:
  bool Open(const char16_t* path) { return stream_.Open(path, u"ab"); }

  bool Append(const std::uint8_t* data, std::uint32_t count) {
    if (used_ + count > kBlockBytes && !Drain()) return false;
    std::memcpy(block_.get() + used_, data, count);
    used_ += count;
    return true;
  }

  std::int64_t Tell() const {
    const std::int64_t position = stream_.Tell();
    return position < 0 ? position : position + used_;
  }

  bool Flush() {
    const bool drained = Drain();
    return stream_.Flush() && drained;
  }

  // Hands on what is left; a failure here is reported by Flush beforehand where it matters.
  void Close() {
    Drain();
    stream_.Close();
  }

 private:
  static constexpr std::uint32_t kBlockBytes = 64 * 1024;

  bool Drain() {
    if (used_ == 0) return true;
    const bool written = stream_.Write(block_.get(), used_) == used_;
    used_ = 0;
    return written;
  }

  platform::FileStream stream_;
  std::unique_ptr<std::uint8_t[]> block_ = std::make_unique<std::uint8_t[]>(kBlockBytes);
  std::uint32_t used_ = 0;
};

}  // namespace

HandlerResult ReceivePublicFile(ServerConnection& connection) {
  Tarn_SocketWrapper& socket = connection.Socket();
  std::uint32_t fileSize = 0;
  if (!ReceiveDownloadResponse(connection, kMsgDownloadResponse, fileSize)) return Failure;
  int packets = 0;
  connection.SetFileSize(fileSize);
  connection.WriteLog(u"Recvd download response (File Size = %d)", fileSize);

  // Without the file the data would be taken and dropped, and every reconnection would fetch the
  // whole file again for nothing.
  AppendFile file;
  if (!file.Open(connection.LocalPath())) {
    connection.WriteLog(u"Could not open local file (%s)", connection.LocalPath());
    return Failure;
  }

  std::uint32_t received = connection.GetReceivedBytes();
  NetMessage data;
  for (;;) {
    while (socket.ReceiveNetMessage(data) == 0) {
      if (connection.TakeCancel()) {
        connection.WriteLog(u"Operation cancelled");
        file.Close();
        return Failure;
      }
      if (socket.state == SocketState::Closed) {
        const std::int64_t position = file.Tell();
        connection.WriteLog(u"Connection dropped");
        const bool flushed = file.Flush();
        file.Close();
        if (!flushed) {
          connection.WriteLog(u"Could not write local file (%s)", connection.LocalPath());
          return Failure;
        }
        connection.ResendFromOffset(received);
        connection.WriteLog(u"Retry: Offset = %d [should be %d]", received,
                static_cast<int>(position));
        return Reconnect;
      }
      socket.PauseForData(1);
    }
    // A server that keeps the queue full would otherwise hold off a cancel until the file is done.
    if (connection.TakeCancel()) {
      connection.WriteLog(u"Operation cancelled");
      file.Close();
      return Failure;
    }
    if (data.type == kMsgFileData) {
      const std::uint32_t offset = PayloadWord(data, 0);
      std::uint32_t length = PayloadWord(data, 4);
      if (length != 0) {
        // The file is appended to, so a chunk that does not start where the file ends, or that
        // claims more bytes than it carries, would put foreign bytes into it.
        if (data.length < kFileDataHeaderBytes || length > data.length - kFileDataHeaderBytes ||
            offset != received) {
          connection.WriteLog(u"Bad file data (Offset = %d, Length = %d, expected Offset %d)",
                  offset, length, received);
          file.Close();
          return Failure;
        }
        // Bytes beyond the announced size are not the file's.
        const std::uint32_t room = fileSize > received ? fileSize - received : 0;
        if (length > room) length = room;
        ++packets;
        // The chunk starts where the file ends, and an appending stream writes there whatever its
        // position: no seek is needed, and the position after the write is known without asking.
        if (!file.Append(data.payload + kFileDataHeaderBytes, length)) {
          connection.WriteLog(u"Could not write local file (%s)", connection.LocalPath());
          file.Close();
          return Failure;
        }
        received += length;
        connection.SetReceivedBytes(received);
      }
    }
    if (received >= fileSize) break;
  }
  connection.WriteLog(u"Received file in %d packets", packets);
  const bool flushed = file.Flush();
  file.Close();
  if (!flushed) {
    connection.WriteLog(u"Could not write local file (%s)", connection.LocalPath());
    return Failure;
  }
  return Success;
}
