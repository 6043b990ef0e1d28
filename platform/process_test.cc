/*
 * Checks the platform layer's process functions and ChildProcess against the real system: folders
 * under /tmp, environment variables of this process and child programs such as /bin/sh. TempFolder
 * and ScopedEnvironment undo their changes at the end of their scope, in reverse order of
 * declaration, so a folder declared first outlives the setting that points into it. The working
 * directory belongs to the whole process, so a test that changes it must go back before its
 * TempFolder is removed.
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

namespace {

using platform::ChildProcess;

class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/orrery-process-XXXXXX";
    // mkdtemp replaces the X's in place, so name must be a writable array. When it fails, path_ is
    // empty.
    path_ = ::mkdtemp(name) != nullptr ? name : "";
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // The old value is copied because a later setenv or unsetenv may invalidate the pointer that
    // getenv returned. hadOld_ keeps "was not set" apart from "was set to an empty text".
    const char* old = ::getenv(name);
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
  bool hadOld_ = false;
};

bool IsDirectory(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a folder counts as a folder too.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(ProcessTest, KnowsItsOwnCommandLineAndExecutableName) {
  const std::string line = platform::ToUtf8(platform::ProcessCommandLine());
  EXPECT_NE(line.find("orrery_platform_tests"), std::string::npos) << line;
  EXPECT_NE(line.back(), ' ');
  EXPECT_EQ(platform::ExecutableBaseName(), u"orrery_platform_tests");
}

TEST(ProcessTest, SetsTheWorkingDirectoryOnlyToAFolderThatExists) {
  TempFolder folder;
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  EXPECT_EQ(platform::SetWorkingDirectory(platform::FromUtf8(folder.path()).c_str()), 1);
  char now[4096];
  ASSERT_NE(::getcwd(now, sizeof now), nullptr);
  // getcwd answers a path free of symbolic links, so this comparison needs a /tmp that is not
  // itself a link.
  EXPECT_EQ(std::string(now), folder.path());
  std::ofstream(folder.path() + "/file") << "x";
  // The relative names are looked up in the folder that has just become current. "file" exists
  // there, so its 0 comes from being a file, unlike "missing".
  EXPECT_EQ(platform::SetWorkingDirectory(u"file"), 0);
  EXPECT_EQ(platform::SetWorkingDirectory(u"missing"), 0);
  EXPECT_EQ(platform::SetWorkingDirectory(u""), 0);
  EXPECT_EQ(platform::SetWorkingDirectory(nullptr), 0);
  EXPECT_EQ(platform::SetWorkingDirectory(platform::FromUtf8(before).c_str()), 1);
}

TEST(ProcessTest, ReadsEnvironmentValues) {
  ScopedEnvironment set("ORRERY_PROCESS_TEST_VALUE", "some value");
  EXPECT_EQ(platform::EnvironmentValue("ORRERY_PROCESS_TEST_VALUE"), "some value");
  // Besides starting the test without the variable, this removes it again if an assertion below
  // leaves it set.
  ScopedEnvironment unset("ORRERY_PROCESS_TEST_MISSING", nullptr);
  EXPECT_FALSE(platform::EnvironmentValue("ORRERY_PROCESS_TEST_MISSING").has_value());
  EXPECT_EQ(platform::SetEnvironmentValue("ORRERY_PROCESS_TEST_MISSING", "now set"), 1);
  EXPECT_EQ(platform::EnvironmentValue("ORRERY_PROCESS_TEST_MISSING"), "now set");
  EXPECT_EQ(platform::SetEnvironmentValue("ORRERY_PROCESS_TEST_MISSING", nullptr), 1);
  EXPECT_FALSE(platform::EnvironmentValue("ORRERY_PROCESS_TEST_MISSING").has_value());
  // An environment entry has the form NAME=value, so neither an empty name nor one with an equals
  // sign can be stored.
  EXPECT_EQ(platform::SetEnvironmentValue("", "x"), 0);
  EXPECT_EQ(platform::SetEnvironmentValue("A=B", "x"), 0);
}

TEST(ProcessTest, CommonFolderComesFromTheSettingAndIsMadeWhenMissing) {
  TempFolder folder;
  char16_t out[260];
  {
    // The two slashes at the end must not come back in the answer.
    ScopedEnvironment env("ORRERY_COMMON_APPDATA", (folder.path() + "/common//").c_str());
    ASSERT_EQ(platform::CommonAppDataFolder(out, 260), 1);
    EXPECT_EQ(platform::ToUtf8(out), folder.path() + "/common");
    EXPECT_TRUE(IsDirectory(folder.path() + "/common"));
    // An existing folder is answered as it is.
    ASSERT_EQ(platform::CommonAppDataFolder(out, 260), 1);
    EXPECT_EQ(platform::ToUtf8(out), folder.path() + "/common");
  }
  {
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(folder.path().c_str()), 0);
    ScopedEnvironment env("ORRERY_COMMON_APPDATA", "relative");
    // The result is checked only after going back, so a failure of the call cannot leave later
    // tests in the temporary folder.
    const int result = platform::CommonAppDataFolder(out, 260);
    ASSERT_EQ(::chdir(before), 0);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(platform::ToUtf8(out), folder.path() + "/relative");
  }
}

TEST(ProcessTest, CommonFolderFailsCleanlyForBadSettings) {
  TempFolder folder;
  std::ofstream(folder.path() + "/file") << "x";
  const struct {
    std::string setting;
    std::size_t capacity;
  } cases[] = {
      {folder.path() + "/file", 260},           // a file, not a folder
      {folder.path() + "/missing/deeper", 260},  // only the last component is made
      {folder.path() + "/" + std::string(300, 'a'), 260},  // longer than the buffer
      {folder.path() + "/fits-not", folder.path().size() + 9},  // one unit short of the terminator
      {folder.path() + "/\xff\xfe", 260},  // a name that is no UTF-8
  };
  for (const auto& c : cases) {
    ScopedEnvironment env("ORRERY_COMMON_APPDATA", c.setting.c_str());
    // The x in front shows that a failing call itself empties the buffer. The array is larger than
    // every capacity in the table, so only the capacity passed in limits the call.
    char16_t out[400] = {u'x', 0};
    EXPECT_EQ(platform::CommonAppDataFolder(out, c.capacity), 0) << c.setting;
    EXPECT_EQ(out[0], 0) << c.setting;
  }
  // A refused setting must leave nothing behind, even where the folder could have been made and
  // only the buffer was too short.
  EXPECT_FALSE(IsDirectory(folder.path() + "/fits-not"));
  EXPECT_FALSE(IsDirectory(folder.path() + "/missing"));
  ScopedEnvironment env("ORRERY_COMMON_APPDATA", (folder.path() + "/exact").c_str());
  char16_t out[400];
  // "/exact" is 6 units and the terminator 1, so this is the smallest capacity that works.
  EXPECT_EQ(platform::CommonAppDataFolder(out, folder.path().size() + 7), 1);
}

TEST(ProcessTest, CommonFolderWithoutTheSettingIsMachineWideOrPerUser) {
  TempFolder folder;
  ScopedEnvironment env("ORRERY_COMMON_APPDATA", nullptr);
  // Both xdg and data are missing here, so the per-user path must be made with its parent, unlike
  // a path from the setting.
  ScopedEnvironment xdg("XDG_DATA_HOME", (folder.path() + "/xdg/data").c_str());
  char16_t out[260];
  ASSERT_EQ(platform::CommonAppDataFolder(out, 260), 1);
  // The answer depends on who runs the test: a user who may write to /var/lib, such as root, gets
  // that folder.
  const std::string expected = ::access("/var/lib", W_OK | X_OK) == 0 ? "/var/lib" : folder.path() + "/xdg/data";
  EXPECT_EQ(platform::ToUtf8(out), expected);
  EXPECT_TRUE(IsDirectory(expected));
}

TEST(ChildProcessTest, RunsAProgramAndCollectsItsOutputAndStatus) {
  ChildProcess child;
  std::string error;
  // The shell's ${REMOVED-gone} gives "gone" only for a variable that is not set; an empty one
  // would give nothing. This tells removing from emptying.
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "echo out; echo err >&2; printf '%s|%s' \"$ADDED\" \"${REMOVED-gone}\"; exit 3"},
                          {{"ADDED", "yes"}, {"REMOVED", std::nullopt}}, "", &error))
      << error;
  EXPECT_EQ(child.Wait(10000), 3);
  EXPECT_EQ(child.StandardOutput(), "out\nyes|gone");
  EXPECT_EQ(child.StandardError(), "err\n");
}

TEST(ChildProcessTest, StartsInTheGivenFolderAndReportsProgramsThatCannotRun) {
  TempFolder folder;
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "pwd"}, {}, folder.path(), &error)) << error;
  EXPECT_EQ(child.Wait(10000), 0);
  EXPECT_EQ(child.StandardOutput(), folder.path() + "\n");

  ChildProcess missing;
  EXPECT_FALSE(missing.Start(folder.path() + "/no-such-program", {}, {}, "", &error));
  EXPECT_NE(error.find("no-such-program"), std::string::npos) << error;
  // A child that never started has no status, so Wait answers -1.
  EXPECT_EQ(missing.Wait(100), -1);
}

TEST(ChildProcessTest, WaitsForErrorTextThenInterruptsTheChild) {
  ChildProcess child;
  std::string error;
  // exec puts sleep in the shell's place, so the interrupt reaches the sleeping process itself and
  // no grandchild remains.
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "echo first >&2; sleep 0.2; echo ready >&2; exec sleep 30"}, {}, "", &error))
      << error;
  ASSERT_TRUE(child.WaitForErrorText("ready", 10000));
  EXPECT_TRUE(child.CollectOutput(20));
  // Searching from this mark passes over the "ready" already read, so only new text could match.
  const std::size_t mark = child.StandardError().size();
  EXPECT_FALSE(child.WaitForErrorText("ready", 50, mark));
  EXPECT_EQ(child.Wait(50), -1);
  child.Interrupt();
  // SIGINT is signal 2, so the status is 130.
  EXPECT_EQ(child.Wait(10000), 128 + 2);
  EXPECT_FALSE(child.WaitForErrorText("never written", 10000));
}

TEST(ChildProcessTest, KillEndsAChildAndDestructionReapsARunningOne) {
  ChildProcess child;
  ASSERT_TRUE(child.Start("/bin/sleep", {"30"}, {}, "", nullptr));
  child.Kill();
  EXPECT_EQ(child.Wait(10000), 128 + 9);
  EXPECT_FALSE(child.CollectOutput(20));
  ChildProcess left;
  // Nothing ends this child, so left is destroyed while its sleep still runs.
  ASSERT_TRUE(left.Start("/bin/sleep", {"30"}, {}, "", nullptr));
}

}  // namespace
