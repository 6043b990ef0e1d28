/*
 * Opens a regular file below a root folder without letting its path leave that folder, then reads
 * it or sends it to a socket at given offsets. OpenFileBeneath checks the components and tries the
 * kernel's confined lookup; where the kernel lacks it, or the test switch is set, it walks the
 * components itself. Either opener reports failure through errno, which FromErrno turns into the
 * result. The descriptor belongs to a Descriptor until the type check has passed, then to the
 * ReadOnlyFile.
 */
#include "platform/confined_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/text_encoding.h"

namespace platform {
namespace {

std::atomic<bool> g_componentWalk{false};

// O_NONBLOCK lets the open of a pipe return at once, so that the type check after it can refuse
// the pipe.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

ConfinedOpen FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return ConfinedOpen::kNotFound;
    // EXDEV comes from the confined lookup, ELOOP from a link met by the walk.
    case EXDEV:
    case ELOOP:
      return ConfinedOpen::kOutside;
    case EACCES:
    case EPERM:
      return ConfinedOpen::kDenied;
    default:
      return ConfinedOpen::kFailed;
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // Closes the old descriptor first, so it must not be given the one it already holds.
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int OpenInterruptible(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Kernel lookup that fails with EXDEV whenever the path would leave the folder. -1 with errno set;
// ENOSYS when the kernel has no such lookup.
int OpenBeneathAtomically(int root, const std::string& relative) {
  open_how how{};
  // The other fields stay zero: openat2 rejects a mode when no file is to be created.
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// One component at a time, never following a symbolic link. Sets errno to ELOOP for a link.
int OpenByWalk(int root, std::span<const std::string> names) {
  // Works on a duplicate, because each step closes the folder before it and the caller keeps its
  // root.
  Descriptor dir(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.Get() < 0) return -1;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = OpenInterruptible(dir.Get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // A link opened with these flags fails like any non-folder, which would read as not found.
      // The second look tells the two apart, and errno is saved because that look may overwrite
      // it.
      const int error = errno;
      struct stat info{};
      errno = (fstatat(dir.Get(), names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                  ? ELOOP
                  : error;
      return -1;
    }
    dir.Reset(next);
  }
  return OpenInterruptible(dir.Get(), names.back().c_str(), kFileFlags | O_NOFOLLOW);
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

std::int64_t ReadOnlyFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

std::int64_t ReadOnlyFile::ReadAtInto(std::uint64_t offset, std::span<const Piece> pieces) {
  // Keeps the pieces within the fixed array below.
  if (pieces.size() > kMaxReadPieces) return -1;
  iovec vectors[kMaxReadPieces];
  for (std::size_t i = 0; i < pieces.size(); ++i) vectors[i] = iovec{pieces[i].data, pieces[i].size};
  ssize_t n;
  do {
    n = preadv(static_cast<int>(handle_), vectors, static_cast<int>(pieces.size()), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

std::int64_t ReadOnlyFile::SendTo(SocketHandle socket, std::uint64_t offset, std::size_t size, bool* wouldBlock) {
  *wouldBlock = false;
  // sendfile has no MSG_NOSIGNAL: SIGPIPE is held back for this thread during the call, and the
  // one the call raised on a closed connection is taken off again before it is let through.
  sigset_t brokenPipe;
  sigset_t previous;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A standard signal is pending at most once, so a SIGPIPE that was already waiting cannot be
  // told from this call's own and is left in place.
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  // sendfile advances this local copy and leaves the file's own position alone.
  off_t position = static_cast<off_t>(offset);
  ssize_t n;
  do {
    n = sendfile(static_cast<int>(socket), static_cast<int>(handle_), &position, size);
  } while (n < 0 && errno == EINTR);
  // Saved before the signal calls below can change errno.
  const int error = errno;

  if (n < 0 && error == EPIPE && !alreadyPending) {
    const timespec noWait{};
    while (sigtimedwait(&brokenPipe, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) *wouldBlock = true;
  return n;
}

ConfinedOpen OpenFileBeneath(std::u16string_view root, std::span<const std::u16string> components,
                             std::unique_ptr<ReadOnlyFile>* file) {
  if (file == nullptr || components.empty()) return ConfinedOpen::kFailed;
  std::vector<std::string> names;
  std::string relative;
  for (const std::u16string& component : components) {
    // The explicit length 2 puts the zero unit into the searched set. A zero would cut the C
    // string short, and a slash would smuggle in further components.
    if (component.empty() || component == u"." || component == u".." ||
        component.find_first_of(std::u16string_view(u"/\0", 2)) != std::u16string::npos) {
      return ConfinedOpen::kOutside;
    }
    names.push_back(ToUtf8(component));
    if (!relative.empty()) relative += '/';
    relative += names.back();
  }

  Descriptor rootDir(OpenInterruptible(AT_FDCWD, ToUtf8(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootDir.Get() < 0) return ConfinedOpen::kFailed;

  int fd = -1;
  if (!g_componentWalk.load(std::memory_order_relaxed)) {
    fd = OpenBeneathAtomically(rootDir.Get(), relative);
    // Only a kernel that cannot do the lookup leads to the walk; a refusal such as EXDEV stands.
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG)) fd = OpenByWalk(rootDir.Get(), names);
  } else {
    fd = OpenByWalk(rootDir.Get(), names);
  }
  if (fd < 0) return FromErrno(errno);
  Descriptor opened(fd);

  struct stat info{};
  // Asks the open descriptor, not the path, so the check and the stamp concern the very file that
  // will be read.
  if (fstat(opened.Get(), &info) != 0) return ConfinedOpen::kFailed;
  if (!S_ISREG(info.st_mode)) return ConfinedOpen::kNotRegular;

  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  *file = std::make_unique<ReadOnlyFile>(opened.Release(), stamp);
  return ConfinedOpen::kOpened;
}

void UseComponentWalkForTest(bool enabled) { g_componentWalk.store(enabled, std::memory_order_relaxed); }

}  // namespace platform
