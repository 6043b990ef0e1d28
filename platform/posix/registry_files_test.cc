/*
 * Exercises the registry functions on real files in a scratch folder. The fixture points
 * ORRERY_REGISTRY_DIR there, so both hives land in it, and the tests compare returned results with
 * the bytes, modes, inode numbers and folder entries on disk. That variable belongs to the whole
 * process, so these tests must not run side by side in one process. The last two tests write from
 * several threads and from several processes at once to check the locking.
 */
#include "platform/registry_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_encoding.h"
#include "support/scratch_folder_for_test.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr RegistryHive kMachine = RegistryHive::LocalMachine;
constexpr RegistryHive kUser = RegistryHive::CurrentUser;

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes straight to the path, without the lock or the rename, to put any content in the store's
// place.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Hidden files are included, so a leftover temporary, lock or damaged file shows up. A missing
// folder gives an empty set.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}


// Tells whether a file was replaced. The new file exists beside the old one until the rename, so a
// rewrite must give another number. Returns 0 when stat fails.
ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Lowest byte first, as registry data holds a DWORD: 300 (0x12C) becomes 2C 01 00 00.
Bytes Dword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// Gives each test an empty folder of its own as the store for both hives.
class RegistryFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    folder_ = scratch_.RootUtf8();
    setenv("ORRERY_REGISTRY_DIR", folder_.c_str(), 1);
    // The names are spelled out rather than taken from RegistryHiveFile, so that the tests check
    // them.
    machineFile_ = folder_ + "/HKEY_LOCAL_MACHINE.reg";
    userFile_ = folder_ + "/HKEY_CURRENT_USER.reg";
  }
  // Keeps the folder setting from reaching tests that run later in this process.
  void TearDown() override { unsetenv("ORRERY_REGISTRY_DIR"); }

  // False both when the value is missing and when its data differs; the type is not compared.
  static bool Has(RegistryHive hive, std::u16string_view key, std::u16string_view name, const Bytes& data) {
    RegistryValue value;
    return QueryRegistryValue(hive, key, name, value) == RegistryResult::Ok && value.data == data;
  }

  ScratchFolder scratch_;
  std::string folder_;
  std::string machineFile_;
  std::string userFile_;
};

TEST_F(RegistryFilesTest, HivesLiveInTheConfiguredFolder) {
  EXPECT_EQ(RegistryHiveFile(kMachine), FromUtf8(machineFile_));
  EXPECT_EQ(RegistryHiveFile(kUser), FromUtf8(userFile_));
  // The same key and name go into both hives with different data, so a mix-up between the two
  // would show.
  ASSERT_EQ(SetRegistryValue(kMachine, u"Software\\Orrery", u"A", kRegDword, Dword(1)), RegistryResult::Ok);
  ASSERT_EQ(SetRegistryValue(kUser, u"Software\\Orrery", u"A", kRegDword, Dword(2)), RegistryResult::Ok);
  EXPECT_TRUE(Has(kMachine, u"Software\\Orrery", u"A", Dword(1)));
  EXPECT_TRUE(Has(kUser, u"Software\\Orrery", u"A", Dword(2)));
  // Checks the text itself: LF line ends, eight hex digits, and the value line right under its
  // key.
  EXPECT_NE(ReadBytes(machineFile_).find("[HKEY_LOCAL_MACHINE\\Software\\Orrery]\n\"A\"=dword:00000001\n"),
            std::string::npos);
}

