// Files and folders: attributes, sizes, free space, creating, removing and renaming, the working
// directory, a buffered stream for text logs and plain reading and appending, and a file for
// positioned writes. Paths are UTF-16 and are converted to the OS's encoding here; a path that
// holds a zero unit names no file (every call on it fails). On Windows a path of 260 units or more
// (MAX_PATH with the terminator) names no file either, as the system's own calls refuse it; on
// Linux, where paths are UTF-8, one with an unpaired surrogate names none. A path may be relative
// to the working directory; both separators, "\" and "/", work on Windows. Failures are reported
// by results only; no call throws or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The portable reason of a failed file operation.
enum class FileError {
  None = 0,
  NotFound,       // the path or one of its folders does not exist
  AccessDenied,   // permissions forbid it
  AlreadyExists,  // the target exists and may not
  NotADirectory,  // a part of the path that must be a folder is a file
  IsADirectory,   // the path names a folder where a file is needed
  NotEmpty,       // a folder to replace or remove still holds entries
  DiskFull,       // no space (or no quota) left on the volume
  Other,
};

// What a path names, following symbolic links.
enum class PathKind { Missing, File, Directory };

// Missing also when the path cannot be examined at all. Anything that exists and is not a
// folder (devices and pipes included) is a File.
PathKind QueryPathKind(std::u16string_view path);

// The size in bytes of the file the path names. Fails (false) for a missing path and for a
// folder, which has no size of its own.
bool QueryFileSize(std::u16string_view path, std::uint64_t& size);

// The bytes that the calling user may still write on the volume that holds the path (a file or a
// folder), not counting space reserved for the administrator. False when it cannot be determined.
bool QueryFreeBytes(std::u16string_view path, std::uint64_t& bytes);

// True when the path names its place without a working directory: on Linux it starts with "/"; on
// Windows it starts with a drive and a separator ("C:\", "C:/") or two separators (a UNC path).
bool IsAbsolutePath(std::u16string_view path);

// Creates the one folder the path names; its parent must exist. An existing folder is an error
// (AlreadyExists).
FileError CreateFolder(std::u16string_view path);

// Removes the file the path names (never a folder).
FileError RemoveFile(std::u16string_view path);

// Removes the empty folder the path names.
FileError RemoveFolder(std::u16string_view path);

// Renames a file, replacing a file of the target name in one step: a reader of the target sees
// either the old or the new file, never a mix or none. Both paths must be on the same volume.
FileError RenameFile(std::u16string_view from, std::u16string_view to);

// Returns once the contents of the file the path names are on the disk, not only in the OS's
// cache, so that they survive a power loss or a crash of the OS.
FileError SyncFileToDisk(std::u16string_view path);

// RenameFile for a file that must survive a power loss whole: the file's contents reach the disk
// before the rename, and the rename itself (the entry in the target's folder) after it. Afterwards
// the target holds the old file or the whole new one, never a new name over missing contents.
// When the contents cannot be synced nothing is renamed. On Linux the folder is synced after the
// rename; when that fails, the folder's error is answered with the new file in place all the same.
// On Windows the rename is written through to the disk before it returns (there is no folder to
// sync), so any error it answers means nothing was renamed.
FileError RenameFileDurably(std::u16string_view from, std::u16string_view to);

// Makes the folder the path names the process's working directory.
FileError ChangeWorkingDirectory(std::u16string_view path);

// The process's working directory as an absolute path; empty when it cannot be determined.
std::u16string CurrentWorkingDirectory();

// The folder for temporary files, without a trailing separator: the environment's choice when set
// (TMPDIR on Linux; TMP, else TEMP, on Windows), else the system's.
std::u16string TemporaryFolder();

// A buffered byte stream over one file, opened with a C-style mode: "r" read an existing file,
// "w" create or empty the file and write, "a" create if missing and write every byte at the end
// (whatever the position), each optionally followed by "+" (read and write as well); "b" and "t"
// are accepted and ignored, as this system's files have no newline translation. The file is shared
// with other processes without restriction and is not inherited by child processes.
// One object belongs to one thread at a time. Destruction closes the file.
class FileStream {
 public:
  FileStream() = default;
  ~FileStream();
  FileStream(FileStream&& other) noexcept;
  FileStream& operator=(FileStream&& other) noexcept;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Closes a file already open, then opens the path. True when the file is open.
  bool Open(std::u16string_view path, std::u16string_view mode);
  bool IsOpen() const { return handle_ != nullptr; }

  // Returns the bytes accepted; fewer than count means a write error (for instance disk full).
  std::size_t Write(const void* data, std::size_t count);
  // Reads up to count bytes; fewer means the end of the file or a read error.
  std::size_t Read(void* destination, std::size_t count);
  // Hands the buffered bytes to the OS. False on a write error.
  bool Flush();
  // Moves the position to offset bytes from the start of the file.
  bool Seek(std::uint64_t offset);
  // The current position, or -1 when no file is open or it cannot be told.
  std::int64_t Tell() const;
  // Closes the file; harmless when none is open.
  void Close();

 private:
  void* handle_ = nullptr;
  // Whether every write goes to the end (on Windows each write moves there itself).
  bool appending_ = false;
};

// The outcome of one WritableFile::WriteAt.
enum class WriteStatus { Done, DiskFull, OtherError };

struct WriteResult {
  WriteStatus status = WriteStatus::OtherError;
  // Bytes that reached the file, also when the write stopped early.
  std::uint32_t bytes = 0;
};

// A file opened for positioned writes: created when missing, its contents kept when present
// (never truncated). Each write goes to the file at once, unbuffered. Other processes are not
// kept out of the file. One object belongs to one thread at a time. Destruction closes the file.
class WritableFile {
 public:
  WritableFile() = default;
  ~WritableFile();
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  // Closes a file already open, then opens the path for writing. True when the file is open.
  bool Open(std::u16string_view path);
  bool IsOpen() const { return descriptor_ >= 0; }
  // The file's current length in bytes. False when no file is open or it cannot be told.
  bool Size(std::uint64_t& size) const;
  // Writes count bytes at the given offset. Done with all count bytes, or DiskFull when the
  // volume (or the user's quota) ran out of space, or OtherError; bytes tells how many were
  // written before it stopped.
  WriteResult WriteAt(std::uint64_t offset, const void* data, std::uint32_t count);
  // Closes the file; harmless when none is open.
  void Close();

 private:
  int descriptor_ = -1;
};

}  // namespace platform
