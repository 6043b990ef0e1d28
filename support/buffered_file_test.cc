/*
 * Checks BufferedFile against real files in a scratch folder, by the bytes it returns and by where
 * its block stands afterwards. The contents come from PatternBytes and are kept in memory, so
 * whatever was read can be compared with them. File sizes are chosen around multiples of the
 * default block of 65,536 bytes, which makes the expected block starts and run lengths exact
 * numbers.
 */
#include "support/buffered_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch_folder_for_test.h"

namespace {

// googletest builds a new fixture object for each test, so no test sees another's ScratchFolder.
class BufferedFileTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
};

TEST_F(BufferedFileTest, BlockSizeHasAFloorAndCountsOnlyBeforeTheOpen) {
  ASSERT_TRUE(scratch_.Ready());
  const struct {
    std::uint32_t asked;
    std::uint32_t used;
  } cases[] = {{0, 65536}, {1000, 65536}, {65535, 65536}, {65536, 65536}, {65537, 65537}, {2097152, 2097152}};
  for (const auto& c : cases) {
    BufferedFile file;
    file.SetBlockSize(c.asked);
    EXPECT_EQ(file.BlockSize(), c.used) << c.asked;
  }
  const std::u16string path = scratch_.WriteFile(u"data.bin", PatternBytes(300000));
  BufferedFile file;
  ASSERT_EQ(file.OpenForRead(path.c_str()), 1);
  // The block of 65,536 bytes exists by now, so this call must change nothing. The one-byte read
  // below then fills that whole block, as the file is longer than it.
  file.SetBlockSize(2097152);
  EXPECT_EQ(file.BlockSize(), 65536u);
  char byte;
  ASSERT_EQ(file.Read(&byte, 1), 1u);
  EXPECT_EQ(file.BlockLength(), 65536u);
}

TEST_F(BufferedFileTest, OpenRefusesWhatIsNotAnExistingFile) {
  ASSERT_TRUE(scratch_.Ready());
  BufferedFile file;
  EXPECT_EQ(file.OpenForRead(scratch_.File(u"missing").c_str()), 0);
  EXPECT_EQ(file.OpenForRead(scratch_.Folder(u"folder").c_str()), 0);
  EXPECT_EQ(file.OpenForRead(nullptr), 0);
  char byte = 'x';
  // A refused open leaves no block behind, so the read returns 0 and must not touch the
  // destination.
  EXPECT_EQ(file.Read(&byte, 1), 0u);
  EXPECT_EQ(byte, 'x');
}

TEST_F(BufferedFileTest, ReadingPastTheEndReturnsWhatThereIsThenNothing) {
  ASSERT_TRUE(scratch_.Ready());
  const std::string content = PatternBytes(100);
  BufferedFile file;
  ASSERT_EQ(file.OpenForRead(scratch_.WriteFile(u"small", content).c_str()), 1);
  char buffer[150] = {};
  // The first refill gets all 100 bytes; the second finds nothing at position 100 and ends the
  // read short.
  ASSERT_EQ(file.Read(buffer, 150), 100u);
  EXPECT_EQ(std::string(buffer, 100), content);
  EXPECT_EQ(file.Read(buffer, 150), 0u);
  EXPECT_EQ(file.Read(nullptr, 10), 0u);
}

