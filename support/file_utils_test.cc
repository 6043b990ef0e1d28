/*
 * Checks the path and file helpers against real files in a scratch folder, and the pure text
 * helpers against inputs with known results. The disk tests share a fixture and first assert that
 * its scratch folder is ready; the tests of path surgery and text conversion are plain tests that
 * touch no disk. Each helper is also given a null argument, where the check is the stated result
 * or simply that the call returns. Buffers have the exact size a helper assumes, some with guard
 * units behind them to reveal a write past the end.
 */
#include "support/file_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "platform/file_system.h"
#include "support/scratch_folder_for_test.h"

namespace {

// GoogleTest constructs a new fixture for each test, so scratch_ lives for one test only.
class FileUtilsTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
};

TEST_F(FileUtilsTest, FileSizeOf) {
  ASSERT_TRUE(scratch_.Ready());
  // A missing file, an empty one, a folder and a null path all give 0, so callers cannot tell an
  // empty file from a failure by the size alone.
  EXPECT_EQ(FileSizeOf(scratch_.File(u"missing").c_str()), 0u);
  EXPECT_EQ(FileSizeOf(scratch_.WriteFile(u"empty", "").c_str()), 0u);
  EXPECT_EQ(FileSizeOf(scratch_.Folder(u"folder").c_str()), 0u);
  EXPECT_EQ(FileSizeOf(scratch_.WriteFile(u"some", PatternBytes(12345)).c_str()), 12345u);
  EXPECT_EQ(FileSizeOf(nullptr), 0u);
}

// The 64-bit size is narrowed by a cast, so 4 GiB + 11 becomes 11. By the same rule a file of
// exactly 4 GiB would report 0.
TEST_F(FileUtilsTest, FileSizeOfFourGibibytesAndMoreGivesTheLow32Bits) {
  ASSERT_TRUE(scratch_.Ready());
  const std::u16string path = scratch_.File(u"sparse");
  platform::WritableFile file;
  ASSERT_TRUE(file.Open(path));
  // One byte just past 4 GiB + 10 makes a sparse file of 4 GiB + 11 bytes.
  const auto result = file.WriteAt((std::uint64_t{1} << 32) + 10, "x", 1);
  // A volume that refuses the write says nothing about FileSizeOf, so the test is skipped and not
  // failed.
  if (result.status != platform::WriteStatus::Done) GTEST_SKIP() << "this volume holds no files of 4 GiB";
  file.Close();
  EXPECT_EQ(FileSizeOf(path.c_str()), 11u);
}

TEST_F(FileUtilsTest, ExistenceTestsTellFilesFromFolders) {
  ASSERT_TRUE(scratch_.Ready());
  const std::u16string file = scratch_.WriteFile(u"file", "x");
  const std::u16string folder = scratch_.Folder(u"folder");
  const std::u16string missing = scratch_.File(u"missing");
  // This path goes through a plain file as if it were a folder. Both existence tests must report
  // it as absent, just like a name that was never created.
  const std::u16string underFile = file + u"/inner";
  EXPECT_EQ(FileExists(file.c_str()), 1);
  EXPECT_EQ(DirectoryExists(file.c_str()), 0);
  EXPECT_EQ(FileExists(folder.c_str()), 0);
  EXPECT_EQ(DirectoryExists(folder.c_str()), 1);
  for (const std::u16string& nothing : {missing, underFile}) {
    EXPECT_EQ(FileExists(nothing.c_str()), 0);
    EXPECT_EQ(DirectoryExists(nothing.c_str()), 0);
  }
  EXPECT_EQ(FileExists(nullptr), 0);
  EXPECT_EQ(DirectoryExists(nullptr), 0);
}

TEST_F(FileUtilsTest, MakeDirectoryMakesOneFolderOnce) {
  ASSERT_TRUE(scratch_.Ready());
  const std::u16string folder = scratch_.File(u"Brindle");
  EXPECT_NE(MakeDirectory(folder.c_str()), 0);
  EXPECT_EQ(DirectoryExists(folder.c_str()), 1);
  // The second call fails because the folder is already there, so a caller that only wants the
  // folder to exist must also ask DirectoryExists.
  EXPECT_EQ(MakeDirectory(folder.c_str()), 0);
  // Only the last element is ever created; missing parents make the call fail.
  EXPECT_EQ(MakeDirectory((scratch_.Root() + u"/no/such/parent").c_str()), 0);
  EXPECT_EQ(MakeDirectory(nullptr), 0);
  platform::RemoveFolder(folder);
}

