/*
 * Checks the CRC-32 code from the table up to whole files. Published check values pin down the
 * table loop, and the folding kernels are then compared with that loop over many lengths,
 * alignments and starting registers. Two conventions meet here: the kernels carry the raw
 * register, which starts at 0xFFFFFFFF and is inverted once at the end, while Crc32Update takes
 * and returns finished checksums. The file tests compare FileCrc32 and FileCrc32OfSize with the
 * checksum of the same bytes in memory.
 */
#include "support/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/crc32_kernel.h"
#include "support/scratch_folder_for_test.h"

namespace {

std::uint32_t Crc(std::string_view bytes) {
  return Crc32OfBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Uses the table loop alone, so it gives an expected value that does not depend on the folding
// kernels.
std::uint32_t ReferenceCrc(const std::uint8_t* data, std::size_t length) {
  return ~Crc32UpdateBytewise(0xFFFFFFFFu, data, length);
}

TEST(Crc32Table, HoldsTheReflectedPolynomialTable) {
  BuildCrc32Table();
  const std::uint32_t* table = Crc32Table();
  EXPECT_EQ(table[0], 0x00000000u);
  EXPECT_EQ(table[1], 0x77073096u);
  // Entry 8 shifts three times to reach 1, the fourth step gives 0xEDB88320, and four plain shifts
  // leave 0x0EDB8832. Entry 128 reaches 1 only after seven shifts, so it ends as the polynomial
  // itself.
  EXPECT_EQ(table[8], 0x0EDB8832u);
  EXPECT_EQ(table[128], 0xEDB88320u);
  EXPECT_EQ(table[255], 0x2D02EF8Du);
  // A copy is needed because the pointer refers to the live table, which would otherwise be
  // compared with itself.
  const std::vector<std::uint32_t> before(table, table + 256);
  BuildCrc32Table();
  EXPECT_EQ(std::vector<std::uint32_t>(table, table + 256), before);
}

TEST(Crc32OfBuffer, KnownValues) {
  // The four zero bytes need an explicit length, since a plain literal would end at the first of
  // them. Their checksum is not 0 because the register starts with all bits set.
  const struct {
    std::string_view bytes;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string_view("\0\0\0\0", 4), 0x2144DF1Cu},
  };
  for (const auto& c : cases) EXPECT_EQ(Crc(c.bytes), c.crc) << '"' << c.bytes << '"';
  EXPECT_EQ(Crc32OfBuffer(nullptr, 10), 0u);
}

TEST(Crc32OfBuffer, LongBuffersMatchTheTableLoop) {
  // Lengths around and far beyond the 64-byte folding step, all the way through the tail.
  const std::string data = PatternBytes(3 << 20, 7);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  for (const std::size_t length : {std::size_t{4096}, std::size_t{65536 + 13}, std::size_t{1 << 20}, data.size()}) {
    // Starting 3 bytes in shifts the data's alignment and leaves a ragged tail: of 4,093 bytes,
    // 4,080 are folded in 16-byte pieces and 13 go through the table.
    EXPECT_EQ(Crc32OfBuffer(bytes + 3, static_cast<std::uint32_t>(length - 3)), ReferenceCrc(bytes + 3, length - 3))
        << length;
  }
  const std::string ones(100000, '\xFF');
  EXPECT_EQ(Crc(ones), ReferenceCrc(reinterpret_cast<const std::uint8_t*>(ones.data()), ones.size()));
}

using Kernel = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

void ExpectKernelMatchesTheTableLoop(Kernel kernel) {
  const std::string data = PatternBytes(4096 + 64, 3);
  const auto* base = reinterpret_cast<const std::uint8_t*>(data.data());
  for (std::size_t alignment = 0; alignment < 16; ++alignment) {
    // Runs through the changes of path: below 64 bytes the table does all the work, from 256 on
    // the wide kernel may take over, and each tail of 0 to 15 bytes occurs.
    for (std::size_t length = 0; length <= 1200; ++length) {
      const std::uint8_t* p = base + alignment;
      // ASSERT leaves the helper at the first mismatch, which keeps a broken kernel from printing
      // up to 19,216 failures.
      ASSERT_EQ(kernel(0xFFFFFFFFu, p, length), Crc32UpdateBytewise(0xFFFFFFFFu, p, length))
          << "length " << length << " alignment " << alignment;
    }
  }
  // A register that is not the initial one must be carried into the fold as well.
  for (const std::uint32_t crc : {0u, 0x12345678u, 0xFFFFFFFFu, 0x80000001u}) {
    EXPECT_EQ(kernel(crc, base, 4096), Crc32UpdateBytewise(crc, base, 4096)) << crc;
  }
}

TEST(Crc32Folding, NarrowKernelMatchesTheTableLoopOverManyLengthsAndAlignments) {
  // Running the kernel without the processor's support would be an illegal instruction, so the
  // test is skipped instead.
  if (!Crc32FoldingAvailable()) GTEST_SKIP() << "this processor has no carry-less multiplication";
  ExpectKernelMatchesTheTableLoop(&Crc32UpdateNarrowFolding);
}

TEST(Crc32Folding, WidestKernelMatchesTheTableLoopOverManyLengthsAndAlignments) {
  if (!Crc32FoldingAvailable()) GTEST_SKIP() << "this processor has no carry-less multiplication";
  if (!Crc32WideFoldingAvailable()) std::printf("note: no 256-bit kernel here; the 128-bit one is tested again\n");
  ExpectKernelMatchesTheTableLoop(&Crc32UpdateFolding);
}

TEST(Crc32UpdateFastest, PiecesChainToTheWholeBuffer) {
  const std::string data = PatternBytes(10000, 5);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::uint32_t whole = Crc(data);
  for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                  std::size_t{4097}, data.size()}) {
    // The raw register passes from one call to the next and is inverted only after the second. A
    // split at 0 or at the full size makes one of the pieces empty.
    const std::uint32_t first = Crc32UpdateFastest(0xFFFFFFFFu, bytes, split);
    EXPECT_EQ(~Crc32UpdateFastest(first, bytes + split, data.size() - split), whole) << split;
  }
}

