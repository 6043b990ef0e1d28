/*
 * Checks path classification, folder and file operations, renames, streams and positioned writes
 * against the real disk. The fixture gives each of its tests a scratch folder: names become full
 * paths under it, contents are set up and read back through the scratch helper, and Forget removes
 * the leftovers a test names. The tests of absolute paths and of the temporary folder need no
 * scratch folder and run outside the fixture. The working directory and TMP belong to the whole
 * process, so the tests that change them put the old value back.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/process.h"
#include "platform/text_encoding.h"
#include "support/scratch_folder_for_test.h"

namespace platform {
namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs without its
  // folder.
  void SetUp() override { ASSERT_TRUE(scratch_.Ready()); }
  std::u16string Path(std::u16string_view name) const { return scratch_.Path(name); }
  static std::string Read(std::u16string_view path) { return ScratchFolder::ReadAll(path); }
  static void Write(std::u16string_view path, std::string_view bytes) {
    // The fatal assertion leaves only this helper; the calling test goes on after a failed write.
    ASSERT_TRUE(ScratchFolder::WriteAll(path, bytes));
  }
  // Removes what a test made, deepest first, so that the scratch folder goes at the end.
  void Forget(std::initializer_list<std::u16string_view> names) {
    // Both removals are tried on each name, because RemoveFile refuses a folder and RemoveFolder
    // refuses a file. The results are ignored, so a name that is already gone does no harm.
    for (const std::u16string_view name : names) {
      RemoveFile(Path(name));
      RemoveFolder(Path(name));
    }
  }

  ScratchFolder scratch_;
};

TEST(FileSystemPaths, AbsolutePathsNeedADriveOrAServer) {
  // The refused forms still lean on process state: "C:relative" on the current folder of drive C,
  // a single leading separator on the current drive. "C:" has two units, and the drive form needs
  // at least three.
  const struct {
    std::u16string_view path;
    bool absolute;
  } cases[] = {
      {u"C:\\ProgramData", true}, {u"c:/x", true}, {u"\\\\server\\share\\x", true}, {u"//server/share", true},
      {u"C:relative", false},     {u"\\rooted", false}, {u"/rooted", false},          {u"relative\\x", false},
      {u"", false},               {u"C:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << ToUtf8(c.path);
}

TEST_F(FileSystemTest, KindsSizesAndFreeSpace) {
  Write(Path(u"file"), "12345");
  ASSERT_EQ(CreateFolder(Path(u"folder")), FileError::None);
  EXPECT_EQ(QueryPathKind(Path(u"file")), PathKind::File);
  EXPECT_EQ(QueryPathKind(Path(u"folder")), PathKind::Directory);
  EXPECT_EQ(QueryPathKind(Path(u"missing")), PathKind::Missing);
  // The part before the zero unit names an existing file, so a path cut there would answer File.
  // The whole path has to be refused.
  EXPECT_EQ(QueryPathKind(Path(u"file") + std::u16string(1, u'\0') + u"x"), PathKind::Missing);
  std::uint64_t size = 99;
  EXPECT_TRUE(QueryFileSize(Path(u"file"), size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(QueryFileSize(Path(u"folder"), size));
  EXPECT_FALSE(QueryFileSize(Path(u"missing"), size));

  // Through a folder and through a file on it, the same volume answers.
  std::uint64_t viaFolder = 0;
  std::uint64_t viaFile = 0;
  ASSERT_TRUE(QueryFreeBytes(scratch_.Root(), viaFolder));
  ASSERT_TRUE(QueryFreeBytes(Path(u"file"), viaFile));
  ULARGE_INTEGER available{};
  const std::u16string root = scratch_.Root() + u"\\";
  ASSERT_TRUE(GetDiskFreeSpaceExW(reinterpret_cast<const wchar_t*>(root.c_str()), &available, nullptr, nullptr));
  // Other processes may use the disk between the two queries, so the numbers may differ by up to
  // 64 MiB.
  EXPECT_NEAR(static_cast<double>(viaFolder), static_cast<double>(available.QuadPart), 64.0 * 1024 * 1024);
  EXPECT_NEAR(static_cast<double>(viaFile), static_cast<double>(viaFolder), 64.0 * 1024 * 1024);
  // The query does not climb to the nearest existing parent: a path that names nothing fails.
  EXPECT_FALSE(QueryFreeBytes(Path(u"missing\\folder"), viaFile));
  Forget({u"folder"});
}

TEST_F(FileSystemTest, NonAsciiNamesAreTheSameUnitsOnDisk) {
  Write(Path(u"caf\u00E9 \u6587.txt"), "x");
  const std::u16string name = Path(u"caf\u00E9 \u6587.txt");
  // Asking Windows directly with the same UTF-16 units would expose a name conversion that the
  // writer and QueryPathKind had in common.
  EXPECT_NE(GetFileAttributesW(reinterpret_cast<const wchar_t*>(name.c_str())), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(QueryPathKind(name), PathKind::File);
  Forget({u"caf\u00E9 \u6587.txt"});
}

TEST_F(FileSystemTest, FolderAndFileErrorsAreNamed) {
  Write(Path(u"file"), "x");
  EXPECT_EQ(CreateFolder(Path(u"folder")), FileError::None);
  EXPECT_EQ(CreateFolder(Path(u"folder")), FileError::AlreadyExists);
  // Only the last component is created; a missing parent is an error.
  EXPECT_EQ(CreateFolder(Path(u"missing\\child")), FileError::NotFound);
  EXPECT_EQ(RemoveFile(Path(u"missing")), FileError::NotFound);
  EXPECT_EQ(RemoveFile(Path(u"folder")), FileError::IsADirectory);
  EXPECT_EQ(RemoveFolder(Path(u"file")), FileError::NotADirectory);
  Write(Path(u"folder\\inner"), "x");
  EXPECT_EQ(RemoveFolder(Path(u"folder")), FileError::NotEmpty);
  EXPECT_EQ(RemoveFile(Path(u"folder\\inner")), FileError::None);
  EXPECT_EQ(RemoveFolder(Path(u"folder")), FileError::None);
  EXPECT_EQ(RemoveFile(Path(u"file")), FileError::None);
  EXPECT_EQ(QueryPathKind(Path(u"file")), PathKind::Missing);
  // The explicit length keeps the zero unit and the "b" in the string; built from the bare literal
  // it would be just "a".
  EXPECT_EQ(RemoveFile(std::u16string(u"a\0b", 3)), FileError::NotFound);
}

// Paths that do not fit MAX_PATH with their terminator name no file, as on Windows itself.
TEST_F(FileSystemTest, PathsOfMaxPathUnitsAreRefused) {
  // MAX_PATH is 260 with the terminator, which leaves 259 units. With a root of 40 units, the
  // separator and 218 filler units give 40 + 1 + 218 = 259.
  const std::u16string longest = scratch_.Root() + u"\\" + std::u16string(259 - scratch_.Root().size() - 1, u'n');
  const std::u16string tooLong = longest + u"n";
  ASSERT_EQ(longest.size(), 259u);
  FileStream stream;
  EXPECT_FALSE(stream.Open(tooLong, u"w"));
  EXPECT_EQ(CreateFolder(tooLong), FileError::NotFound);
  EXPECT_EQ(QueryPathKind(tooLong), PathKind::Missing);
  ASSERT_TRUE(stream.Open(longest, u"w"));
  stream.Close();
  EXPECT_EQ(QueryPathKind(longest), PathKind::File);
  EXPECT_EQ(RemoveFile(longest), FileError::None);
}

TEST_F(FileSystemTest, RenamesReplaceTheTargetDurablyOrMoveNothing) {
  Write(Path(u"new"), "new");
  Write(Path(u"old"), "old contents");
  EXPECT_EQ(RenameFile(Path(u"new"), Path(u"old")), FileError::None);
  EXPECT_EQ(Read(Path(u"old")), "new");
  // The first rename used up the source, so repeating it finds nothing to move.
  EXPECT_EQ(RenameFile(Path(u"new"), Path(u"old")), FileError::NotFound);

  Write(Path(u"Brindle.tmp"), "new library");
  Write(Path(u"Brindle.dll"), "old library");
  EXPECT_EQ(SyncFileToDisk(Path(u"Brindle.tmp")), FileError::None);
  EXPECT_EQ(RenameFileDurably(Path(u"Brindle.tmp"), Path(u"Brindle.dll")), FileError::None);
  EXPECT_EQ(Read(Path(u"Brindle.dll")), "new library");
  EXPECT_EQ(QueryPathKind(Path(u"Brindle.tmp")), PathKind::Missing);
  EXPECT_EQ(SyncFileToDisk(Path(u"Brindle.tmp")), FileError::NotFound);
  EXPECT_EQ(RenameFileDurably(Path(u"Brindle.tmp"), Path(u"Brindle.dll")), FileError::NotFound);

  // A source that another holds without sharing cannot be opened for flushing: nothing moves.
  Write(Path(u"locked"), "x");
  const std::u16string locked = Path(u"locked");
  // Share mode 0 makes the open for writing in SyncFileToDisk fail with a sharing violation, which
  // is reported as AccessDenied. RenameFileDurably then returns before it reaches the move.
  const HANDLE holder = CreateFileW(reinterpret_cast<const wchar_t*>(locked.c_str()), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(RenameFileDurably(locked, Path(u"Brindle.dll")), FileError::AccessDenied);
  CloseHandle(holder);
  EXPECT_EQ(Read(Path(u"Brindle.dll")), "new library");

  ASSERT_EQ(CreateFolder(Path(u"data")), FileError::None);
  EXPECT_EQ(RenameFileDurably(Path(u"Brindle.dll"), Path(u"data\\Brindle.dll")), FileError::None);
  EXPECT_EQ(Read(Path(u"data\\Brindle.dll")), "new library");
  // Here the flush succeeds and the move itself fails, so the file stays in "data" and has to be
  // forgotten before that folder.
  EXPECT_EQ(RenameFileDurably(Path(u"data\\Brindle.dll"), Path(u"missing\\Brindle.dll")), FileError::NotFound);
  Forget({u"old", u"locked", u"data\\Brindle.dll", u"data"});
}

TEST_F(FileSystemTest, WorkingDirectoryRoundTrip) {
  const std::u16string before = CurrentWorkingDirectory();
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(ChangeWorkingDirectory(scratch_.Root()), FileError::None);
  // Kept as the system spells it, so the later comparison does not depend on how the root is
  // written.
  const std::u16string inside = CurrentWorkingDirectory();
  Write(u"relative.txt", "here");
  EXPECT_EQ(Read(Path(u"relative.txt")), "here");
  EXPECT_EQ(RenameFileDurably(u"relative.txt", u"moved.txt"), FileError::None);
  EXPECT_EQ(ChangeWorkingDirectory(Path(u"missing")), FileError::NotFound);
  EXPECT_EQ(ChangeWorkingDirectory(u"moved.txt"), FileError::NotADirectory);
  EXPECT_EQ(ChangeWorkingDirectory(std::u16string(u"a\0b", 3)), FileError::NotFound);
  EXPECT_EQ(CurrentWorkingDirectory(), inside);
  // Windows does not remove a folder that is a process's current directory, so the test must leave
  // the scratch folder before cleanup.
  ASSERT_EQ(ChangeWorkingDirectory(before), FileError::None);
  EXPECT_EQ(Read(Path(u"moved.txt")), "here");
  Forget({u"moved.txt"});
}

TEST_F(FileSystemTest, StreamsAreBinaryAndSharedWithRenames) {
  FileStream stream;
  EXPECT_FALSE(stream.Open(Path(u"missing"), u"r"));
  // A mode starts with r, w or a, followed only by b, t and at most one plus. It is parsed before
  // the file is opened, so a refused mode creates no "x".
  EXPECT_FALSE(stream.Open(Path(u"x"), u"q"));
  EXPECT_FALSE(stream.Open(Path(u"x"), u"wz"));
  ASSERT_EQ(CreateFolder(Path(u"folder")), FileError::None);
  EXPECT_FALSE(stream.Open(Path(u"folder"), u"r"));

  // "t" changes nothing: a newline stays one byte.
  ASSERT_TRUE(stream.Open(Path(u"log"), u"wt"));
  EXPECT_EQ(stream.Write("first\n", 6), 6u);
  EXPECT_EQ(stream.Tell(), 6);
  EXPECT_TRUE(stream.Flush());
  EXPECT_EQ(Read(Path(u"log")), "first\n");
  ASSERT_TRUE(stream.Open(Path(u"log"), u"at"));
  // Write moves an appending stream to the end first, so this seek must not let "second" overwrite
  // "first".
  ASSERT_TRUE(stream.Seek(0));
  EXPECT_EQ(stream.Write("second\r\n", 8), 8u);
  EXPECT_TRUE(stream.Flush());
  // An open log may be renamed and replaced under the writer, as on Linux.
  EXPECT_EQ(RenameFile(Path(u"log"), Path(u"log.old")), FileError::None);
  stream.Close();
  EXPECT_EQ(Read(Path(u"log.old")), "first\nsecond\r\n");

  // The position of an appending stream is the end of the file, before and after writes.
  ASSERT_TRUE(stream.Open(Path(u"log.old"), u"ab"));
  // The file holds 6 + 8 = 14 bytes at the open, and the 6 written next bring the position to 20.
  EXPECT_EQ(stream.Tell(), 14);
  EXPECT_EQ(stream.Write("third\n", 6), 6u);
  EXPECT_EQ(stream.Tell(), 20);
  stream.Close();

  ASSERT_TRUE(stream.Open(Path(u"log.old"), u"r+b"));
  // Offset 6 is just past "first\n", where "second" begins.
  ASSERT_TRUE(stream.Seek(6));
  char buffer[6];
  EXPECT_EQ(stream.Read(buffer, 6), 6u);
  EXPECT_EQ(std::string(buffer, 6), "second");
  // Open closes the previous stream before it truncates the file, so no Close is needed in
  // between.
  ASSERT_TRUE(stream.Open(Path(u"log.old"), u"wb"));
  stream.Close();
  EXPECT_EQ(Read(Path(u"log.old")), "");
  Forget({u"log.old", u"folder"});
}

TEST_F(FileSystemTest, WritableFileKeepsContentsAndWritesAtOffsets) {
  Write(Path(u"data"), "0123456789");
  WritableFile file;
  std::uint64_t size = 0;
  EXPECT_FALSE(file.Size(size));
  ASSERT_TRUE(file.Open(Path(u"data")));
  ASSERT_TRUE(file.Size(size));
  EXPECT_EQ(size, 10u);
  // The file holds ten bytes, so offset 10 extends it to 13 without a gap.
  EXPECT_EQ(file.WriteAt(10, "abc", 3).status, WriteStatus::Done);
  const WriteResult result = file.WriteAt(2, "XY", 2);
  EXPECT_EQ(result.status, WriteStatus::Done);
  EXPECT_EQ(result.bytes, 2u);
  // Beyond the end: the gap reads as zeros.
  EXPECT_EQ(file.WriteAt(15, "!", 1).status, WriteStatus::Done);
  // Bytes 13 and 14 are the gap and byte 15 is the "!", which makes 16.
  ASSERT_TRUE(file.Size(size));
  EXPECT_EQ(size, 16u);
  file.Close();
  EXPECT_EQ(Read(Path(u"data")), std::string("01XY456789abc\0\0!", 16));

  ASSERT_EQ(CreateFolder(Path(u"folder")), FileError::None);
  EXPECT_FALSE(file.Open(Path(u"folder")));
  EXPECT_FALSE(file.Open(Path(u"missing\\child")));
  // Neither failed open left a descriptor behind, so the write is refused before it reaches the
  // system.
  EXPECT_EQ(file.WriteAt(0, "x", 1).status, WriteStatus::OtherError);
  Forget({u"data", u"folder"});
}

TEST(FileSystemTemporary, FollowsTmpWithoutTrailingSeparator) {
  const std::optional<std::string> saved = EnvironmentValue("TMP");
  // GetTempPathW looks at TMP before the other variables, so this value decides the answer; its
  // trailing separator is what TemporaryFolder has to strip.
  ASSERT_EQ(SetEnvironmentValue("TMP", "C:\\windows\\temp\\"), 1);
  EXPECT_EQ(TemporaryFolder(), u"C:\\windows\\temp");
  SetEnvironmentValue("TMP", saved ? saved->c_str() : nullptr);
}

}  // namespace
}  // namespace platform
