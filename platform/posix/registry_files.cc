// The registry hives as export-format text files (platform/registry_file_format.h) with an flock'd
// lock file beside each for changes and an atomic rename for replacing it.
#include "platform/registry_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/registry_file_format.h"
#include "platform/text_encoding.h"

namespace platform {

namespace {

// ReadStore checks this against the size from fstat and again against the bytes really read, since
// a file can grow in between.
constexpr off_t kMaxStoreBytes = 64 * 1024 * 1024;

// Only a missing file or folder counts as NotFound, which callers treat as an empty hive. An error
// such as EACCES must stay Failed, or ChangeHive would take an existing store for an empty one and
// replace it.
RegistryResult ResultOfErrno(int error) {
  return (error == ENOENT || error == ENOTDIR) ? RegistryResult::NotFound : RegistryResult::Failed;
}

// Worked out anew from the environment in each call, so a changed variable takes effect with the
// next one.
struct HiveFiles {
  std::string folder;
  std::string file;
  bool privateToUser = false;  // the user hive: folder 0700, files 0600
};

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Takes HOME when it is absolute, else the folder in the user database; empty when neither gives
// an absolute path.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit, hence the fallback size.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      IsAbsolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
}

// A configured folder wins for both hives. Otherwise the machine hive has a fixed place, and the
// user hive follows XDG_CONFIG_HOME and then the home folder. Fails only for the user hive, when
// no home folder can be found.
bool LocateHive(RegistryHive hive, HiveFiles& files) {
  files.privateToUser = hive == RegistryHive::CurrentUser;
  const char* configured = std::getenv("ORRERY_REGISTRY_DIR");
  if (configured != nullptr && configured[0] != '\0') {
    files.folder = configured;
  } else if (hive == RegistryHive::LocalMachine) {
    files.folder = "/var/lib/orrery/registry";
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); IsAbsolute(xdg)) {
    files.folder = std::string(xdg) + "/orrery";
  } else {
    const std::string home = HomeFolder();
    if (home.empty()) return false;
    files.folder = home + "/.config/orrery";
  }
  files.file = files.folder + "/" + ToUtf8(RegistryHiveName(hive)) + ".reg";
  return true;
}

// Reads the whole store file. NotFound when it does not exist.
RegistryResult ReadStore(const std::string& path, std::string& bytes, mode_t& mode) {
  bytes.clear();
  // O_NONBLOCK so that a pipe put in the file's place cannot hang the reader.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ResultOfErrno(errno);
  struct stat info {};
  // Checking the opened descriptor rather than the path means the file examined is the one that
  // gets read. Pipes, devices and folders are refused here.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxStoreBytes) {
    close(fd);
    return RegistryResult::Failed;
  }
  // Handed back so a rewrite can keep the permissions; when the file is missing, the caller's
  // default stays in place.
  mode = info.st_mode & 07777;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (true) {
    // A full buffer grows so that the next read can report the end. A 100-byte file fills 100
    // bytes, grows to 4196, reads 0 and is cut back to 100.
    if (filled == bytes.size()) {
      // Leaving here means filled is over the limit too, so the check after the loop turns it into
      // Failed.
      if (bytes.size() > static_cast<std::size_t>(kMaxStoreBytes)) break;
      bytes.resize(bytes.size() + 4096);
    }
    const ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      bytes.clear();
      return RegistryResult::Failed;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  close(fd);
  if (filled > static_cast<std::size_t>(kMaxStoreBytes)) {
    bytes.clear();
    return RegistryResult::Failed;
  }
  bytes.resize(filled);
  return RegistryResult::Ok;
}