// The scan runs from the end down to index 1. In "/a/b.dat" it meets the separator at index 2 and
// leaves "/a"; in "/b.dat" the only separator is at index 0, which is not examined, so the text
// becomes empty. "//x" is cut at index 1 and keeps its first slash.
TEST(DirectoryOfPath, CutsAtTheLastSeparatorButNeverTheFirstUnit) {
  const struct {
    const char16_t* source;
    const char16_t* folder;
  } cases[] = {
      {u"/a/b.dat", u"/a"},    {u"/a/", u"/a"},   {u"b.dat", u""},   {u"/b.dat", u""},
      {u"a/b/c", u"a/b"},      {u"", u""},        {u"//x", u"/"},
      {u"data/Brindle.dll", u"data"},
  };
  for (const auto& c : cases) {
    char16_t destination[kMaxPathUnits];
    DirectoryOfPath(destination, c.source);
    EXPECT_EQ(std::u16string(destination), c.folder) << ToUtf8(c.source);
  }
  // A backslash separates only where the system's own separator is one.
  char16_t destination[kMaxPathUnits];
  DirectoryOfPath(destination, u"C:\\ProgramData\\Orrery\\Brindle.dll");
  EXPECT_EQ(std::u16string(destination),
            platform::kPathSeparator == u'\\' ? u"C:\\ProgramData\\Orrery" : u"");
}

TEST(DirectoryOfPath, CutsAnOverlongSourceAndWorksInPlace) {
  std::u16string source(300, u'a');
  source[100] = u'/';
  source[280] = u'/';
  char16_t destination[kMaxPathUnits + 8];
  // The eight units past kMaxPathUnits are guards: the first of them must still be '#' after the
  // overlong source has been copied.
  std::fill(std::begin(destination), std::end(destination), u'#');
  DirectoryOfPath(destination, source.c_str());
  // The copy keeps 259 units, so the separator at 280 is gone and the one at 100 is the last.
  EXPECT_EQ(std::u16string(destination), source.substr(0, 100));
  EXPECT_EQ(destination[kMaxPathUnits], u'#');

  // With the same pointer for both arguments the copy is skipped and the text is only measured and
  // cut, which is why in-place use works.
  char16_t inPlace[kMaxPathUnits] = u"dir/sub/file";
  DirectoryOfPath(inPlace, inPlace);
  EXPECT_EQ(std::u16string(inPlace), u"dir/sub");

  // A null source empties the destination instead of leaving the old text, so a stale folder
  // cannot be mistaken for a result. The null destination after it only has to return.
  char16_t untouched[kMaxPathUnits] = u"keep";
  DirectoryOfPath(untouched, nullptr);
  EXPECT_EQ(std::u16string(untouched), u"");
  DirectoryOfPath(nullptr, u"a/b");
}

// A dot counts only within the last element. In "data.v2/Brindle" the dot is at 4 but the name
// starts at 8, so the extension is appended. In "dir/.profile" dot and name both start at 4, so
// the whole name is taken as the extension and gives "dir/.tmp". An empty extension removes the
// dot as well.
TEST(ChangeExtension, ReplacesTheExtensionOfTheLastElement) {
  const struct {
    const char16_t* path;
    const char16_t* extension;
    const char16_t* result;
  } cases[] = {
      {u"Brindle.dll", u"tmp", u"Brindle.tmp"},
      {u"Brindle.dll", u".tmp", u"Brindle.tmp"},
      {u"data/Brindle", u"tmp", u"data/Brindle.tmp"},
      {u"data.v2/Brindle", u"tmp", u"data.v2/Brindle.tmp"},
      {u"a\\b.c\\d", u"tmp", u"a\\b.c\\d.tmp"},
      {u"x.tar.gz", u"zip", u"x.tar.zip"},
      {u"dir/.profile", u"tmp", u"dir/.tmp"},
      {u"Brindle.dll", u"", u"Brindle"},
      {u"", u"tmp", u".tmp"},
      {u"name.", u"tmp", u"name.tmp"},
  };
  for (const auto& c : cases) {
    char16_t path[kMaxPathUnits];
    // ChangeExtension edits in place and assumes kMaxPathUnits units, so each literal is first
    // copied into a writable buffer of that size.
    CopyTruncated(path, kMaxPathUnits, c.path);
    ChangeExtension(path, c.extension);
    EXPECT_EQ(std::u16string(path), c.result) << ToUtf8(c.path) << " + " << ToUtf8(c.extension);
  }
}