TEST(Crc32Update, PiecesOfAnySizeGiveTheCrcOfTheWholeBuffer) {
  const std::string data = PatternBytes(200000, 9);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const auto size = static_cast<std::uint32_t>(data.size());
  const std::uint32_t whole = Crc(data);
  // Even pieces below, at and beyond the folding step and the server's 64 KiB read, and ragged ones.
  for (const std::uint32_t piece : {1u, 7u, 63u, 64u, 65u, 4096u, 65536u, 65537u, size}) {
    std::uint32_t crc = 0;
    // Crc32Update inverts on the way in and out, so the inversions between two pieces cancel and
    // the chain starts from 0. The minimum trims the last piece: with 65,536 it is 3,392 bytes.
    for (std::uint32_t at = 0; at < size; at += piece) crc = Crc32Update(crc, bytes + at, std::min(piece, size - at));
    EXPECT_EQ(crc, whole) << piece;
  }
  std::uint32_t crc = Crc32Update(0, bytes, 0);
  EXPECT_EQ(crc, 0u);
  crc = Crc32Update(crc, bytes, 3);
  // Null and empty pieces in mid-stream must hand the checksum on unchanged, whatever length comes
  // with the null pointer.
  crc = Crc32Update(crc, nullptr, 50);
  crc = Crc32Update(crc, bytes + 3, 0);
  crc = Crc32Update(crc, bytes + 3, size - 3);
  EXPECT_EQ(crc, whole);
  EXPECT_EQ(Crc32Update(Crc("1234"), "56789", 5), 0xCBF43926u);
}

class FileCrc32Test : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
};

TEST_F(FileCrc32Test, MissingEmptyAndFolderGiveZero) {
  ASSERT_TRUE(scratch_.Ready());
  EXPECT_EQ(FileCrc32(scratch_.File(u"missing.dll").c_str()), 0u);
  EXPECT_EQ(FileCrc32(scratch_.WriteFile(u"empty.dll", "").c_str()), 0u);
  EXPECT_EQ(FileCrc32(scratch_.Folder(u"folder.dll").c_str()), 0u);
  EXPECT_EQ(FileCrc32(nullptr), 0u);
}

TEST_F(FileCrc32Test, BothSidesOfTheWholeFileLimitGiveTheStandardCrc) {
  ASSERT_TRUE(scratch_.Ready());
  // Sizes below the limit are read into one buffer, the others run by run through the block. The
  // last, 5,242,897 bytes, takes two full blocks and a third of 1,048,593.
  const std::uint32_t sizes[] = {1,
                                 9,
                                 65535,
                                 65536,
                                 65537,
                                 kCrcWholeFileLimit - 1,
                                 kCrcWholeFileLimit,
                                 kCrcWholeFileLimit + 1,
                                 2 * kCrcWholeFileLimit,
                                 5 * kCrcWholeFileLimit / 2 + 17};
  for (const std::uint32_t size : sizes) {
    const std::string content = PatternBytes(size, size);
    const std::u16string path = scratch_.WriteFile(u"file" + FromUtf8(std::to_string(size)), content);
    EXPECT_EQ(FileCrc32(path.c_str()), Crc(content)) << size;
  }
  EXPECT_EQ(FileCrc32(scratch_.WriteFile(u"check.txt", "123456789").c_str()), 0xCBF43926u);
}

TEST_F(FileCrc32Test, BytesAShrunkFileNoLongerHoldsCountAsZero) {
  ASSERT_TRUE(scratch_.Ready());
  // Passing a claimed size larger than the file gives the effect of shrinking without having to
  // time it. With 2,097,157 bytes of 5,242,880, the missing 3,145,723 are added as 191 zero runs
  // of 16,384 and one of 16,379.
  const struct {
    std::uint32_t actual;
    std::uint32_t claimed;
  } cases[] = {
      {1000, 1500},                                                 // whole-file path
      {kCrcWholeFileLimit - 1, kCrcWholeFileLimit - 1},              // nothing missing
      {kCrcWholeFileLimit + 5, kCrcWholeFileLimit + 100},            // block path, last block short
      {kCrcWholeFileLimit + 5, 5 * kCrcWholeFileLimit / 2},          // more than a block missing
      {0, kCrcWholeFileLimit + 9},                                   // emptied entirely
  };
  for (const auto& c : cases) {
    const std::string content = PatternBytes(c.actual, c.claimed);
    // Both numbers go into the name because two cases have the same actual size.
    const std::u16string path = scratch_.WriteFile(u"shrunk" + FromUtf8(std::to_string(c.actual)) + u"-" +
                                                       FromUtf8(std::to_string(c.claimed)),
                                                   content);
    std::string expected = content;
    // Pads the expected bytes with zeros up to the claimed size.
    expected.resize(c.claimed, '\0');
    EXPECT_EQ(FileCrc32OfSize(path.c_str(), c.claimed), Crc(expected)) << c.actual << " of " << c.claimed;
  }
}

}  // namespace