TEST_F(BufferedFileTest, BytewiseReadingRefillsTheBlockWhereTheReaderIs) {
  ASSERT_TRUE(scratch_.Ready());
  const std::string content = PatternBytes(200000);
  BufferedFile file;
  ASSERT_EQ(file.OpenForRead(scratch_.WriteFile(u"bytes", content).c_str()), 1);
  std::vector<std::uint32_t> starts;
  std::string got;
  for (std::size_t i = 0; i < content.size(); ++i) {
    char byte;
    ASSERT_EQ(file.Read(&byte, 1), 1u) << i;
    got += byte;
    // Records a block start only when it changes, which leaves one entry for each refill that
    // moved the block.
    if (starts.empty() || starts.back() != file.BlockStart()) starts.push_back(file.BlockStart());
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(starts, (std::vector<std::uint32_t>{0, 65536, 131072, 196608}));
  // A read that uses up the block returns without refilling, so the last byte of the file causes
  // no fifth refill. The fourth block holds the remaining 3,392 bytes.
  EXPECT_EQ(file.RefillCount(), 4u);
  EXPECT_EQ(file.BlockLength(), 200000u - 196608u);
}

TEST_F(BufferedFileTest, ReadsOfMixedSizesCrossBlocksInFileOrder) {
  ASSERT_TRUE(scratch_.Ready());
  const std::string content = PatternBytes(300000);
  BufferedFile file;
  ASSERT_EQ(file.OpenForRead(scratch_.WriteFile(u"steps", content).c_str()), 1);
  std::string got;
  // The first five steps add up to exactly 300,000, so the sixth starts at the end of the file and
  // must add nothing.
  std::vector<char> buffer(100000);
  // 70,000 bytes cross the first block, so the refill starts at 65,536 while the read is under way.
  for (const std::uint32_t step : {70000u, 1u, 65535u, 100000u, 64464u, 5000u}) {
    const std::uint32_t n = file.Read(buffer.data(), step);
    got.append(buffer.data(), n);
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(file.Position(), 300000u);
}

TEST_F(BufferedFileTest, InPlaceRunsStopAtTheBlockEndAndCoverTheFile) {
  ASSERT_TRUE(scratch_.Ready());
  const std::string content = PatternBytes(150000);
  BufferedFile file;
  ASSERT_EQ(file.OpenForRead(scratch_.WriteFile(u"runs", content).c_str()), 1);
  std::string got;
  std::vector<std::uint32_t> runs;
  const std::uint8_t* data = nullptr;
  // Asking for 100,000 each time is more than a block holds, so each run is cut at the block's
  // end: 65,536, 65,536 and the last 18,928. The call after that returns 0 and sets data to null.
  for (std::uint32_t n; (n = file.ReadInPlace(&data, 100000)) != 0;) {
    got.append(reinterpret_cast<const char*>(data), n);
    runs.push_back(n);
  }
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(got, content);
  EXPECT_EQ(runs, (std::vector<std::uint32_t>{65536, 65536, 150000 - 131072}));
}

TEST_F(BufferedFileTest, AFileEmptiedWhileOpenEndsAtTheBlockItHasAlready) {
  ASSERT_TRUE(scratch_.Ready());
  const std::string content = PatternBytes(300000);
  const std::u16string path = scratch_.WriteFile(u"shrinking", content);
  BufferedFile file;
  ASSERT_EQ(file.OpenForRead(path.c_str()), 1);
  std::vector<char> buffer(300000);
  ASSERT_EQ(file.Read(buffer.data(), 70000), 70000u);
  {
    // Opening with "wb" empties the file while the reader still has it open. The inner scope ends
    // this stream's life before the reading goes on.
    platform::FileStream truncate;
    ASSERT_TRUE(truncate.Open(path, u"wb"));
  }
  // The block filled from 65,536 still holds the bytes up to 131,072; after that nothing is left.
  EXPECT_EQ(file.Read(buffer.data(), 200000), 131072u - 70000u);
  EXPECT_EQ(std::string(buffer.data(), 131072 - 70000), content.substr(70000, 131072 - 70000));
  // The position is now 131,072, outside the block, and the refill there finds an empty file.
  EXPECT_EQ(file.Read(buffer.data(), 10), 0u);
}

TEST_F(BufferedFileTest, CloseIsHarmlessTwiceAndWithoutOpen) {
  ASSERT_TRUE(scratch_.Ready());
  BufferedFile never;
  never.Close();
  never.Close();
  BufferedFile file;
  ASSERT_EQ(file.OpenForRead(scratch_.WriteFile(u"x", "abc").c_str()), 1);
  file.Close();
  file.Close();
  // Close released the block, so the read returns 0 although the file held three bytes.
  char byte;
  EXPECT_EQ(file.Read(&byte, 1), 0u);
}

}  // namespace
