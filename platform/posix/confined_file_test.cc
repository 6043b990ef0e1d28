/*
 * Runs OpenFileBeneath on a real folder tree built by shell commands, with a root folder and files
 * both inside and outside it. The fixture's Open helper also checks that a file object comes back
 * exactly when the result is kOpened. Refusals are tried with the kernel lookup and with the
 * component walk, which must agree except on links that stay inside the root.
 */
#include "platform/confined_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_folder_for_test.h"

namespace platform {
namespace {

class ConfinedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    base_ = scratch_.RootUtf8();
    root_ = base_ + "/root";
    Run("mkdir -p " + root_ + "/dir/sub && printf inside > " + root_ + "/dir/file.txt && printf secret > " + base_ +
        "/outside.txt && mkdir " + base_ + "/outdir && printf secret > " + base_ + "/outdir/x.txt");
  }
  // A failed ASSERT here ends only Run; the calling test carries on.
  static void Run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  ConfinedOpen Open(std::vector<std::u16string> components, std::string* content = nullptr) {
    std::unique_ptr<ReadOnlyFile> file;
    const ConfinedOpen result = OpenFileBeneath(std::u16string(root_.begin(), root_.end()), components, &file);
    if (result == ConfinedOpen::kOpened && content != nullptr) {
      // The stamp's size sets the buffer, so the read must return the whole file in one call.
      content->assign(file->Stamp().size, '\0');
      EXPECT_EQ(file->ReadAt(0, content->data(), content->size()), static_cast<std::int64_t>(content->size()));
    }
    EXPECT_EQ(result == ConfinedOpen::kOpened, file != nullptr);
    return result;
  }

  ScratchFolder scratch_;
  std::string base_;
  std::string root_;
};

TEST_F(ConfinedFileTest, OpensRegularFilesAndReadsAtOffsets) {
  std::unique_ptr<ReadOnlyFile> file;
  ASSERT_EQ(OpenFileBeneath(std::u16string(root_.begin(), root_.end()), std::vector<std::u16string>{u"dir", u"file.txt"},
                            &file),
            ConfinedOpen::kOpened);
  EXPECT_EQ(file->Stamp().size, 6u);
  char buffer[8] = {};
  // The file holds the 6 bytes "inside", so a read of 8 from offset 2 gives the 4 bytes "side".
  EXPECT_EQ(file->ReadAt(2, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "side");
  // Offset 6 is the exact end and 100 lies past it; both give 0, not an error.
  EXPECT_EQ(file->ReadAt(6, buffer, sizeof buffer), 0);
  EXPECT_EQ(file->ReadAt(100, buffer, sizeof buffer), 0);

  std::unique_ptr<ReadOnlyFile> again;
  ASSERT_EQ(OpenFileBeneath(std::u16string(root_.begin(), root_.end()), std::vector<std::u16string>{u"dir", u"file.txt"},
                            &again),
            ConfinedOpen::kOpened);
  EXPECT_TRUE(again->Stamp() == file->Stamp());
}

TEST_F(ConfinedFileTest, RefusesEverythingThatIsNotARegularFileInside) {
  // Sets up a relative link, an absolute link, a link to an outside folder, a pipe, and a link
  // that goes through /proc.
  Run("ln -s ../outside.txt " + root_ + "/up.txt && ln -s " + base_ + "/outside.txt " + root_ + "/abs.txt && ln -s ../outdir " +
      root_ + "/outlink && mkfifo " + root_ + "/fifo && ln -s /proc/self/root/etc " + root_ + "/proc");
  for (const bool walk : {false, true}) {
    UseComponentWalkForTest(walk);
    SCOPED_TRACE(walk ? "component walk" : "atomic lookup");
    EXPECT_EQ(Open({u"up.txt"}), ConfinedOpen::kOutside);
    EXPECT_EQ(Open({u"abs.txt"}), ConfinedOpen::kOutside);
    EXPECT_EQ(Open({u"outlink", u"x.txt"}), ConfinedOpen::kOutside);
    EXPECT_EQ(Open({u"proc", u"passwd"}), ConfinedOpen::kOutside);
    EXPECT_EQ(Open({u"..", u"outside.txt"}), ConfinedOpen::kOutside);
    EXPECT_EQ(Open({u"dir", u"..", u"..", u"outside.txt"}), ConfinedOpen::kOutside);
    // One component that contains slashes is refused before any lookup.
    EXPECT_EQ(Open({u"dir/../../outside.txt"}), ConfinedOpen::kOutside);
    EXPECT_EQ(Open({u"."}), ConfinedOpen::kOutside);
    EXPECT_EQ(Open({u""}), ConfinedOpen::kOutside);
    // A pipe would block a plain open until a writer comes; it must be refused at once.
    EXPECT_EQ(Open({u"fifo"}), ConfinedOpen::kNotRegular);
    EXPECT_EQ(Open({u"dir"}), ConfinedOpen::kNotRegular);
    EXPECT_EQ(Open({u"dir", u"missing"}), ConfinedOpen::kNotFound);
    // A regular file used as a folder counts as not found.
    EXPECT_EQ(Open({u"dir", u"file.txt", u"x"}), ConfinedOpen::kNotFound);
    EXPECT_EQ(Open({u"missing", u"x"}), ConfinedOpen::kNotFound);
  }
  // The switch is global to the process, so it is put back for the tests that follow.
  UseComponentWalkForTest(false);
}

TEST_F(ConfinedFileTest, LinksThatStayInsideAreFollowedOnlyWhenCheckedAtomically) {
  Run("ln -s dir/file.txt " + root_ + "/alias.txt && ln -s dir " + root_ + "/dirlink");
  std::string content;
  EXPECT_EQ(Open({u"alias.txt"}, &content), ConfinedOpen::kOpened);
  EXPECT_EQ(content, "inside");
  EXPECT_EQ(Open({u"dirlink", u"file.txt"}, &content), ConfinedOpen::kOpened);
  UseComponentWalkForTest(true);
  // The walk refuses every link, even one whose target is inside, because it does not resolve
  // targets.
  EXPECT_EQ(Open({u"alias.txt"}), ConfinedOpen::kOutside);
  EXPECT_EQ(Open({u"dirlink", u"file.txt"}), ConfinedOpen::kOutside);
  EXPECT_EQ(Open({u"dir", u"file.txt"}, &content), ConfinedOpen::kOpened);
  UseComponentWalkForTest(false);
}

TEST_F(ConfinedFileTest, UnreadableFilesAndMissingRootsAreReported) {
  // Root ignores permission bits, so the check makes sense only for other users.
  if (geteuid() != 0) {
    Run("chmod 000 " + root_ + "/dir/file.txt");
    EXPECT_EQ(Open({u"dir", u"file.txt"}), ConfinedOpen::kDenied);
  }
  std::unique_ptr<ReadOnlyFile> file;
  // A missing root is a failure of the set-up, unlike a missing file below it, which is kNotFound.
  EXPECT_EQ(OpenFileBeneath(u"/nonexistent-orrery-root", std::vector<std::u16string>{u"x"}, &file),
            ConfinedOpen::kFailed);
  EXPECT_EQ(OpenFileBeneath(std::u16string(root_.begin(), root_.end()), std::vector<std::u16string>{}, &file),
            ConfinedOpen::kFailed);
}

}  // namespace
}  // namespace platform
