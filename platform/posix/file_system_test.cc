/*
 * Exercises the file system functions and both file classes on real files and devices. Each test
 * gets a folder of its own under /tmp, made in SetUp and removed in TearDown; Path builds names
 * inside it, and Read and Write move whole contents through FileStream. The working directory and
 * TMPDIR belong to the whole process, so tests that change them put them back at their end.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/text_encoding.h"

namespace platform {
namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
    // folder's real name.
    std::string pattern = "/tmp/orrery-fs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Single quotes are enough, because the name comes from the fixed pattern and contains none
    // itself.
    const std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::u16string Path(const std::string& name) const { return FromUtf8(root_ + "/" + name); }
  static std::string Read(std::u16string_view path) {
    FileStream stream;
    std::string content;
    // A file that cannot be opened reads as empty, so an empty result does not prove that the file
    // exists.
    if (!stream.Open(path, u"r")) return content;
    char chunk[4096];
    for (std::size_t n; (n = stream.Read(chunk, sizeof chunk)) != 0;) content.append(chunk, n);
    return content;
  }
  static void Write(std::u16string_view path, std::string_view bytes) {
    FileStream stream;
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(stream.Open(path, u"w"));
    // The stream's destructor flushes and closes, so the bytes can be read by name once Write
    // returns.
    ASSERT_EQ(stream.Write(bytes.data(), bytes.size()), bytes.size());
  }

  std::string root_;
};

TEST_F(FileSystemTest, KindsAndSizes) {
  Write(Path("file"), "12345");
  ASSERT_EQ(CreateFolder(Path("folder")), FileError::None);
  EXPECT_EQ(QueryPathKind(Path("file")), PathKind::File);
  EXPECT_EQ(QueryPathKind(Path("folder")), PathKind::Directory);
  EXPECT_EQ(QueryPathKind(Path("missing")), PathKind::Missing);
  // A device is neither missing nor a folder, so it counts as a file.
  EXPECT_EQ(QueryPathKind(u"/dev/null"), PathKind::File);
  std::uint64_t size = 99;
  EXPECT_TRUE(QueryFileSize(Path("file"), size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(QueryFileSize(Path("folder"), size));
  EXPECT_FALSE(QueryFileSize(Path("missing"), size));
}

TEST_F(FileSystemTest, PathsThatCannotBeSpelledInUtf8NameNothing) {
  Write(Path("a"), "x");
  // Cut at the zero unit, this path would name the existing file "a", and RemoveFile below would
  // delete it.
  const std::u16string withZero = Path("a") + std::u16string(1, u'\0') + u"b";
  EXPECT_EQ(QueryPathKind(withZero), PathKind::Missing);
  // 0xD800 is a high surrogate, and no low one follows to complete the pair.
  const std::u16string withSurrogate = Path("a") + std::u16string(1, static_cast<char16_t>(0xD800));
  FileStream stream;
  EXPECT_FALSE(stream.Open(withSurrogate, u"w"));
  EXPECT_EQ(RemoveFile(withZero), FileError::NotFound);
  EXPECT_EQ(QueryPathKind(Path("a")), PathKind::File);
}

TEST_F(FileSystemTest, NonAsciiNamesAreUtf8OnDisk) {
  // C3 A9 is the UTF-8 form of U+00E9, so the byte spelling here and the UTF-16 spelling below
  // must reach the same file.
  Write(Path("caf\xC3\xA9.txt"), "x");
  struct stat info {};
  EXPECT_EQ(stat((root_ + "/caf\xC3\xA9.txt").c_str(), &info), 0);
  EXPECT_EQ(QueryPathKind(FromUtf8(root_) + u"/caf\u00E9.txt"), PathKind::File);
}

TEST_F(FileSystemTest, FreeBytesAreThoseOfTheUser) {
  std::uint64_t bytes = 0;
  ASSERT_TRUE(QueryFreeBytes(FromUtf8(root_), bytes));
  struct statvfs info {};
  ASSERT_EQ(statvfs(root_.c_str(), &info), 0);
  // The same product as in QueryFreeBytes; the two may differ by up to 64 MiB.
  const std::uint64_t expected = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  // Other programs write to the same volume meanwhile.
  EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(expected), 64.0 * 1024 * 1024);
  EXPECT_FALSE(QueryFreeBytes(Path("missing/folder"), bytes));
}

TEST_F(FileSystemTest, FolderAndFileErrorsAreNamed) {
  Write(Path("file"), "x");
  EXPECT_EQ(CreateFolder(Path("folder")), FileError::None);
  EXPECT_EQ(CreateFolder(Path("folder")), FileError::AlreadyExists);
  EXPECT_EQ(CreateFolder(Path("missing/child")), FileError::NotFound);
  // A file in the middle of a path gives ENOTDIR, which stays distinct from a missing parent.
  EXPECT_EQ(CreateFolder(Path("file/child")), FileError::NotADirectory);
  EXPECT_EQ(RemoveFile(Path("missing")), FileError::NotFound);
  // Linux answers EISDIR when unlink meets a folder. Systems that answer EPERM, as POSIX has it,
  // would yield AccessDenied here.
  EXPECT_EQ(RemoveFile(Path("folder")), FileError::IsADirectory);
  Write(Path("folder/inner"), "x");
  EXPECT_EQ(RemoveFolder(Path("folder")), FileError::NotEmpty);
  EXPECT_EQ(RemoveFile(Path("folder/inner")), FileError::None);
  EXPECT_EQ(RemoveFolder(Path("folder")), FileError::None);
  EXPECT_EQ(RemoveFile(Path("file")), FileError::None);
  EXPECT_EQ(QueryPathKind(Path("file")), PathKind::Missing);
}

TEST_F(FileSystemTest, RenameReplacesTheTarget) {
  Write(Path("new"), "new");
  Write(Path("old"), "old contents");
  EXPECT_EQ(RenameFile(Path("new"), Path("old")), FileError::None);
  EXPECT_EQ(Read(Path("old")), "new");
  EXPECT_EQ(QueryPathKind(Path("new")), PathKind::Missing);
  // The first rename used up the source, so repeating it finds nothing to move.
  EXPECT_EQ(RenameFile(Path("new"), Path("old")), FileError::NotFound);
}

// That the bytes reach the disk cannot be seen from here; what can is that the syncing variant
// replaces as RenameFile does, and that nothing moves when the source cannot be synced.
TEST_F(FileSystemTest, DurableRenameReplacesTheTargetAndSyncingFailsCleanly) {
  Write(Path("Brindle.tmp"), "new library");
  Write(Path("Brindle.dll"), "old library");
  EXPECT_EQ(SyncFileToDisk(Path("Brindle.tmp")), FileError::None);
  EXPECT_EQ(RenameFileDurably(Path("Brindle.tmp"), Path("Brindle.dll")), FileError::None);
  EXPECT_EQ(Read(Path("Brindle.dll")), "new library");
  EXPECT_EQ(QueryPathKind(Path("Brindle.tmp")), PathKind::Missing);

  EXPECT_EQ(SyncFileToDisk(Path("Brindle.tmp")), FileError::NotFound);
  EXPECT_EQ(RenameFileDurably(Path("Brindle.tmp"), Path("Brindle.dll")), FileError::NotFound);
  EXPECT_EQ(Read(Path("Brindle.dll")), "new library");
  // The explicit length keeps the zero unit and the b; without it the string would end after the
  // a.
  EXPECT_EQ(SyncFileToDisk(std::u16string(u"a\0b", 3)), FileError::NotFound);

  // A source that cannot be opened for syncing stays where it is (root opens anything, so only
  // others see this case).
  Write(Path("unreadable"), "x");
  // Mode 0 denies reading to the owner as well, so the read-only open in SyncNative fails before
  // the rename is tried.
  ASSERT_EQ(chmod((root_ + "/unreadable").c_str(), 0), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(RenameFileDurably(Path("unreadable"), Path("Brindle.dll")), FileError::AccessDenied);
    EXPECT_EQ(Read(Path("Brindle.dll")), "new library");
  }

  // A target in a folder of its own: the rename is synced in that folder; a missing one fails.
  ASSERT_EQ(CreateFolder(Path("data")), FileError::None);
  EXPECT_EQ(RenameFileDurably(Path("Brindle.dll"), Path("data/Brindle.dll")), FileError::None);
  EXPECT_EQ(Read(Path("data/Brindle.dll")), "new library");
  // The source syncs, but rename finds no target folder, so the source must keep its name.
  EXPECT_EQ(RenameFileDurably(Path("data/Brindle.dll"), Path("missing/Brindle.dll")), FileError::NotFound);
  EXPECT_EQ(Read(Path("data/Brindle.dll")), "new library");
}

// Relative paths sync the working directory's entry.
TEST_F(FileSystemTest, DurableRenameOfRelativePaths) {
  const std::u16string before = CurrentWorkingDirectory();
  ASSERT_EQ(ChangeWorkingDirectory(FromUtf8(root_)), FileError::None);
  Write(u"a", "a");
  const FileError result = RenameFileDurably(u"a", u"b");
  // The working directory is restored before the checks and before TearDown deletes the folder it
  // would otherwise still point to.
  ASSERT_EQ(ChangeWorkingDirectory(before), FileError::None);
  EXPECT_EQ(result, FileError::None);
  EXPECT_EQ(Read(Path("b")), "a");
}

TEST_F(FileSystemTest, WorkingDirectoryRoundTrip) {
  const std::u16string before = CurrentWorkingDirectory();
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(ChangeWorkingDirectory(FromUtf8(root_)), FileError::None);
  char real[4096];
  // getcwd reports a path with links resolved, so root_ must be resolved too where /tmp is a link.
  ASSERT_NE(realpath(root_.c_str(), real), nullptr);
  EXPECT_EQ(CurrentWorkingDirectory(), FromUtf8(real));
  Write(u"relative.txt", "here");
  EXPECT_EQ(Read(Path("relative.txt")), "here");
  // Only a folder that exists is entered, and a failed change leaves the working directory alone.
  EXPECT_EQ(ChangeWorkingDirectory(Path("missing")), FileError::NotFound);
  EXPECT_EQ(ChangeWorkingDirectory(u"missing"), FileError::NotFound);
  EXPECT_EQ(ChangeWorkingDirectory(u"relative.txt"), FileError::NotADirectory);
  EXPECT_EQ(ChangeWorkingDirectory(u""), FileError::NotFound);
  // NativePath turns the lone surrogate away, so chdir is not called.
  EXPECT_EQ(ChangeWorkingDirectory(u"\xD800"), FileError::NotFound);
  EXPECT_EQ(CurrentWorkingDirectory(), FromUtf8(real));
  ASSERT_EQ(ChangeWorkingDirectory(before), FileError::None);
}

TEST_F(FileSystemTest, StreamModes) {
  FileStream stream;
  EXPECT_FALSE(stream.Open(Path("missing"), u"r"));
  // NativeMode refuses these three modes before fopen is called, so no file "x" is created.
  EXPECT_FALSE(stream.Open(Path("x"), u"q"));
  EXPECT_FALSE(stream.Open(Path("x"), u"wz"));
  EXPECT_FALSE(stream.Open(Path("x"), u""));
  ASSERT_EQ(CreateFolder(Path("folder")), FileError::None);
  EXPECT_FALSE(stream.Open(Path("folder"), u"r"));
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(stream.Tell(), -1);
  EXPECT_EQ(stream.Write("x", 1), 0u);

  ASSERT_TRUE(stream.Open(Path("log"), u"wt"));
  EXPECT_EQ(stream.Write("first\n", 6), 6u);
  EXPECT_EQ(stream.Tell(), 6);
  EXPECT_TRUE(stream.Flush());
  // Read opens the file separately, so it sees the line only because Flush emptied the stream's
  // buffer.
  EXPECT_EQ(Read(Path("log")), "first\n");
  ASSERT_TRUE(stream.Open(Path("log"), u"at"));
  // Opening for append keeps the contents, where w would have emptied the file.
  EXPECT_EQ(Read(Path("log")), "first\n");
  // Appending writes land at the end whatever the position.
  ASSERT_TRUE(stream.Seek(0));
  EXPECT_EQ(stream.Write("second\n", 7), 7u);
  // The 6 bytes already there plus 7 appended make 13; a write at position 0 would have ended at
  // 7.
  EXPECT_EQ(stream.Tell(), 13);
  stream.Close();
  EXPECT_EQ(Read(Path("log")), "first\nsecond\n");

  ASSERT_TRUE(stream.Open(Path("log"), u"r+b"));
  // Offset 6 is just past "first" and its newline.
  ASSERT_TRUE(stream.Seek(6));
  char buffer[6];
  EXPECT_EQ(stream.Read(buffer, 6), 6u);
  EXPECT_EQ(std::string(buffer, 6), "second");
  FileStream moved(std::move(stream));
  // Moving leaves the source closed but still usable as an object, so asking it is allowed.
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  // Open first closes the handle taken over by the move, then w cuts the file to zero length.
  ASSERT_TRUE(moved.Open(Path("log"), u"wb"));
  moved.Close();
  EXPECT_EQ(Read(Path("log")), "");
}

TEST_F(FileSystemTest, StreamWritesToAFullDeviceFailWithoutSticking) {
  FileStream stream;
  // Linux lets /dev/full be opened but fails writes to it with ENOSPC. The stream buffers the
  // byte, so the failure shows only at Flush.
  ASSERT_TRUE(stream.Open(u"/dev/full", u"w"));
  EXPECT_EQ(stream.Write("x", 1), 1u);  // buffered
  EXPECT_FALSE(stream.Flush());
  stream.Write("y", 1);
  EXPECT_FALSE(stream.Flush());
}

TEST_F(FileSystemTest, WritableFileKeepsContentsAndWritesAtOffsets) {
  Write(Path("data"), "0123456789");
  WritableFile file;
  std::uint64_t size = 0;
  EXPECT_FALSE(file.Size(size));
  ASSERT_TRUE(file.Open(Path("data")));
  ASSERT_TRUE(file.Size(size));
  EXPECT_EQ(size, 10u);
  // Offset 10 is the current end, so this write grows the file to 13 bytes. The one at offset 2
  // overwrites in place and leaves the size alone.
  WriteResult result = file.WriteAt(10, "abc", 3);
  EXPECT_EQ(result.status, WriteStatus::Done);
  EXPECT_EQ(result.bytes, 3u);
  result = file.WriteAt(2, "XY", 2);
  EXPECT_EQ(result.status, WriteStatus::Done);
  ASSERT_TRUE(file.Size(size));
  EXPECT_EQ(size, 13u);
  file.Close();
  EXPECT_EQ(Read(Path("data")), "01XY456789abc");

  ASSERT_TRUE(file.Open(Path("fresh")));
  ASSERT_TRUE(file.Size(size));
  EXPECT_EQ(size, 0u);
  // Writing nothing counts as done and leaves the new file empty.
  EXPECT_EQ(file.WriteAt(0, nullptr, 0).status, WriteStatus::Done);
  file.Close();
  EXPECT_EQ(QueryPathKind(Path("fresh")), PathKind::File);

  ASSERT_EQ(CreateFolder(Path("folder")), FileError::None);
  // A failed Open leaves no descriptor behind, so the WriteAt below reports OtherError.
  EXPECT_FALSE(file.Open(Path("folder")));
  EXPECT_FALSE(file.Open(Path("missing/child")));
  EXPECT_EQ(file.WriteAt(0, "x", 1).status, WriteStatus::OtherError);
}

TEST_F(FileSystemTest, WritableFileReportsAFullDisk) {
  WritableFile file;
  ASSERT_TRUE(file.Open(u"/dev/full"));
  // WriteAt has no buffer, so unlike with FileStream the device's ENOSPC comes back from this very
  // call.
  const WriteResult result = file.WriteAt(0, "abc", 3);
  EXPECT_EQ(result.status, WriteStatus::DiskFull);
  EXPECT_EQ(result.bytes, 0u);
}

TEST_F(FileSystemTest, TemporaryFolderFollowsTheEnvironment) {
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  const std::string restore = saved != nullptr ? saved : "";
  setenv("TMPDIR", root_.c_str(), 1);
  EXPECT_EQ(TemporaryFolder(), FromUtf8(root_));
  unsetenv("TMPDIR");
  EXPECT_EQ(TemporaryFolder(), u"/tmp");
  // If TMPDIR was not set before, the unsetenv above has already restored that state.
  if (saved != nullptr) setenv("TMPDIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace platform