// Creates each level in turn: "/a/b" gives "/a", then "/a/b". The search starts at 1 to step over
// the leading slash. Folders that exist keep their mode.
bool MakeFolders(const std::string& folder, mode_t mode) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // mkdir also reports EEXIST for a plain file of that name, so the last level is checked to be a
  // folder.
  struct stat info {};
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// write may take fewer bytes than asked, so it goes on from where the last call stopped.
bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Replaces path with a file holding data: a temporary file in the same folder, flushed to the disk,
// then renamed over it, so that a reader sees the old file or the new one and a crash leaves one of
// the two whole.
bool ReplaceFile(const std::string& folder, const std::string& path, const std::string& data, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  // mkostemp writes the chosen name into temporary, which rename and unlink then use. It creates
  // the file as 0600, so fchmod sets the wanted mode, which the umask does not reduce.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = fchmod(fd, mode) == 0 && WriteAll(fd, data) && fsync(fd) == 0;
  // close is called first so that it runs even when writing failed, and its own result counts
  // because a write error may appear only then.
  if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  // Flushing the folder makes the rename itself last through a crash. The new file is already in
  // place, so a failure here does not change the result.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// Holds the hive's lock file locked from construction to destruction.
class HiveLock {
 public:
  // The lock sits on a file of its own because the hive file is replaced by rename: a lock on that
  // would stay with the old file while another writer locked the new one. Each lock opens its own
  // descriptor, so flock also holds threads of one process apart.
  HiveLock(const std::string& file, mode_t mode) {
    fd_ = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd_ < 0) return;
    int result;
    do {
      result = flock(fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // Closing the descriptor releases the lock. The lock file stays, since removing it could let two
  // writers lock two different files.
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes no lock: ReplaceFile swaps the file whole, so a reader gets the old state or the new one.
// A missing store leaves top empty and is Ok, and a damaged one yields the entries that could be
// parsed.
RegistryResult LoadHive(RegistryHive hive, RegistryKeyNode& top) {
  HiveFiles files;
  if (!LocateHive(hive, files)) return RegistryResult::Failed;
  std::string bytes;
  mode_t mode = 0;
  const RegistryResult read = ReadStore(files.file, bytes, mode);
  if (read == RegistryResult::NotFound) return RegistryResult::Ok;
  if (read != RegistryResult::Ok) return read;
  ParseRegistryFile(bytes, hive, top);
  return RegistryResult::Ok;
}

// Runs edit(top, changed) on the hive under its lock and writes the result back when the edit
// succeeded and changed something.
template <class Edit>
RegistryResult ChangeHive(RegistryHive hive, Edit edit) {
  HiveFiles files;
  if (!LocateHive(hive, files)) return RegistryResult::Failed;
  const mode_t fileMode = files.privateToUser ? 0600 : 0644;
  if (!MakeFolders(files.folder, files.privateToUser ? 0700 : 0755)) return RegistryResult::Failed;
  // Taken before the read and held until return, so that no other writer's change can fall between
  // reading and replacing. The folder and lock file are made even when the edit then changes
  // nothing.
  HiveLock lock(files.file, fileMode);
  if (!lock.Held()) return RegistryResult::Failed;

  std::string bytes;
  mode_t mode = fileMode;
  const RegistryResult read = ReadStore(files.file, bytes, mode);
  // A store that exists but cannot be read ends the change here, before anything could replace it.
  if (read != RegistryResult::Ok && read != RegistryResult::NotFound) return read;
  const bool exists = read == RegistryResult::Ok;
  RegistryKeyNode top;
  const bool readable = !exists || ParseRegistryFile(bytes, hive, top);

  bool changed = false;
  const RegistryResult edited = edit(top, changed);
  // Without a change the file is not rewritten; an edit's NotFound or HasSubKeys goes to the
  // caller this way.
  if (edited != RegistryResult::Ok || !changed) return edited;

  // The lines that could not be read would be gone with the rewrite; keep the old file for a person
  // to look at. An empty file holds nothing worth keeping.
  if (exists && !readable && !bytes.empty() &&
      !ReplaceFile(files.folder, files.file + ".damaged", bytes, mode)) {
    return RegistryResult::Failed;
  }
  // Comes after the damaged copy is safely on disk; if that copy fails, the store is left as it
  // was.
  if (!ReplaceFile(files.folder, files.file, SerializeRegistryFile(top, hive), mode)) {
    return RegistryResult::Failed;
  }
  return RegistryResult::Ok;
}

}  // namespace

// Loads the whole hive on each call, so changes by other processes are seen. The output value is
// written only on Ok.
RegistryResult QueryRegistryValue(RegistryHive hive, std::u16string_view keyPath, std::u16string_view name,
                                  RegistryValue& value) {
  std::vector<std::u16string_view> names;
  if (!SplitRegistryPath(keyPath, names)) return RegistryResult::InvalidName;
  RegistryKeyNode top;
  const RegistryResult loaded = LoadHive(hive, top);
  if (loaded != RegistryResult::Ok) return loaded;
  RegistryKeyNode* key = FindRegistryKey(top, names);
  if (key == nullptr) return RegistryResult::NotFound;
  // Values are held under their folded names, so the caller's name must be folded the same way.
  auto found = key->values.find(FoldRegistryName(name));
  if (found == key->values.end()) return RegistryResult::NotFound;
  value = std::move(found->second);
  return RegistryResult::Ok;
}

// Both lists are emptied first, so after any failure they hold nothing from an earlier call.
RegistryResult ListRegistryKey(RegistryHive hive, std::u16string_view keyPath,
                               std::vector<RegistryValue>& values, std::vector<std::u16string>& subKeys) {
  values.clear();
  subKeys.clear();
  std::vector<std::u16string_view> names;
  if (!SplitRegistryPath(keyPath, names)) return RegistryResult::InvalidName;
  RegistryKeyNode top;
  const RegistryResult loaded = LoadHive(hive, top);
  if (loaded != RegistryResult::Ok) return loaded;
  RegistryKeyNode* key = FindRegistryKey(top, names);
  if (key == nullptr) return RegistryResult::NotFound;
  for (auto& entry : key->values) values.push_back(std::move(entry.second));
  // Reports the spelling stored in the key, not the folded name it is filed under.
  for (auto& entry : key->subKeys) subKeys.push_back(entry.second->name);
  return RegistryResult::Ok;
}

RegistryResult CreateRegistryKey(RegistryHive hive, std::u16string_view keyPath) {
  std::vector<std::u16string_view> names;
  if (!SplitRegistryPath(keyPath, names)) return RegistryResult::InvalidName;
  return ChangeHive(hive, [&](RegistryKeyNode& top, bool& changed) {
    // Must be asked before MakeRegistryKey, after which the key always exists.
    changed = FindRegistryKey(top, names) == nullptr;
    MakeRegistryKey(top, names);
    return RegistryResult::Ok;
  });
}

RegistryResult SetRegistryValue(RegistryHive hive, std::u16string_view keyPath, std::u16string_view name,
                                std::uint32_t type, std::span<const std::uint8_t> data) {
  std::vector<std::u16string_view> names;
  // Names are checked before ChangeHive, so a bad one leaves no folder or lock file behind.
  if (!SplitRegistryPath(keyPath, names) || !IsStorableRegistryName(name)) return RegistryResult::InvalidName;
  return ChangeHive(hive, [&](RegistryKeyNode& top, bool& changed) {
    RegistryKeyNode& key = MakeRegistryKey(top, names);
    auto [slot, inserted] = key.values.try_emplace(FoldRegistryName(name));
    RegistryValue& value = slot->second;
    // Only a new value takes the caller's spelling: setting "a" where "A" exists updates it and
    // keeps "A".
    if (inserted) value.name = std::u16string(name);
    // Compared before the assignments below, which would make old and new equal. Data of another
    // length also counts as changed.
    changed = inserted || value.type != type ||
              !std::equal(data.begin(), data.end(), value.data.begin(), value.data.end());
    value.type = type;
    value.data.assign(data.begin(), data.end());
    return RegistryResult::Ok;
  });
}

RegistryResult DeleteRegistryValue(RegistryHive hive, std::u16string_view keyPath, std::u16string_view name) {
  std::vector<std::u16string_view> names;
  if (!SplitRegistryPath(keyPath, names)) return RegistryResult::InvalidName;
  return ChangeHive(hive, [&](RegistryKeyNode& top, bool& changed) {
    RegistryKeyNode* key = FindRegistryKey(top, names);
    changed = key != nullptr && key->values.erase(FoldRegistryName(name)) != 0;
    // A missing key and a missing value both give NotFound.
    return changed ? RegistryResult::Ok : RegistryResult::NotFound;
  });
}

RegistryResult DeleteRegistryKey(RegistryHive hive, std::u16string_view keyPath, bool includingSubKeys) {
  std::vector<std::u16string_view> names;
  // The top of a hive has no parent to be erased from, so a path without names is refused.
  if (!SplitRegistryPath(keyPath, names) || names.empty()) return RegistryResult::InvalidName;
  return ChangeHive(hive, [&](RegistryKeyNode& top, bool& changed) {
    const std::u16string_view last = names.back();
    // names is captured by reference and shortened here, which works because ChangeHive runs the
    // edit once. What remains is the parent's path.
    names.pop_back();
    RegistryKeyNode* parent = FindRegistryKey(top, names);
    if (parent == nullptr) return RegistryResult::NotFound;
    auto found = parent->subKeys.find(FoldRegistryName(last));
    if (found == parent->subKeys.end()) return RegistryResult::NotFound;
    // Only subkeys hold back the deletion; values in the key do not.
    if (!includingSubKeys && !found->second->subKeys.empty()) return RegistryResult::HasSubKeys;
    parent->subKeys.erase(found);
    changed = true;
    return RegistryResult::Ok;
  });
}

// Tells where the hive would be, whether or not the file exists; empty when no place can be found.
std::u16string RegistryHiveFile(RegistryHive hive) {
  HiveFiles files;
  if (!LocateHive(hive, files)) return {};
  return FromUtf8(files.file);
}

}  // namespace platform
