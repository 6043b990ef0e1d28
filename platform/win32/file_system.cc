#include "platform/file_system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace platform {

namespace {

// The one place where a Windows error becomes a portable reason.
FileError FileErrorFromCode(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return FileError::None;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return FileError::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return FileError::AccessDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return FileError::AlreadyExists;
    case ERROR_DIRECTORY: return FileError::NotADirectory;
    case ERROR_DIR_NOT_EMPTY: return FileError::NotEmpty;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    default: return FileError::Other;
  }
}

FileError LastFileError() { return FileErrorFromCode(GetLastError()); }

FileError ResultOf(BOOL succeeded) { return succeeded ? FileError::None : LastFileError(); }

// The OS form of a path: the same UTF-16 units, zero-terminated. A path holding a zero unit names
// no file, and neither does one that does not fit MAX_PATH with its terminator: Windows refuses
// those (no long-path prefix is ever added), and Wine, which would take them, is held to the same.
std::optional<std::wstring> NativePath(std::u16string_view path) {
  if (path.find(u'\0') != std::u16string_view::npos || path.size() >= MAX_PATH) return std::nullopt;
  return std::wstring(path.begin(), path.end());
}

std::u16string FromNative(const wchar_t* text, std::size_t length) { return std::u16string(text, text + length); }

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The folder that holds the entry a path names, with its separator ("C:\" for "C:\file").
std::wstring FolderOfNative(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return L".\\";
  return path.substr(0, separator + 1);
}

FILE* AsFile(void* handle) { return static_cast<FILE*>(handle); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How a C-style mode opens the file: access, disposition, and the C library's flags and mode.
struct OpenMode {
  DWORD access = 0;
  DWORD disposition = 0;
  int flags = 0;
  std::wstring crtMode;
};

std::optional<OpenMode> NativeMode(std::u16string_view mode) {
  if (mode.empty() || (mode[0] != u'r' && mode[0] != u'w' && mode[0] != u'a')) return std::nullopt;
  bool plus = false;
  for (const char16_t c : mode.substr(1)) {
    if (c == u'+' && !plus) {
      plus = true;
    } else if (c != u'b' && c != u't') {
      return std::nullopt;
    }
  }
  OpenMode open;
  open.crtMode = std::wstring(1, static_cast<wchar_t>(mode[0])) + (plus ? L"+" : L"") + L"b";
  // Always binary: this system's files have no newline translation.
  open.flags = _O_BINARY;
  switch (mode[0]) {
    case u'r':
      open.access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      open.disposition = OPEN_EXISTING;
      open.flags |= plus ? _O_RDWR : _O_RDONLY;
      break;
    case u'w':
      open.access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      open.disposition = CREATE_ALWAYS;
      open.flags |= plus ? _O_RDWR : _O_WRONLY;
      break;
    default:
      open.access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      open.disposition = OPEN_ALWAYS;
      open.flags |= _O_APPEND | (plus ? _O_RDWR : _O_WRONLY);
      break;
  }
  return open;
}

HANDLE HandleOf(int descriptor) { return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)); }

}  // namespace

bool IsAbsolutePath(std::u16string_view path) {
  const auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  const bool letter = path.size() >= 3 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
  return letter && path[1] == u':' && separator(path[2]);
}

PathKind QueryPathKind(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return PathKind::Missing;
  const DWORD attributes = Attributes(*native);
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
  return IsFolder(attributes) ? PathKind::Directory : PathKind::File;
}

