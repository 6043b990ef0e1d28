// One read from a connected socket and one positioned write to a file, each started without
// waiting and finished later, so that the streamed download reads the next chunk while the
// previous one is written: at most one read and one write are under way at any time.
//
// Windows: ReadFile on the socket handle and WriteFile on the file, each with its OVERLAPPED
// record and a manual-reset event; the file is opened with FILE_FLAG_OVERLAPPED. POSIX: the read is
// a non-blocking receive that is simply tried again, and the write runs on a helper thread.
//
// One object belongs to one thread. Buffers handed to StartRead and StartWrite must stay untouched
// and alive until the operation has ended (PollRead answered Done or Failed, WaitWrite returned,
// or CancelRead, CloseFile or the destructor ran). The socket must be connected and non-blocking,
// as the socket wrapper leaves it (on POSIX a blocking one would make StartRead wait), and stay open
// while a read is under way; closing it elsewhere ends the read with Failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/file_system.h"
#include "platform/socket.h"

namespace platform {

enum class ReadStatus { Done, UnderWay, Failed };

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  // With Done: the bytes read, 0 when the peer has closed its side.
  std::uint32_t bytes = 0;
};

class OverlappedTransfer {
 public:
  OverlappedTransfer();
  // Ends a read under way, waits for a write under way and closes the file.
  ~OverlappedTransfer();
  OverlappedTransfer(const OverlappedTransfer&) = delete;
  OverlappedTransfer& operator=(const OverlappedTransfer&) = delete;

  // Opens the path for writing: created when missing, its contents kept, not shared with other
  // openers on Windows. Closes a file already open first. True when the file is open.
  bool OpenFile(std::u16string_view path);
  // The file's current length. False when no file is open or it cannot be told.
  bool FileSize(std::uint64_t& size) const;
  // Waits for a write under way (its result is dropped), then closes the file; harmless when none
  // is open.
  void CloseFile();

  // Starts reading up to size bytes from the socket into buffer. Done when the read ended at once,
  // UnderWay when it goes on (PollRead tells), Failed when the socket refused it (a reset, a
  // closed socket). There must be no read under way.
  ReadResult StartRead(SocketHandle socket, std::uint8_t* buffer, std::uint32_t size);
  // Without waiting: whether the read under way has ended (Done with its byte count, or Failed) or
  // goes on (UnderWay). Failed when no read was started.
  ReadResult PollRead();
  // Returns once the read under way may have ended, or after at most milliseconds.
  void AwaitRead(int milliseconds);
  // Ends a read under way; its buffer is free afterwards. Harmless when none is under way.
  void CancelRead();

  // Starts writing count bytes from data at offset. There must be no write under way and a file
  // must be open. Done (with bytes 0) when the write was handed over; DiskFull or OtherError when
  // it failed at once, and then nothing is under way.
  WriteResult StartWrite(std::uint64_t offset, const std::uint8_t* data, std::uint32_t count);
  // Waits until the write under way has ended and answers its result as WritableFile::WriteAt
  // does. Without a write under way: Done with 0 bytes.
  WriteResult WaitWrite();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