TEST_F(RegistryFilesTest, DefaultPlacesFollowTheUsersSettings) {
  // The configured folder would win over the default places tested here.
  unsetenv("ORRERY_REGISTRY_DIR");
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate what getenv returned.
  const std::string savedXdg = oldXdg ? oldXdg : "";
  const std::string savedHome = oldHome ? oldHome : "";

  // Only paths are worked out in this test; nothing is created in the real system folders.
  EXPECT_EQ(RegistryHiveFile(kMachine), u"/var/lib/orrery/registry/HKEY_LOCAL_MACHINE.reg");
  setenv("XDG_CONFIG_HOME", "/config/of/user", 1);
  EXPECT_EQ(RegistryHiveFile(kUser), u"/config/of/user/orrery/HKEY_CURRENT_USER.reg");
  // A relative XDG_CONFIG_HOME is passed over, so the path comes from HOME.
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(RegistryHiveFile(kUser), u"/home/someone/.config/orrery/HKEY_CURRENT_USER.reg");
  setenv("ORRERY_REGISTRY_DIR", "", 1);
  EXPECT_EQ(RegistryHiveFile(kMachine), u"/var/lib/orrery/registry/HKEY_LOCAL_MACHINE.reg");

  // The old pointers now serve only to tell a variable that was set from one that was not; the
  // text comes from the saved copies.
  oldXdg ? setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

TEST_F(RegistryFilesTest, AMissingStoreReadsAsEmptyAndIsCreatedByTheFirstWrite) {
  RegistryValue value;
  EXPECT_EQ(QueryRegistryValue(kMachine, u"Software", u"A", value), RegistryResult::NotFound);
  std::vector<RegistryValue> values;
  std::vector<std::u16string> subKeys;
  EXPECT_EQ(ListRegistryKey(kMachine, u"", values, subKeys), RegistryResult::Ok);
  EXPECT_EQ(ListRegistryKey(kMachine, u"Software", values, subKeys), RegistryResult::NotFound);
  EXPECT_EQ(DeleteRegistryValue(kMachine, u"Software", u"A"), RegistryResult::NotFound);
  EXPECT_EQ(DeleteRegistryKey(kMachine, u"Software", true), RegistryResult::NotFound);
  // The deletes above went through ChangeHive and may leave a lock file, so only the hive file
  // itself is looked for.
  EXPECT_EQ(Entries(folder_).count("HKEY_LOCAL_MACHINE.reg"), 0u);

  // Several missing levels, which the first write has to create.
  const std::string nested = folder_ + "/not/yet/there";
  setenv("ORRERY_REGISTRY_DIR", nested.c_str(), 1);
  ASSERT_EQ(SetRegistryValue(kUser, u"K", u"A", kRegDword, Dword(7)), RegistryResult::Ok);
  // Written as K and A, read as k and a: key and value names ignore case.
  EXPECT_TRUE(Has(kUser, u"k", u"a", Dword(7)));
  struct stat info {};
  ASSERT_EQ(stat((nested + "/HKEY_CURRENT_USER.reg").c_str(), &info), 0);
  // The user hive is private and the machine hive below is readable by everyone. Both modes are
  // exact whatever the umask, because ReplaceFile sets them with fchmod.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(SetRegistryValue(kMachine, u"K", u"A", kRegDword, Dword(7)), RegistryResult::Ok);
  ASSERT_EQ(stat((nested + "/HKEY_LOCAL_MACHINE.reg").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// Damaged files: reads find the readable values only and never touch the file; the first write
// keeps every readable value, keeps the old file beside, and writes a clean file.
TEST_F(RegistryFilesTest, DamagedFilesReadAsMissingValuesAndSurviveAWrite) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n";
  struct Case {
    const char* what;
    std::string bytes;
    bool keptReadable;  // "Good" can be read
  };
  // The third case stops in the middle of a hex byte with no line end. The fourth has a bad line
  // between two good ones, which shows that parsing goes on after it.
  const Case cases[] = {
      {"empty", "", false},
      {"garbage", "\x01\x02 garbage \xff\xfe\n\n\x7f", false},
      {"cut mid-line", header + "\"Good\"=dword:00000005\n\"Cut\"=hex:01,0", true},
      {"bad line inside", header + "\"Good\"=dword:00000005\n\"Cut\"=hex:zz\n\"Also\"=dword:00000006\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(machineFile_, c.bytes);
    // Removes the copy from the round before, which would otherwise pass for this round's.
    unlink((machineFile_ + ".damaged").c_str());

    RegistryValue value;
    // "Cut" is either absent or malformed in these cases, so it must read as missing and never as
    // partial data.
    EXPECT_EQ(QueryRegistryValue(kMachine, u"K", u"Cut", value), RegistryResult::NotFound);
    EXPECT_EQ(QueryRegistryValue(kMachine, u"K", u"Good", value),
              c.keptReadable ? RegistryResult::Ok : RegistryResult::NotFound);
    std::vector<RegistryValue> values;
    std::vector<std::u16string> subKeys;
    // The result differs between the cases and is not checked; the call is here to show that
    // listing leaves the file as it was.
    ListRegistryKey(kMachine, u"K", values, subKeys);
    EXPECT_EQ(ReadBytes(machineFile_), c.bytes);

    ASSERT_EQ(SetRegistryValue(kMachine, u"K", u"New", kRegDword, Dword(9)), RegistryResult::Ok);
    EXPECT_TRUE(Has(kMachine, u"K", u"New", Dword(9)));
    if (c.keptReadable) {
      EXPECT_TRUE(Has(kMachine, u"K", u"Good", Dword(5)));
    }
    // Only the last case has a value behind the bad line.
    if (c.bytes.find("Also") != std::string::npos) {
      EXPECT_TRUE(Has(kMachine, u"K", u"Also", Dword(6)));
    }
    if (c.bytes.empty()) {
      EXPECT_EQ(Entries(folder_).count("HKEY_LOCAL_MACHINE.reg.damaged"), 0u);
    } else {
      // The copy must match byte for byte, including the lines that could not be parsed.
      EXPECT_EQ(ReadBytes(machineFile_ + ".damaged"), c.bytes);
    }
    // The rewritten file is whole again: one more write leaves no second copy behind.
    unlink((machineFile_ + ".damaged").c_str());
    // Writes 10 rather than 9 again, because an equal value would skip the rewrite and the check
    // below would prove nothing.
    ASSERT_EQ(SetRegistryValue(kMachine, u"K", u"New", kRegDword, Dword(10)), RegistryResult::Ok);
    EXPECT_EQ(Entries(folder_).count("HKEY_LOCAL_MACHINE.reg.damaged"), 0u);
  }
}

// A store that cannot be read at all is never replaced: a write would lose what it holds.
TEST_F(RegistryFilesTest, AStoreThatCannotBeReadIsNeverReplaced) {
  {
    const int fd = open(machineFile_.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 65 MiB against a limit of 64, so ReadStore refuses it by its size before reading.
    ASSERT_EQ(ftruncate(fd, 65 * 1024 * 1024), 0);  // sparse, over the size limit
    close(fd);
  }
  const ino_t before = InodeOf(machineFile_);
  RegistryValue value;
  EXPECT_EQ(QueryRegistryValue(kMachine, u"K", u"A", value), RegistryResult::Failed);
  EXPECT_EQ(SetRegistryValue(kMachine, u"K", u"A", kRegDword, Dword(1)), RegistryResult::Failed);
  // The same inode shows that the failed write did not put a new file in place.
  EXPECT_EQ(InodeOf(machineFile_), before);

  // Opening with O_NONBLOCK returns without waiting for a writer, and the check for a regular file
  // then gives Failed.
  ASSERT_EQ(mkfifo(userFile_.c_str(), 0600), 0);  // a reader must not hang on it
  EXPECT_EQ(QueryRegistryValue(kUser, u"K", u"A", value), RegistryResult::Failed);
  EXPECT_EQ(SetRegistryValue(kUser, u"K", u"A", kRegDword, Dword(1)), RegistryResult::Failed);
  struct stat info {};
  // After the refused write the pipe itself must still be there, not a regular file in its place.
  ASSERT_EQ(lstat(userFile_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(RegistryFilesTest, ReadsARegeditExportFile) {
  const std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Haldenworks\\Orrery]\r\n"
      u"\"NumServers\"=dword:00000002\r\n"
      u"\"Servers\"=hex:c0,a8,01,0a,63,ea,00,00,c0,a8,01,0b,63,ea,00,00,00,00,00,00,00,00,\\\r\n"
      u"  00,00\r\n\r\n";
  // Builds the file as UTF-16 with the lowest byte first, after the byte order mark FF FE: '['
  // (0x5B) becomes 5B 00.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  WriteBytes(machineFile_, bytes);
  // The path differs from the file in case and ends in a backslash; both must be accepted.
  EXPECT_TRUE(Has(kMachine, u"Software\\Haldenworks\\Orrery\\", u"NumServers", Dword(2)));
  RegistryValue servers;
  ASSERT_EQ(QueryRegistryValue(kMachine, u"Software\\Haldenworks\\Orrery", u"Servers", servers),
            RegistryResult::Ok);
  EXPECT_EQ(servers.type, kRegBinary);
  // 22 bytes stand before the line continuation and 2 after it, so 24 shows that the lines were
  // joined.
  EXPECT_EQ(servers.data.size(), 24u);
  // Reading must not convert the file; only a write does.
  EXPECT_EQ(ReadBytes(machineFile_), bytes);

  // Rewritten as UTF-8 with LF, the other values unchanged.
  ASSERT_EQ(SetRegistryValue(kMachine, u"Software\\Haldenworks\\Orrery", u"Extra", kRegBinary, Bytes{1}),
            RegistryResult::Ok);
  const std::string rewritten = ReadBytes(machineFile_);
  EXPECT_EQ(rewritten.find('\r'), std::string::npos);
  // rfind from position 0 tests the start of the text, which also shows that the byte order mark
  // is gone.
  EXPECT_EQ(rewritten.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
  RegistryValue again;
  ASSERT_EQ(QueryRegistryValue(kMachine, u"Software\\Haldenworks\\Orrery", u"Servers", again),
            RegistryResult::Ok);
  EXPECT_EQ(again.data, servers.data);
  // The import parsed without a bad line, so the rewrite had no reason to keep a copy.
  EXPECT_EQ(Entries(folder_).count("HKEY_LOCAL_MACHINE.reg.damaged"), 0u);
}

TEST_F(RegistryFilesTest, ChangesReplaceTheFileWholeAndOnlyWhenSomethingChanged) {
  ASSERT_EQ(SetRegistryValue(kUser, u"K", u"A", kRegDword, Dword(1)), RegistryResult::Ok);
  // Differs from the default 0600 of the user hive, so the check below can tell a kept mode from a
  // fresh one.
  chmod(userFile_.c_str(), 0640);
  const ino_t first = InodeOf(userFile_);
  // Nothing changes: the file stays the very same file.
  EXPECT_EQ(SetRegistryValue(kUser, u"k", u"a", kRegDword, Dword(1)), RegistryResult::Ok);
  // The key already exists, so creating it again is Ok but writes nothing.
  EXPECT_EQ(CreateRegistryKey(kUser, u"K"), RegistryResult::Ok);
  EXPECT_EQ(DeleteRegistryValue(kUser, u"K", u"Missing"), RegistryResult::NotFound);
  EXPECT_EQ(InodeOf(userFile_), first);
  // A change writes a new file in its place, keeping its mode, and leaves no temporary file.
  EXPECT_EQ(SetRegistryValue(kUser, u"K", u"A", kRegDword, Dword(2)), RegistryResult::Ok);
  EXPECT_NE(InodeOf(userFile_), first);
  struct stat info {};
  ASSERT_EQ(stat(userFile_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // An exact match rules out leftover temporary files and a damaged copy. The lock file is meant
  // to stay.
  EXPECT_EQ(Entries(folder_), (std::set<std::string>{"HKEY_CURRENT_USER.reg", "HKEY_CURRENT_USER.reg.lock"}));
}

TEST_F(RegistryFilesTest, KeysAndValuesAreCreatedListedAndDeleted) {
  // Creating the deepest key also creates the ones above it.
  ASSERT_EQ(CreateRegistryKey(kMachine, u"Software\\Orrery\\Sub\\Deeper"), RegistryResult::Ok);
  ASSERT_EQ(SetRegistryValue(kMachine, u"Software\\Orrery", u"b", kRegDword, Dword(1)), RegistryResult::Ok);
  ASSERT_EQ(SetRegistryValue(kMachine, u"Software\\Orrery", u"A", kRegBinary, Bytes{1, 2}),
            RegistryResult::Ok);
  ASSERT_EQ(SetRegistryValue(kMachine, u"Software\\Orrery", u"", kRegDword, Dword(3)), RegistryResult::Ok);
  // Spelled in another case, yet it must land under the existing Software\\Orrery.
  ASSERT_EQ(CreateRegistryKey(kMachine, u"SOFTWARE\\orrery\\Another"), RegistryResult::Ok);

  std::vector<RegistryValue> values;
  std::vector<std::u16string> subKeys;
  ASSERT_EQ(ListRegistryKey(kMachine, u"software\\ORRERY", values, subKeys), RegistryResult::Ok);
  ASSERT_EQ(values.size(), 3u);
  // Listed by name and not in the order of creation: "b" was written before "A". The subkeys
  // follow the same rule, with Another before Sub.
  EXPECT_EQ(values[0].name, u"");
  EXPECT_EQ(values[1].name, u"A");
  EXPECT_EQ(values[2].name, u"b");
  EXPECT_EQ(subKeys, (std::vector<std::u16string>{u"Another", u"Sub"}));

  // Without includingSubKeys a key can go only after its children, so Deeper is removed first and
  // then Sub.
  EXPECT_EQ(DeleteRegistryKey(kMachine, u"Software\\Orrery\\Sub", false), RegistryResult::HasSubKeys);
  EXPECT_EQ(DeleteRegistryKey(kMachine, u"Software\\Orrery\\Sub\\Deeper", false), RegistryResult::Ok);
  EXPECT_EQ(DeleteRegistryKey(kMachine, u"Software\\Orrery\\Sub", false), RegistryResult::Ok);
  EXPECT_EQ(DeleteRegistryKey(kMachine, u"Software", false), RegistryResult::HasSubKeys);
  // Stored as "b" and deleted as "B"; the second try finds nothing left.
  EXPECT_EQ(DeleteRegistryValue(kMachine, u"Software\\Orrery", u"B"), RegistryResult::Ok);
  EXPECT_EQ(DeleteRegistryValue(kMachine, u"Software\\Orrery", u"B"), RegistryResult::NotFound);
  EXPECT_EQ(DeleteRegistryKey(kMachine, u"", true), RegistryResult::InvalidName);
  EXPECT_EQ(DeleteRegistryKey(kMachine, u"Software", true), RegistryResult::Ok);
  EXPECT_EQ(ListRegistryKey(kMachine, u"", values, subKeys), RegistryResult::Ok);
  EXPECT_TRUE(subKeys.empty());

  // The path has two backslashes in a row, which leaves a nameless key between them.
  EXPECT_EQ(SetRegistryValue(kMachine, u"Bad\\\\Path", u"A", kRegDword, Dword(1)),
            RegistryResult::InvalidName);
  // A line break in a name is refused; nothing is written.
  EXPECT_EQ(SetRegistryValue(kMachine, u"K", u"two\nlines", kRegDword, Dword(1)),
            RegistryResult::InvalidName);
}

TEST_F(RegistryFilesTest, HoldsAValueOfSeveralMegabytes) {
  Bytes big(4 * 1024 * 1024);
  // i * 31 alone repeats every 256 bytes, so i >> 12 shifts the pattern from one 4096-byte block
  // to the next: byte 0 is 0 and byte 4096 is 1. A block that was lost or swapped with its
  // neighbour would then show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  ASSERT_EQ(SetRegistryValue(kMachine, u"K", u"Big", kRegBinary, big), RegistryResult::Ok);
  // A second change makes the store read the big value back and write it out again, so the checks
  // below cover a full round trip.
  ASSERT_EQ(SetRegistryValue(kMachine, u"K", u"Small", kRegDword, Dword(4)), RegistryResult::Ok);
  EXPECT_TRUE(Has(kMachine, u"K", u"Big", big));
  EXPECT_TRUE(Has(kMachine, u"K", u"Small", Dword(4)));
}

// Writers in several threads, each with its own calls, at the same moment: nothing is lost.
TEST_F(RegistryFilesTest, ConcurrentWritersInThreadsLoseNothing) {
  // 6 threads with 15 values each make 90 changes. Every change rewrites the whole hive, so two
  // that overlapped without the lock would drop one of the values.
  constexpr int kThreads = 6;
  constexpr int kValues = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int v = 0; v < kValues; ++v) {
        const std::u16string name = FromUtf8("T" + std::to_string(t) + "V" + std::to_string(v));
        // The result is not looked at here; a failed write shows as a missing value below.
        SetRegistryValue(kMachine, u"Shared", name, kRegDword,
                         Dword(static_cast<std::uint32_t>(t * 100 + v)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int v = 0; v < kValues; ++v) {
      const std::u16string name = FromUtf8("T" + std::to_string(t) + "V" + std::to_string(v));
      // Each number tells its writer: thread 2, value 3 is stored as T2V3 with 203.
      EXPECT_TRUE(Has(kMachine, u"Shared", name, Dword(static_cast<std::uint32_t>(t * 100 + v))))
          << ToUtf8(name);
    }
  }
}

// Same check across processes, where only the lock on the file can keep the writers apart.
TEST_F(RegistryFilesTest, ConcurrentWritersInProcessesLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kValues = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      for (int v = 0; v < kValues; ++v) {
        const std::u16string name = FromUtf8("P" + std::to_string(p) + "V" + std::to_string(v));
        // The call stands before "&& ok" so that it still runs after an earlier failure.
        ok = SetRegistryValue(kUser, u"Shared", name, kRegDword, Dword(static_cast<std::uint32_t>(v))) ==
                 RegistryResult::Ok &&
             ok;
      }
      // Leaves at once with _exit, so the child does not return into the test runner or run the
      // parent's exit handlers.
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Expects a normal exit with status 0, so a child killed by a signal fails the test too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<RegistryValue> values;
  std::vector<std::u16string> subKeys;
  ASSERT_EQ(ListRegistryKey(kUser, u"Shared", values, subKeys), RegistryResult::Ok);
  // Names carry the process number and do not collide, so 4 times 15 must give 60 values; one lost
  // update would lower the count.
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kProcesses * kValues));
}

}  // namespace
}  // namespace platform