bool QueryFileSize(std::u16string_view path, std::uint64_t& size) {
  const auto native = NativePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!native || !GetFileAttributesExW(native->c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool QueryFreeBytes(std::u16string_view path, std::uint64_t& bytes) {
  const auto native = NativePath(path);
  if (!native) return false;
  const DWORD attributes = Attributes(*native);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // The volume is asked through a folder on it.
  const std::wstring folder = IsFolder(attributes) ? *native : FolderOfNative(*native);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return false;
  bytes = available.QuadPart;
  return true;
}

FileError CreateFolder(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return FileError::NotFound;
  return ResultOf(CreateDirectoryW(native->c_str(), nullptr));
}

FileError RemoveFile(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return FileError::NotFound;
  // Windows answers "access denied" for a folder; the portable reason is that it is one.
  if (IsFolder(Attributes(*native))) return FileError::IsADirectory;
  return ResultOf(DeleteFileW(native->c_str()));
}

FileError RemoveFolder(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return FileError::NotFound;
  const DWORD attributes = Attributes(*native);
  if (attributes != INVALID_FILE_ATTRIBUTES && !IsFolder(attributes)) return FileError::NotADirectory;
  return ResultOf(RemoveDirectoryW(native->c_str()));
}

FileError RenameFile(std::u16string_view from, std::u16string_view to) {
  const auto nativeFrom = NativePath(from);
  const auto nativeTo = NativePath(to);
  if (!nativeFrom || !nativeTo) return FileError::NotFound;
  return ResultOf(MoveFileExW(nativeFrom->c_str(), nativeTo->c_str(), MOVEFILE_REPLACE_EXISTING));
}

FileError SyncFileToDisk(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return FileError::NotFound;
  // Flushing needs write access to the file.
  const HANDLE file = CreateFileW(native->c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastFileError();
  const FileError result = ResultOf(FlushFileBuffers(file));
  CloseHandle(file);
  return result;
}

FileError RenameFileDurably(std::u16string_view from, std::u16string_view to) {
  const auto nativeFrom = NativePath(from);
  const auto nativeTo = NativePath(to);
  if (!nativeFrom || !nativeTo) return FileError::NotFound;
  if (const FileError synced = SyncFileToDisk(from); synced != FileError::None) return synced;
  // Write-through: the rename returns once it is on the disk, folder entry included.
  return ResultOf(MoveFileExW(nativeFrom->c_str(), nativeTo->c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

FileError ChangeWorkingDirectory(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return FileError::NotFound;
  return ResultOf(SetCurrentDirectoryW(native->c_str()));
}

std::u16string CurrentWorkingDirectory() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return {};
  std::wstring buffer(needed, L'\0');
  const DWORD length = GetCurrentDirectoryW(needed, buffer.data());
  if (length == 0 || length >= needed) return {};
  return FromNative(buffer.c_str(), length);
}

std::u16string TemporaryFolder() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return u"C:\\Windows\\Temp";
  // The system answers the folder with a trailing separator; callers add their own.
  while (length > 3 && (buffer[length - 1] == L'\\' || buffer[length - 1] == L'/')) --length;
  return FromNative(buffer, length);
}

FileStream::~FileStream() { Close(); }

FileStream::FileStream(FileStream&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), appending_(other.appending_) {}

FileStream& FileStream::operator=(FileStream&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    appending_ = other.appending_;
  }
  return *this;
}

bool FileStream::Open(std::u16string_view path, std::u16string_view mode) {
  Close();
  const auto native = NativePath(path);
  const auto open = NativeMode(mode);
  if (!native || !open) return false;
  // Opened by the system call so that others may read, write, rename and delete it meanwhile
  // (the C library's own open keeps renames out), then handed to a C stream.
  const HANDLE file = CreateFileW(native->c_str(), open->access, kShareAll, nullptr, open->disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), open->flags | _O_NOINHERIT);
  if (descriptor < 0) {
    CloseHandle(file);
    return false;
  }
  FILE* stream = _wfdopen(descriptor, open->crtMode.c_str());
  if (stream == nullptr) {
    _close(descriptor);
    return false;
  }
  handle_ = stream;
  // The C library appends at its flush but tells the position it was left at; moving to the end
  // at the open and before each write keeps the position where the bytes go.
  appending_ = mode[0] == u'a';
  if (appending_) _fseeki64(stream, 0, SEEK_END);
  return true;
}

std::size_t FileStream::Write(const void* data, std::size_t count) {
  if (handle_ == nullptr || data == nullptr || count == 0) return 0;
  if (appending_ && _fseeki64(AsFile(handle_), 0, SEEK_END) != 0) return 0;
  const std::size_t written = std::fwrite(data, 1, count, AsFile(handle_));
  // A failed write must not poison the lines that follow.
  if (written < count) std::clearerr(AsFile(handle_));
  return written;
}

std::size_t FileStream::Read(void* destination, std::size_t count) {
  if (handle_ == nullptr || destination == nullptr || count == 0) return 0;
  const std::size_t got = std::fread(destination, 1, count, AsFile(handle_));
  if (got < count) std::clearerr(AsFile(handle_));
  return got;
}

bool FileStream::Flush() {
  if (handle_ == nullptr) return false;
  if (std::fflush(AsFile(handle_)) == 0) return true;
  std::clearerr(AsFile(handle_));
  return false;
}

bool FileStream::Seek(std::uint64_t offset) {
  if (handle_ == nullptr || offset > static_cast<std::uint64_t>(std::numeric_limits<__int64>::max())) return false;
  return _fseeki64(AsFile(handle_), static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::int64_t FileStream::Tell() const {
  if (handle_ == nullptr) return -1;
  const __int64 position = _ftelli64(AsFile(handle_));
  return position < 0 ? -1 : static_cast<std::int64_t>(position);
}

void FileStream::Close() {
  if (handle_ != nullptr) std::fclose(AsFile(std::exchange(handle_, nullptr)));
}

WritableFile::~WritableFile() { Close(); }

bool WritableFile::Open(std::u16string_view path) {
  Close();
  const auto native = NativePath(path);
  if (!native) return false;
  const HANDLE file = CreateFileW(native->c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // The handle is kept as a C library descriptor, this class's portable handle.
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (descriptor < 0) {
    CloseHandle(file);
    return false;
  }
  descriptor_ = descriptor;
  return true;
}

bool WritableFile::Size(std::uint64_t& size) const {
  LARGE_INTEGER length{};
  if (descriptor_ < 0 || !GetFileSizeEx(HandleOf(descriptor_), &length)) return false;
  size = static_cast<std::uint64_t>(length.QuadPart);
  return true;
}

WriteResult WritableFile::WriteAt(std::uint64_t offset, const void* data, std::uint32_t count) {
  WriteResult result;
  if (descriptor_ < 0 || (data == nullptr && count != 0)) return result;
  const auto* bytes = static_cast<const char*>(data);
  while (result.bytes < count) {
    const std::uint64_t at = offset + result.bytes;
    // The record's offset makes the write positioned on this synchronous handle.
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD written = 0;
    if (!WriteFile(HandleOf(descriptor_), bytes + result.bytes, count - result.bytes, &written, &position)) {
      if (LastFileError() == FileError::DiskFull) result.status = WriteStatus::DiskFull;
      return result;
    }
    // A write that makes no progress would be retried for ever.
    if (written == 0) return result;
    result.bytes += written;
  }
  result.status = WriteStatus::Done;
  return result;
}

void WritableFile::Close() {
  if (descriptor_ >= 0) _close(std::exchange(descriptor_, -1));
}

}  // namespace platform
