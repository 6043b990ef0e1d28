/*
 * Checks the process helpers against the real system: the test binary's own name, real environment
 * variables, folders made under a scratch folder, and children run through the shell and sleep.
 * Tests that change the environment do so through a guard that restores it at the end of its
 * scope, since variables are shared by the whole process. The ten-second waits are upper bounds
 * for a slow machine; the short ones are meant to run out.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/text_encoding.h"
#include "support/scratch_folder_for_test.h"

namespace {

using platform::ChildProcess;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    // Copied at once, because the pointer from getenv may no longer hold after the variable is
    // changed below.
    if (old != nullptr) old_ = old;
    hadOld_ = old != nullptr;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (hadOld_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  // Tells a variable that was unset from one that was set to an empty string, so that each is put
  // back as it was.
  bool hadOld_ = false;
};

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(ProcessTest, KnowsItsOwnCommandLineAndExecutableName) {
  const std::string line = platform::ToUtf8(platform::ProcessCommandLine());
  EXPECT_NE(line.find("orrery_platform_tests"), std::string::npos) << line;
  // The last argument ends in a NUL byte, which must be dropped rather than turned into a space.
  EXPECT_NE(line.back(), ' ');
  EXPECT_EQ(platform::ExecutableBaseName(), u"orrery_platform_tests");
}

TEST(ProcessTest, ReadsEnvironmentValues) {
  ScopedEnvironment set("ORRERY_PROCESS_TEST_VALUE", "some value");
  EXPECT_EQ(platform::EnvironmentValue("ORRERY_PROCESS_TEST_VALUE"), "some value");
  ScopedEnvironment unset("ORRERY_PROCESS_TEST_MISSING", nullptr);
  EXPECT_FALSE(platform::EnvironmentValue("ORRERY_PROCESS_TEST_MISSING").has_value());
  EXPECT_EQ(platform::SetEnvironmentValue("ORRERY_PROCESS_TEST_MISSING", "now set"), 1);
  EXPECT_EQ(platform::EnvironmentValue("ORRERY_PROCESS_TEST_MISSING"), "now set");
  // A null value removes the variable.
  EXPECT_EQ(platform::SetEnvironmentValue("ORRERY_PROCESS_TEST_MISSING", nullptr), 1);
  EXPECT_FALSE(platform::EnvironmentValue("ORRERY_PROCESS_TEST_MISSING").has_value());
  EXPECT_EQ(platform::SetEnvironmentValue("", "x"), 0);
  // setenv refuses a name that contains an equals sign, and this comes back as 0.
  EXPECT_EQ(platform::SetEnvironmentValue("A=B", "x"), 0);
}

TEST(ProcessTest, CommonFolderComesFromTheSettingAndIsMadeWhenMissing) {
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  const std::string folder = scratch.RootUtf8();
  char16_t out[260];
  {
    // The two trailing slashes must be gone from the answer.
    ScopedEnvironment env("ORRERY_COMMON_APPDATA", (folder + "/common//").c_str());
    ASSERT_EQ(platform::CommonAppDataFolder(out, 260), 1);
    EXPECT_EQ(platform::ToUtf8(out), folder + "/common");
    EXPECT_TRUE(IsDirectory(folder + "/common"));
    // An existing folder is answered as it is.
    ASSERT_EQ(platform::CommonAppDataFolder(out, 260), 1);
    EXPECT_EQ(platform::ToUtf8(out), folder + "/common");
  }
  {
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    ScopedEnvironment env("ORRERY_COMMON_APPDATA", "relative");
    const int result = platform::CommonAppDataFolder(out, 260);
    // Goes back before the result is asserted, because a failed assertion leaves the test at once
    // and later tests would run in the scratch folder.
    ASSERT_EQ(::chdir(before), 0);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(platform::ToUtf8(out), folder + "/relative");
  }
}

TEST(ProcessTest, CommonFolderFailsCleanlyForBadSettings) {
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  const std::string folder = scratch.RootUtf8();
  std::ofstream(folder + "/file") << "x";
  const struct {
    std::string setting;
    std::size_t capacity;
  } cases[] = {
      {folder + "/file", 260},           // a file, not a folder
      {folder + "/missing/deeper", 260},  // only the last component is made
      {folder + "/" + std::string(300, 'a'), 260},  // longer than the buffer
      {folder + "/fits-not", folder.size() + 9},  // one unit short of the terminator
      {folder + "/\xff\xfe", 260},  // a name that is no UTF-8
  };
  // Each round sets the variable anew, and the guard restores it at the end of the round.
  for (const auto& c : cases) {
    ScopedEnvironment env("ORRERY_COMMON_APPDATA", c.setting.c_str());
    // Starts with a visible character, so the check below proves that a failed call clears the
    // buffer.
    char16_t out[400] = {u'x', 0};
    EXPECT_EQ(platform::CommonAppDataFolder(out, c.capacity), 0) << c.setting;
    EXPECT_EQ(out[0], 0) << c.setting;
  }
  // The length is checked before the folder is made, so a refused path must leave none behind.
  EXPECT_FALSE(IsDirectory(folder + "/fits-not"));
  EXPECT_FALSE(IsDirectory(folder + "/missing"));
  ScopedEnvironment env("ORRERY_COMMON_APPDATA", (folder + "/exact").c_str());
  char16_t out[400];
  // "/exact" adds 6 units and the terminator 1, so this capacity is the smallest that works.
  EXPECT_EQ(platform::CommonAppDataFolder(out, folder.size() + 7), 1);
}

TEST(ProcessTest, CommonFolderWithoutTheSettingIsMachineWideOrPerUser) {
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  const std::string folder = scratch.RootUtf8();
  ScopedEnvironment env("ORRERY_COMMON_APPDATA", nullptr);
  // Neither "xdg" nor "data" exists yet, so the per-user branch has to make the parent as well.
  ScopedEnvironment xdg("XDG_DATA_HOME", (folder + "/xdg/data").c_str());
  char16_t out[260];
  ASSERT_EQ(platform::CommonAppDataFolder(out, 260), 1);
  // The answer depends on the rights of the user running the test, so the same check is made here
  // to choose the expected folder.
  const std::string expected = ::access("/var/lib", W_OK | X_OK) == 0 ? "/var/lib" : folder + "/xdg/data";
  EXPECT_EQ(platform::ToUtf8(out), expected);
  EXPECT_TRUE(IsDirectory(expected));
}

TEST(ChildProcessTest, RunsAProgramAndCollectsItsOutputAndStatus) {
  ChildProcess child;
  std::string error;
  // The shell prints "gone" only if REMOVED is not set at all, which tells removal from an empty
  // value. The script writes to both streams to show that they are kept apart.
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "echo out; echo err >&2; printf '%s|%s' \"$ADDED\" \"${REMOVED-gone}\"; exit 3"},
                          {{"ADDED", "yes"}, {"REMOVED", std::nullopt}}, "", &error))
      << error;
  EXPECT_EQ(child.Wait(10000), 3);
  EXPECT_EQ(child.StandardOutput(), "out\nyes|gone");
  EXPECT_EQ(child.StandardError(), "err\n");
}

TEST(ChildProcessTest, StartsInTheGivenFolderAndReportsProgramsThatCannotRun) {
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  const std::string folder = scratch.RootUtf8();
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "pwd"}, {}, folder, &error)) << error;
  EXPECT_EQ(child.Wait(10000), 0);
  EXPECT_EQ(child.StandardOutput(), folder + "\n");

  ChildProcess missing;
  EXPECT_FALSE(missing.Start(folder + "/no-such-program", {}, {}, "", &error));
  EXPECT_NE(error.find("no-such-program"), std::string::npos) << error;
  // A failed start leaves no child, so this answers -1 at once instead of using up the time.
  EXPECT_EQ(missing.Wait(100), -1);
}

TEST(ChildProcessTest, WaitsForErrorTextThenInterruptsTheChild) {
  ChildProcess child;
  std::string error;
  // exec replaces the shell with sleep under the same pid, so the interrupt sent later hits the
  // sleeping program itself.
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "echo first >&2; sleep 0.2; echo ready >&2; exec sleep 30"}, {}, "", &error))
      << error;
  ASSERT_TRUE(child.WaitForErrorText("ready", 10000));
  EXPECT_TRUE(child.CollectOutput(20));
  // The earlier "ready" lies before this mark, so the next wait must not find it and runs into its
  // timeout.
  const std::size_t mark = child.StandardError().size();
  EXPECT_FALSE(child.WaitForErrorText("ready", 50, mark));
  // Running out of time gives -1 and leaves the child alive for the interrupt below.
  EXPECT_EQ(child.Wait(50), -1);
  child.Interrupt();
  // SIGINT is number 2, so the status is 130.
  EXPECT_EQ(child.Wait(10000), 128 + 2);
  // The child has ended, so this returns without using its ten seconds.
  EXPECT_FALSE(child.WaitForErrorText("never written", 10000));
}

TEST(ChildProcessTest, KillEndsAChildAndDestructionReapsARunningOne) {
  ChildProcess child;
  ASSERT_TRUE(child.Start("/bin/sleep", {"30"}, {}, "", nullptr));
  child.Kill();
  EXPECT_EQ(child.Wait(10000), 128 + 9);
  // False because the child's end has already been seen.
  EXPECT_FALSE(child.CollectOutput(20));
  ChildProcess left;
  // Still asleep when the test ends: the destructor has to kill it, or its blocking wait would
  // last the full 30 seconds.
  ASSERT_TRUE(left.Start("/bin/sleep", {"30"}, {}, "", nullptr));
}

}  // namespace