TEST(ChangeExtension, MissingArgumentsAndResultsTooLongLeaveThePath) {
  char16_t path[kMaxPathUnits] = u"Brindle.dll";
  ChangeExtension(path, nullptr);
  EXPECT_EQ(std::u16string(path), u"Brindle.dll");
  ChangeExtension(nullptr, u"tmp");

  // 255 units of name and "tmp" make 259 units with the dot: that fits, one more does not.
  const std::u16string stem(255, u'n');
  char16_t fits[kMaxPathUnits];
  CopyTruncated(fits, kMaxPathUnits, stem + u".x");
  ChangeExtension(fits, u"tmp");
  EXPECT_EQ(std::u16string(fits), stem + u".tmp");
  // Here 255 + 1 + 4 makes 260 units, which leaves no room for the terminator. The change is
  // refused as a whole rather than cut, since a shortened extension would name a different file.
  // The extra unit at the end is a guard.
  char16_t tooLong[kMaxPathUnits + 1];
  tooLong[kMaxPathUnits] = u'#';
  CopyTruncated(tooLong, kMaxPathUnits, stem + u".x");
  ChangeExtension(tooLong, u"tmpx");
  EXPECT_EQ(std::u16string(tooLong), stem + u".x");
  EXPECT_EQ(tooLong[kMaxPathUnits], u'#');
  const std::u16string longExtension(1000, u'e');
  ChangeExtension(tooLong, longExtension.c_str());
  EXPECT_EQ(std::u16string(tooLong), stem + u".x");
}

TEST(AnsiToWide, ConvertsUtf8AndCutsAtTheBuffer) {
  EXPECT_EQ(std::u16string(AnsiToWide("Exe Built: Jan  1 2024 - 10:00:00\n")), u"Exe Built: Jan  1 2024 - 10:00:00\n");
  // The bytes C3 A9 form one unit, U+00E9, and E2 82 AC form U+20AC, so the result has fewer units
  // than the input has bytes.
  EXPECT_EQ(std::u16string(AnsiToWide("caf\xC3\xA9 \xE2\x82\xAC")), u"caf\u00E9 \u20AC");
  EXPECT_EQ(std::u16string(AnsiToWide(nullptr)), u"");
  const std::string longText(5000, 'z');
  const char16_t* wide = AnsiToWide(longText.c_str());
  EXPECT_EQ(std::u16string(wide), std::u16string(kAnsiToWideUnits - 1, u'z'));
  // Both calls return the same pointer, so the earlier result now reads "b". Callers that need a
  // text beyond the next call must copy it.
  EXPECT_EQ(AnsiToWide("b"), wide) << "one shared buffer";
  EXPECT_EQ(std::u16string(wide), u"b");
}

TEST_F(FileUtilsTest, DeleteAndRenameReplacingTheTarget) {
  ASSERT_TRUE(scratch_.Ready());
  const std::u16string temporary = scratch_.WriteFile(u"Brindle.tmp", "new");
  const std::u16string library = scratch_.WriteFile(u"Brindle.dll", "old library");
  EXPECT_EQ(RenameFileAt(temporary.c_str(), library.c_str()), 1);
  EXPECT_EQ(FileExists(temporary.c_str()), 0);
  EXPECT_EQ(ScratchFolder::ReadAll(library), "new");
  // The first rename consumed the temporary file, so this one fails for want of a source, and the
  // failure must leave the target's contents alone.
  EXPECT_EQ(RenameFileAt(temporary.c_str(), library.c_str()), 0);
  EXPECT_EQ(ScratchFolder::ReadAll(library), "new");
  EXPECT_EQ(DeleteFileAt(library.c_str()), 1);
  EXPECT_EQ(FileExists(library.c_str()), 0);
  EXPECT_EQ(DeleteFileAt(library.c_str()), 0);
  // A folder is refused even when empty; DeleteFileAt removes files only.
  EXPECT_EQ(DeleteFileAt(scratch_.Folder(u"folder").c_str()), 0);
  EXPECT_EQ(DeleteFileAt(nullptr), 0);
  EXPECT_EQ(RenameFileAt(nullptr, library.c_str()), 0);
}

}  // namespace
