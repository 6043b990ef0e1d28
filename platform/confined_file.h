// Read-only access to files that must lie inside a given folder, for serving files named by a
// remote peer. The name is given as separate components (no separators inside them); the backend
// resolves them beneath the folder so that no symbolic link, mount trick or ".." can lead outside
// it, and it never blocks on special files (pipes, devices): only regular files are opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace platform {

// Identity and version of an open file: equal stamps mean the same file with the same contents,
// as far as the file system tells (the same file, size and change times).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

class ReadOnlyFile {
 public:
  // Made by OpenFileBeneath; takes ownership of the backend's open file.
  ReadOnlyFile(std::intptr_t handle, const FileStamp& stamp) : handle_(handle), stamp_(stamp) {}
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The stamp taken when the file was opened; its size is the file's size at that moment.
  const FileStamp& Stamp() const { return stamp_; }

  // Reads up to `size` bytes from byte `offset` on. Returns the bytes read (fewer near the end),
  // 0 at or beyond the end, or -1 when the read failed.
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size);

  // Reads consecutive bytes from byte `offset` on into the pieces in turn, with one read of the
  // system. Returns the bytes read into all of them (fewer near the end), 0 at or beyond the end,
  // or -1 when the read failed. At most kMaxReadPieces pieces.
  struct Piece {
    void* data;
    std::size_t size;
  };
  static constexpr std::size_t kMaxReadPieces = 64;
  std::int64_t ReadAtInto(std::uint64_t offset, std::span<const Piece> pieces);

  // Sends up to `size` bytes from byte `offset` on straight to a connected, non-blocking socket,
  // without copying them through the caller. Returns the bytes the socket took; 0 at or beyond
  // the end of the file; -1 when nothing could be sent, with *wouldBlock telling whether that was
  // only for want of room in the socket (try again when it is writable) rather than a failure of
  // the socket or the file. Never raises SIGPIPE.
  std::int64_t SendTo(SocketHandle socket, std::uint64_t offset, std::size_t size, bool* wouldBlock);

 private:
  std::intptr_t handle_;
  FileStamp stamp_;
};

enum class ConfinedOpen {
  kOpened,         // *file holds the open file
  kNotFound,       // no such file, or a component on the way is not a folder
  kNotRegular,     // the name leads to something other than a regular file (folder, pipe, device)
  kOutside,        // the name would leave the folder (a symbolic link pointing outside, "..")
  kDenied,         // the file exists but may not be read
  kFailed,         // any other failure, the folder itself missing included
};

// Opens root/components[0]/.../components[n-1] for reading. Components must be non-empty and hold
// no separator and no NUL; "." and ".." are refused (kOutside). Symbolic links that resolve to a
// place inside root are followed where the system can check that atomically; everywhere else a
// symbolic link is refused (kOutside). The root itself may be a symbolic link.
ConfinedOpen OpenFileBeneath(std::u16string_view root, std::span<const std::u16string> components,
                             std::unique_ptr<ReadOnlyFile>* file);

// For tests: makes OpenFileBeneath use the stricter walk of one component at a time, which refuses
// every symbolic link, as it does on systems without an atomic beneath-the-folder lookup.
void UseComponentWalkForTest(bool enabled);

}  // namespace platform
