// The streamed download's read and write in flight on Windows: ReadFile on the socket handle and
// WriteFile on a file opened for overlapped I/O, each with its OVERLAPPED record and event.
#include "platform/overlapped_transfer.h"

#include <winsock2.h>
#include <windows.h>

#include <string>

namespace platform {

namespace {

// One overlapped operation: its record, the handle it runs on, and whether it is under way.
struct Operation {
  OVERLAPPED record{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool underWay = false;

  // Prepares the record for a new operation at offset; the event is reset, not signalled.
  void Begin(HANDLE target, std::uint64_t offset) {
    const HANDLE event = record.hEvent;
    record = OVERLAPPED{};
    record.hEvent = event;
    record.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    record.OffsetHigh = static_cast<DWORD>(offset >> 32);
    ::ResetEvent(event);
    handle = target;
  }
};

bool IsDiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

}  // namespace

struct OverlappedTransfer::State {
  HANDLE file = INVALID_HANDLE_VALUE;
  Operation read;
  Operation write;
  std::uint32_t writeCount = 0;

  State() {
    read.record.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write.record.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~State() {
    if (read.record.hEvent != nullptr) ::CloseHandle(read.record.hEvent);
    if (write.record.hEvent != nullptr) ::CloseHandle(write.record.hEvent);
  }
};

OverlappedTransfer::OverlappedTransfer() : state_(std::make_unique<State>()) {}

OverlappedTransfer::~OverlappedTransfer() {
  CancelRead();
  CloseFile();
}

bool OverlappedTransfer::OpenFile(std::u16string_view path) {
  CloseFile();
  if (state_->read.record.hEvent == nullptr || state_->write.record.hEvent == nullptr) return false;
  const std::wstring name(path.begin(), path.end());
  state_->file = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  return state_->file != INVALID_HANDLE_VALUE;
}

bool OverlappedTransfer::FileSize(std::uint64_t& size) const {
  LARGE_INTEGER length;
  if (state_->file == INVALID_HANDLE_VALUE || !::GetFileSizeEx(state_->file, &length)) return false;
  size = static_cast<std::uint64_t>(length.QuadPart);
  return true;
}

void OverlappedTransfer::CloseFile() {
  WaitWrite();
  if (state_->file != INVALID_HANDLE_VALUE) ::CloseHandle(state_->file);
  state_->file = INVALID_HANDLE_VALUE;
}

ReadResult OverlappedTransfer::StartRead(SocketHandle socket, std::uint8_t* buffer,
                                         std::uint32_t size) {
  ReadResult result;
  Operation& read = state_->read;
  if (read.record.hEvent == nullptr) return result;
  read.Begin(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)), 0);
  if (!::ReadFile(read.handle, buffer, size, nullptr, &read.record) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    return result;
  }
  // Ended at once or pending alike: the record tells which.
  read.underWay = true;
  result = PollRead();
  return result;
}

ReadResult OverlappedTransfer::PollRead() {
  ReadResult result;
  Operation& read = state_->read;
  if (!read.underWay) return result;
  DWORD bytes = 0;
  if (::GetOverlappedResult(read.handle, &read.record, &bytes, FALSE)) {
    read.underWay = false;
    result.status = ReadStatus::Done;
    result.bytes = bytes;
  } else if (::GetLastError() == ERROR_IO_INCOMPLETE) {
    result.status = ReadStatus::UnderWay;
  } else {
    read.underWay = false;
  }
  return result;
}

void OverlappedTransfer::AwaitRead(int milliseconds) {
  if (state_->read.underWay) {
    ::WaitForSingleObject(state_->read.record.hEvent, static_cast<DWORD>(milliseconds));
  }
}

void OverlappedTransfer::CancelRead() {
  Operation& read = state_->read;
  if (!read.underWay) return;
  // Whether the cancel or the data came first, the record is done with once its event is set;
  // a socket closed meanwhile has ended the read already.
  ::CancelIoEx(read.handle, &read.record);
  ::WaitForSingleObject(read.record.hEvent, INFINITE);
  read.underWay = false;
}

WriteResult OverlappedTransfer::StartWrite(std::uint64_t offset, const std::uint8_t* data,
                                           std::uint32_t count) {
  WriteResult result;
  Operation& write = state_->write;
  if (state_->file == INVALID_HANDLE_VALUE) return result;
  write.Begin(state_->file, offset);
  if (!::WriteFile(write.handle, data, count, nullptr, &write.record)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) {
      result.status = IsDiskFull(error) ? WriteStatus::DiskFull : WriteStatus::OtherError;
      return result;
    }
  }
  write.underWay = true;
  state_->writeCount = count;
  result.status = WriteStatus::Done;
  return result;
}

WriteResult OverlappedTransfer::WaitWrite() {
  WriteResult result;
  result.status = WriteStatus::Done;
  Operation& write = state_->write;
  if (!write.underWay) return result;
  write.underWay = false;
  DWORD bytes = 0;
  if (!::GetOverlappedResult(write.handle, &write.record, &bytes, TRUE)) {
    result.status = IsDiskFull(::GetLastError()) ? WriteStatus::DiskFull : WriteStatus::OtherError;
    return result;
  }
  result.bytes = bytes;
  if (bytes != state_->writeCount) result.status = WriteStatus::OtherError;
  return result;
}

}  // namespace platform
