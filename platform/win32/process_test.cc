/*
 * Tests the process functions, and ChildProcess against real children. The child is this same test
 * program: StartHelper runs it again with a filter for ChildHelper.Acts and names its part in
 * ORRERY_CHILD_ROLE, and the helper then writes known text, sleeps or exits with a known status.
 * Tests that change the environment hold a ScopedEnvironment, which undoes the change when its
 * scope ends.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/console_port.h"
#include "platform/debug_output.h"
#include "platform/file_system.h"
#include "platform/text_encoding.h"
#include "support/scratch_folder_for_test.h"

namespace {

using platform::ChildProcess;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name), old_(platform::EnvironmentValue(name)) {
    // The old value is already saved here, because the members are initialized before the body
    // runs.
    platform::SetEnvironmentValue(name, value);
  }
  // A variable that was not set before is removed again, not left empty.
  ~ScopedEnvironment() { platform::SetEnvironmentValue(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// This test program started again as a child, running only the helper below in the given role.
bool StartHelper(ChildProcess& child, const std::string& role, std::vector<ChildProcess::EnvironmentChange> environment,
                 const std::string& folder = "") {
  environment.emplace_back("ORRERY_CHILD_ROLE", role);
  std::string error;
  // The filter keeps the child from running the other tests, which would start children of their
  // own.
  const bool started = child.Start(platform::ToUtf8(platform::ExecutablePath()), {"--gtest_filter=ChildHelper.Acts"},
                                   environment, folder, &error);
  EXPECT_TRUE(started) << error;
  return started;
}

// Unbuffered and untranslated, whatever the C library's text mode would make of a newline.
// What the helper itself wrote to standard output, without GoogleTest's lines before it.
std::string HelperOutput(const ChildProcess& child) {
  const std::string& all = child.StandardOutput();
  // GoogleTest's own lines pass through text mode and end in \r\n, while the helper's text is
  // expected unchanged. Without the marker the whole output is returned, so a failed comparison
  // shows it.
  const std::string marker = "[ RUN      ] ChildHelper.Acts\r\n";
  const std::size_t at = all.find(marker);
  return at == std::string::npos ? all : all.substr(at + marker.size());
}

std::u16string WithBackslashes(std::u16string path) {
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  return path;
}

void Say(FILE* stream, const std::string& text) {
  // The stream only picks which platform function is called; nothing is written to the FILE here.
  if (stream == stdout) {
    platform::WriteStandardOutput(text);
  } else {
    platform::ConsoleWrite(text);
  }
}

// Does nothing in the test run itself; in a child started by the tests it plays its role and ends
// the process before GoogleTest reports anything.
TEST(ChildHelper, Acts) {
  const std::optional<std::string> role = platform::EnvironmentValue("ORRERY_CHILD_ROLE");
  if (!role) return;
  if (*role == "output") {
    Say(stdout, "out\n");
    Say(stderr, "err\n");
    Say(stdout, platform::EnvironmentValue("ADDED").value_or("missing") + "|" +
                    platform::EnvironmentValue("REMOVED").value_or("gone"));
    // _Exit skips the rest of GoogleTest's run, and 3 cannot be mistaken for the 0 or 1 that
    // GoogleTest ends with.
    std::_Exit(3);
  }
  if (*role == "folder") {
    Say(stdout, platform::ToUtf8(platform::CurrentWorkingDirectory()));
    std::_Exit(0);
  }
  // Any other role, such as "wait", comes here: the pause makes "ready" arrive well after "first",
  // and the long sleep keeps the child alive to be killed, yet lets it end by itself after 30
  // seconds.
  Say(stderr, "first\n");
  platform::SleepMilliseconds(200);
  Say(stderr, "ready\n");
  platform::SleepMilliseconds(30000);
  std::_Exit(0);
}

TEST(ProcessTest, KnowsItsOwnCommandLineAndExecutable) {
  const std::string line = platform::ToUtf8(platform::ProcessCommandLine());
  EXPECT_NE(line.find("orrery_platform_tests"), std::string::npos) << line;
  EXPECT_NE(line.back(), ' ');
  EXPECT_EQ(platform::ExecutableBaseName(), u"orrery_platform_tests");
  const std::u16string path = platform::ExecutablePath();
  EXPECT_TRUE(platform::IsAbsolutePath(path)) << platform::ToUtf8(path);
  EXPECT_TRUE(path.ends_with(u"orrery_platform_tests.exe")) << platform::ToUtf8(path);
}

TEST(ProcessTest, ReadsAndSetsEnvironmentValues) {
  // The last two bytes are one UTF-8 character outside ASCII, so the value tests the conversion
  // both ways.
  ScopedEnvironment set("ORRERY_PROCESS_TEST_VALUE", "some value \xC3\xA9");
  EXPECT_EQ(platform::EnvironmentValue("ORRERY_PROCESS_TEST_VALUE"), "some value \xC3\xA9");
  ScopedEnvironment unset("ORRERY_PROCESS_TEST_MISSING", nullptr);
  EXPECT_FALSE(platform::EnvironmentValue("ORRERY_PROCESS_TEST_MISSING").has_value());
  // An empty value is a value, not a removal.
  EXPECT_EQ(platform::SetEnvironmentValue("ORRERY_PROCESS_TEST_MISSING", ""), 1);
  EXPECT_EQ(platform::EnvironmentValue("ORRERY_PROCESS_TEST_MISSING"), "");
  // 3000 characters overflow the first buffer of 256 in EnvironmentValue, so its second try is
  // exercised.
  EXPECT_EQ(platform::SetEnvironmentValue("ORRERY_PROCESS_TEST_MISSING", std::string(3000, 'v').c_str()), 1);
  EXPECT_EQ(platform::EnvironmentValue("ORRERY_PROCESS_TEST_MISSING"), std::string(3000, 'v'));
  EXPECT_EQ(platform::SetEnvironmentValue("ORRERY_PROCESS_TEST_MISSING", nullptr), 1);
  EXPECT_FALSE(platform::EnvironmentValue("ORRERY_PROCESS_TEST_MISSING").has_value());
  EXPECT_EQ(platform::SetEnvironmentValue("", "x"), 0);
  EXPECT_EQ(platform::SetEnvironmentValue("A=B", "x"), 0);
}

TEST(ProcessTest, CommonFolderComesFromTheSettingAndIsMadeWhenMissing) {
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  const std::string folder = scratch.RootUtf8();
  char16_t out[260];
  {
    // Both trailing backslashes have to go, and the second call below has to accept the folder the
    // first one made.
    ScopedEnvironment env("ORRERY_COMMON_APPDATA", (folder + "\\common\\\\").c_str());
    ASSERT_EQ(platform::CommonAppDataFolder(out, 260), 1);
    EXPECT_EQ(platform::ToUtf8(out), folder + "\\common");
    EXPECT_EQ(platform::QueryPathKind(out), platform::PathKind::Directory);
    ASSERT_EQ(platform::CommonAppDataFolder(out, 260), 1);
    EXPECT_EQ(platform::ToUtf8(out), folder + "\\common");
    platform::RemoveFolder(out);
  }
  {
    const std::u16string before = platform::CurrentWorkingDirectory();
    ASSERT_EQ(platform::ChangeWorkingDirectory(scratch.Root()), platform::FileError::None);
    ScopedEnvironment env("ORRERY_COMMON_APPDATA", "relative");
    // The result is checked only after the working directory is back, since a failed ASSERT
    // returns at once and would leave later tests in the scratch folder.
    const int result = platform::CommonAppDataFolder(out, 260);
    const std::u16string inside = platform::CurrentWorkingDirectory();
    ASSERT_EQ(platform::ChangeWorkingDirectory(before), platform::FileError::None);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(std::u16string(out), inside + u"\\relative");
    platform::RemoveFolder(out);
  }
}

TEST(ProcessTest, CommonFolderFailsCleanlyForBadSettings) {
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  const std::string folder = scratch.RootUtf8();
  scratch.WriteFile(u"file", "x");
  const struct {
    std::string setting;
    std::size_t capacity;
  } cases[] = {
      {folder + "\\file", 260},                        // a file, not a folder
      {folder + "\\missing\\deeper", 260},             // only the last component is made
      {folder + "\\" + std::string(300, 'a'), 260},    // longer than the buffer
      {folder + "\\fits-not", folder.size() + 9},      // one unit short of the terminator
  };
  // In the last case an ASCII path is the folder plus 9 units, a backslash and 8 characters, and
  // the terminator would need a tenth.
  for (const auto& c : cases) {
    ScopedEnvironment env("ORRERY_COMMON_APPDATA", c.setting.c_str());
    // The x shows that the function itself clears the text on failure.
    char16_t out[400] = {u'x', 0};
    EXPECT_EQ(platform::CommonAppDataFolder(out, c.capacity), 0) << c.setting;
    EXPECT_EQ(out[0], 0) << c.setting;
  }
  // Refused settings leave nothing behind: the length is checked before creation, and a missing
  // parent is not made.
  EXPECT_EQ(platform::QueryPathKind(scratch.Path(u"fits-not")), platform::PathKind::Missing);
  EXPECT_EQ(platform::QueryPathKind(scratch.Path(u"missing")), platform::PathKind::Missing);
}

TEST(ProcessTest, CommonFolderWithoutTheSettingIsTheSystemsCommonAppData) {
  ScopedEnvironment env("ORRERY_COMMON_APPDATA", nullptr);
  wchar_t expected[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, expected), S_OK);
  char16_t out[260];
  ASSERT_EQ(platform::CommonAppDataFolder(out, 260), 1);
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(out)), std::wstring(expected));
  EXPECT_EQ(platform::QueryPathKind(out), platform::PathKind::Directory);
}

TEST(ChildProcessTest, RunsAProgramAndCollectsItsOutputStatusAndEnvironment) {
  // Set in the parent, so that "gone" from the child proves that the nullopt change removed it.
  ScopedEnvironment removed("REMOVED", "still here");
  ChildProcess child;
  ASSERT_TRUE(StartHelper(child, "output", {{"ADDED", "yes, with \"quotes\" \\"}, {"REMOVED", std::nullopt}}));
  EXPECT_EQ(child.Wait(30000), 3);
  EXPECT_EQ(HelperOutput(child), "out\nyes, with \"quotes\" \\|gone");
  EXPECT_EQ(child.StandardError(), "err\n");
}

TEST(ChildProcessTest, StartsInTheGivenFolderAndReportsProgramsThatCannotRun) {
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.Ready());
  ChildProcess child;
  ASSERT_TRUE(StartHelper(child, "folder", {}, scratch.RootUtf8()));
  EXPECT_EQ(child.Wait(30000), 0);
  EXPECT_EQ(platform::FromUtf8(HelperOutput(child)), WithBackslashes(scratch.Root()));

  ChildProcess missing;
  std::string error;
  EXPECT_FALSE(missing.Start(scratch.RootUtf8() + "\\no-such-program.exe", {}, {}, "", &error));
  EXPECT_NE(error.find("no-such-program"), std::string::npos) << error;
  // A failed Start leaves no process, so Wait returns the initial -1 without waiting.
  EXPECT_EQ(missing.Wait(100), -1);
}

TEST(ChildProcessTest, WaitsForErrorTextThenKillsTheChild) {
  ChildProcess child;
  ASSERT_TRUE(StartHelper(child, "wait", {}));
  ASSERT_TRUE(child.WaitForErrorText("ready", 30000)) << child.StandardError();
  EXPECT_TRUE(child.CollectOutput(20));
  // "ready" lies before this mark, so the next search sees nothing new and runs into its timeout.
  const std::size_t mark = child.StandardError().size();
  EXPECT_FALSE(child.WaitForErrorText("ready", 50, mark));
  EXPECT_EQ(child.Wait(50), -1);
  child.Kill();
  // 1 is the status Kill passes to TerminateProcess.
  EXPECT_EQ(child.Wait(10000), 1);
  // The child has ended, so this returns after one search and does not use up the 1000 ms.
  EXPECT_FALSE(child.WaitForErrorText("never written", 1000));
  // Still running when the test ends, so the destructor has to kill the child and join its
  // readers.
  ChildProcess left;
  ASSERT_TRUE(StartHelper(left, "wait", {}));
}

}  // namespace
