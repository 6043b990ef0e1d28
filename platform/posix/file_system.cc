/*
 * Implements path queries, file and folder changes, buffered streams and writes at offsets on top
 * of POSIX calls. Paths meant for the system arrive as UTF-16 and pass through NativePath; one it
 * rejects is reported as missing, not found or a plain failure before the file system is asked
 * about it. Functions that answer a FileError translate errno, so they must read it before another
 * call can change it. FileStream and WritableFile each own one handle, which Open replaces and
 * Close or the destructor releases.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "platform/text_encoding.h"

namespace platform {

namespace {

// The one place where errno becomes a portable reason.
FileError FileErrorFromErrno(int error) {
  switch (error) {
    case 0: return FileError::None;
    case ENOENT: return FileError::NotFound;
    // A read-only file system refuses changes just as missing rights do, so callers see one reason
    // for all three.
    case EACCES:
    case EPERM:
    case EROFS: return FileError::AccessDenied;
    case EEXIST: return FileError::AlreadyExists;
    case ENOTDIR: return FileError::NotADirectory;
    case EISDIR: return FileError::IsADirectory;
    case ENOTEMPTY: return FileError::NotEmpty;
    // An exhausted quota counts as a full disk; WriteAt relies on this grouping too.
    case ENOSPC:
    case EDQUOT: return FileError::DiskFull;
    default: return FileError::Other;
  }
}

// The OS form of a path. A path holding a zero unit or an unpaired surrogate cannot name a file
// faithfully in UTF-8, so it names none.
std::optional<std::string> NativePath(std::u16string_view path) {
  // The system reads a path only up to its first zero, so "a", zero, "b" would otherwise act on
  // the file "a".
  if (path.find(u'\0') != std::u16string_view::npos || !IsValidUtf16(path)) return std::nullopt;
  return ToUtf8(path);
}

// For calls that return 0 on success. The call must sit directly in the argument, because errno is
// read here.
FileError ResultOf(int returnValue) {
  return returnValue == 0 ? FileError::None : FileErrorFromErrno(errno);
}

FILE* AsFile(void* handle) { return static_cast<FILE*>(handle); }

// Opens the file or folder read-only (enough for fsync on this system) and syncs it.
FileError SyncNative(const std::string& path, int flags) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (descriptor < 0) return FileErrorFromErrno(errno);
  // The result is taken before close, which could overwrite errno.
  const FileError result = ResultOf(fsync(descriptor));
  close(descriptor);
  return result;
}

// The folder that holds the entry a path names.
std::string FolderOfNative(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // A name without a slash lives in the working directory. "/a" gives "/", and "/x/y/a" gives
  // "/x/y".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Turns this system's mode text into the C library's, with close-on-exec added.
std::optional<std::string> NativeMode(std::u16string_view mode) {
  // The first letter picks the access and is required. After it one plus is accepted, while b and
  // t are dropped, since POSIX streams treat text and binary alike. So "r+b" becomes "r+e", and
  // "wz" or a second plus is refused.
  if (mode.empty() || (mode[0] != u'r' && mode[0] != u'w' && mode[0] != u'a')) return std::nullopt;
  std::string native(1, static_cast<char>(mode[0]));
  bool plus = false;
  for (const char16_t c : mode.substr(1)) {
    if (c == u'+' && !plus) {
      plus = true;
      native += '+';
    } else if (c != u'b' && c != u't') {
      return std::nullopt;
    }
  }
  return native + 'e';
}

}  // namespace

bool IsAbsolutePath(std::u16string_view path) { return !path.empty() && path[0] == u'/'; }

PathKind QueryPathKind(std::u16string_view path) {
  const auto native = NativePath(path);
  struct stat info {};
  // A stat failure of whatever kind counts as missing, even a denied search through a parent
  // folder. Links are followed, so a dangling one is missing too.
  if (!native || stat(native->c_str(), &info) != 0) return PathKind::Missing;
  return S_ISDIR(info.st_mode) ? PathKind::Directory : PathKind::File;
}

bool QueryFileSize(std::u16string_view path, std::uint64_t& size) {
  const auto native = NativePath(path);
  struct stat info {};
  // On failure the caller's size keeps its old value.
  if (!native || stat(native->c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return true;
}

bool QueryFreeBytes(std::u16string_view path, std::uint64_t& bytes) {
  const auto native = NativePath(path);
  struct statvfs info {};
  if (!native || statvfs(native->c_str(), &info) != 0) return false;
  // f_bavail leaves out the blocks reserved for privileged users.
  const std::uint64_t blocks = info.f_bavail;
  // The block counts are in units of f_frsize; f_bsize stands in when that is reported as zero.
  const std::uint64_t blockSize = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // The division finds an overflow before it happens, and the answer is then held at the largest
  // value instead of wrapping to a small one. With 4096-byte blocks that starts at 2^52 blocks.
  bytes = blockSize != 0 && blocks > most / blockSize ? most : blocks * blockSize;
  return true;
}

FileError CreateFolder(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return FileError::NotFound;
  // The process umask still takes rights away from this mode.
  return ResultOf(mkdir(native->c_str(), 0777));
}

FileError RemoveFile(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return FileError::NotFound;
  return ResultOf(unlink(native->c_str()));
}

FileError RemoveFolder(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return FileError::NotFound;
  return ResultOf(rmdir(native->c_str()));
}

FileError RenameFile(std::u16string_view from, std::u16string_view to) {
  const auto nativeFrom = NativePath(from);
  const auto nativeTo = NativePath(to);
  if (!nativeFrom || !nativeTo) return FileError::NotFound;
  // An existing target file is replaced in one step. A move to another file system fails with
  // EXDEV, which callers see as Other.
  return ResultOf(rename(nativeFrom->c_str(), nativeTo->c_str()));
}

FileError SyncFileToDisk(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return FileError::NotFound;
  return SyncNative(*native, 0);
}

// The order matters: the contents reach the disk first, then the name changes, then the folder
// entry is synced. Renaming first could leave the target name on incomplete contents after a
// crash. An error from the last step is reported although the rename has already taken place.
FileError RenameFileDurably(std::u16string_view from, std::u16string_view to) {
  const auto nativeFrom = NativePath(from);
  const auto nativeTo = NativePath(to);
  if (!nativeFrom || !nativeTo) return FileError::NotFound;
  if (const FileError synced = SyncNative(*nativeFrom, 0); synced != FileError::None) return synced;
  if (rename(nativeFrom->c_str(), nativeTo->c_str()) != 0) return FileErrorFromErrno(errno);
  return SyncNative(FolderOfNative(*nativeTo), O_DIRECTORY);
}

FileError ChangeWorkingDirectory(std::u16string_view path) {
  const auto native = NativePath(path);
  if (!native) return FileError::NotFound;
  return ResultOf(chdir(native->c_str()));
}

std::u16string CurrentWorkingDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return FromUtf8(buffer);
    }
    // Only a buffer that is too small is worth another try. It doubles from 256 bytes up to 1 MiB;
    // beyond that, or on another error, the answer is empty.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string TemporaryFolder() {
  const char* fromEnvironment = std::getenv("TMPDIR");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return FromUtf8(fromEnvironment);
  return u"/tmp";
}

FileStream::~FileStream() { Close(); }

// The source is left with null, so its destructor closes nothing and the handle keeps a single
// owner.
FileStream::FileStream(FileStream&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

FileStream& FileStream::operator=(FileStream&& other) noexcept {
  // Without this test a self-move would close the very file it is meant to keep.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool FileStream::Open(std::u16string_view path, std::u16string_view mode) {
  // The old file is closed even if the new one cannot be opened, so a failed Open leaves the
  // stream closed.
  Close();
  const auto native = NativePath(path);
  const auto nativeMode = NativeMode(mode);
  if (!native || !nativeMode) return false;
  FILE* file = std::fopen(native->c_str(), nativeMode->c_str());
  if (file == nullptr) return false;
  // Opening a folder for reading succeeds on Linux; it is still not a file.
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(file);
    return false;
  }
  handle_ = file;
  return true;
}

std::size_t FileStream::Write(const void* data, std::size_t count) {
  if (handle_ == nullptr || data == nullptr || count == 0) return 0;
  const std::size_t written = std::fwrite(data, 1, count, AsFile(handle_));
  // A failed write must not poison the lines that follow.
  if (written < count) std::clearerr(AsFile(handle_));
  return written;
}

std::size_t FileStream::Read(void* destination, std::size_t count) {
  if (handle_ == nullptr || destination == nullptr || count == 0) return 0;
  const std::size_t got = std::fread(destination, 1, count, AsFile(handle_));
  // A short read sets the end or error flag. Clearing it lets a later Read pick up data appended
  // in the meantime.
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
  // off_t is signed, so a larger offset must be refused before the cast.
  if (handle_ == nullptr || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return false;
  }
  return fseeko(AsFile(handle_), static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::int64_t FileStream::Tell() const {
  if (handle_ == nullptr) return -1;
  const off_t position = ftello(AsFile(handle_));
  return position < 0 ? -1 : static_cast<std::int64_t>(position);
}

void FileStream::Close() {
  // handle_ is emptied as the file is closed, so a second Close does nothing.
  if (handle_ != nullptr) std::fclose(AsFile(std::exchange(handle_, nullptr)));
}

WritableFile::~WritableFile() { Close(); }

bool WritableFile::Open(std::u16string_view path) {
  Close();
  const auto native = NativePath(path);
  if (!native) return false;
  int descriptor;
  do {
    // Without O_TRUNC the existing contents stay, and WriteAt replaces only the bytes it covers.
    descriptor = open(native->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return false;
  descriptor_ = descriptor;
  return true;
}

bool WritableFile::Size(std::uint64_t& size) const {
  struct stat info {};
  if (descriptor_ < 0 || fstat(descriptor_, &info) != 0) return false;
  size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return true;
}

WriteResult WritableFile::WriteAt(std::uint64_t offset, const void* data, std::uint32_t count) {
  WriteResult result;
  // Null data is allowed when count is 0; the loop is then skipped and the status is Done.
  if (descriptor_ < 0 || (data == nullptr && count != 0)) return result;
  const auto* bytes = static_cast<const char*>(data);
  // pwrite may take fewer bytes than asked. With count 10 and 4 written, the next pass sends the
  // remaining 6 to offset + 4. After a failure result.bytes still tells how many were written.
  while (result.bytes < count) {
    const std::uint64_t at = offset + result.bytes;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return result;
    const ssize_t n = pwrite(descriptor_, bytes + result.bytes, count - result.bytes, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (FileErrorFromErrno(errno) == FileError::DiskFull) result.status = WriteStatus::DiskFull;
      return result;
    }
    // A write that makes no progress would be retried for ever.
    if (n == 0) return result;
    result.bytes += static_cast<std::uint32_t>(n);
  }
  result.status = WriteStatus::Done;
  return result;
}

void WritableFile::Close() {
  if (descriptor_ >= 0) close(std::exchange(descriptor_, -1));
}

}  // namespace platform
