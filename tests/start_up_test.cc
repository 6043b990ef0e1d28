// The launcher's start-up around the update check: the uninstall switch, the data folder, loading
// the portal library, and the user's Cancel in the communicating dialog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/startup_settings.h"
#include "platform/file_system.h"
#include "tests/end_to_end.h"

namespace end_to_end {
namespace {

// Runs the launcher as a child process against prepared folders and a live or unreachable server,
// and judges it by exit status, output, message boxes and log. Several cases install edition 1 and
// offer edition 2, so the edition that runs tells whether an update took place; a dead address
// rules out a download and leaves only the local steps. The two Cancel cases keep the process in
// hand, because they must interrupt it at a chosen moment, and collect its result through Finish.
class StartUpTest : public LauncherTest {
 protected:
  std::string edition1_ = ReadFile(BuiltProgram("Brindle.dll"));
  std::string edition2_ = ReadFile(PortalVariant("Brindle-edition2.dll"));
};

TEST_F(StartUpTest, TheUninstallSwitchSkipsTheUpdateCheckInAnyCase) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  ServerProcess& server = StartServer();
  // The third set shows that the switch is found inside a longer argument, with text before and
  // after it, and not only as an argument of its own.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"/uninst"}, {"/UnInstall"}, {"--x/UNINSTALLER", "y"}}) {
    const RunResult run = RunLauncher(server.Address(), arguments);
    EXPECT_EQ(run.exitStatus, 0) << arguments[0] << ": " << run.err;
    EXPECT_EQ(run.out, kEdition1Ran) << arguments[0];
  }
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition1_));
  // Runs append to one log, so this single check after the loop covers all three starts.
  EXPECT_FALSE(Contains(LogMessages(), "Public File ("));
  EXPECT_EQ(server.Log().find("CRC "), std::string::npos) << server.Log();
}

TEST_F(StartUpTest, TheUninstallSwitchWithoutALibraryOnlyLogsTheLoadFailure) {
  const RunResult run = RunLauncher(kDeadAddress, {"/uninst"});
  EXPECT_EQ(run.exitStatus, 1);
  // A start without the switch shows a box when the library is missing; with it the failure is
  // left to the log and the exit status.
  EXPECT_TRUE(Boxes(run.err).empty()) << "no message box: " << run.err;
  EXPECT_TRUE(InOrder(LogMessages(), {"Client started", "Failed to load DLL. Client ended"}));
}

TEST_F(StartUpTest, OnlyTheFirst4095UnitsOfTheCommandLineAreSearchedForTheSwitch) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  ServerProcess& server = StartServer();
  // The command line is the program's path, a blank, then the argument. With the switch the old
  // library runs at once; without it the update to edition 2 comes first.
  const std::size_t before = BuiltProgram("orrery").size() + 1;
  // The 7 is the length of "/uninst". If the path and the blank take 41 units, 4047 filler units
  // follow, and the switch fills units 4089 to 4095.
  const std::string endsAt4095(4095 - before - 7, 'x');
  RunResult run = RunLauncher(server.Address(), {endsAt4095 + "/uninst"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran) << "a switch that ends at unit 4095 counts";
  // One more filler unit pushes the final "t" to unit 4096, so only "/unins" is searched. This run
  // has to come second: it installs edition 2, after which the output could no longer show whether
  // the switch was seen.
  run = RunLauncher(server.Address(), {endsAt4095 + "x/uninst"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition2Ran) << "a switch cut by the end of the copy does not count";
}

TEST_F(StartUpTest, AnOrreryFolderIsUsedWhenItExists) {
  ASSERT_EQ(platform::CreateFolder(FromUtf8(common_ + "/Orrery")), platform::FileError::None);
  ASSERT_TRUE(WriteFile(common_ + "/Orrery/Brindle.dll", edition1_));
  const RunResult run = RunLauncher(kDeadAddress);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_TRUE(FileExists(common_ + "/Orrery/LogFile.txt"));
  // The launcher must not create a Brindle folder next to the Orrery folder it uses.
  EXPECT_EQ(platform::QueryPathKind(FromUtf8(common_ + "/Brindle")), platform::PathKind::Missing);
}

TEST_F(StartUpTest, AnOrreryEntryThatIsAFileMakesTheLauncherUseBrindle) {
  ASSERT_TRUE(WriteFile(common_ + "/Orrery", "a file, not a folder"));
  // Nothing is installed beforehand, so the edition 1 that runs can only have been downloaded into
  // the folder the launcher fell back to.
  Serve(edition1_);
  TrustPublisher();
  ServerProcess& server = StartServer();
  const RunResult run = RunLauncher(server.Address());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition1_));
  EXPECT_EQ(ReadFile(common_ + "/Orrery"), "a file, not a folder");
}

TEST_F(StartUpTest, ADataFolderThatCannotBeMadeStopsBeforeTheLogOpens) {
  // A file where the Brindle folder would be: it can neither be created nor entered.
  ASSERT_TRUE(WriteFile(common_ + "/Brindle", "in the way"));
  const RunResult run = RunLauncher(kDeadAddress);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Failed to set working directory"});
  EXPECT_EQ(ReadFile(common_ + "/Brindle"), "in the way");
  // The log belongs in the data folder. Without one, no log may turn up in the common folder or
  // the test's root instead.
  EXPECT_FALSE(FileExists(common_ + "/LogFile.txt"));
  EXPECT_FALSE(FileExists(root_.PathUtf8(u"LogFile.txt")));
}

TEST_F(StartUpTest, ACommonFolderPathTooLongForThePathBuffersCountsAsMissing) {
  // 300 units: longer than the folder lookup's buffer. 253 units: the lookup fits, but
  // "<common>/Orrery" (260 units with the terminator) does not.
  std::string longest = common_;
  while (longest.size() < 300) longest += "/" + std::string(std::min<std::size_t>(100, 299 - longest.size()), 'p');
  // Built like the path above, from names of at most 100 units, since a single name of the full
  // length could exceed what the file system accepts. If common_ has 60 units, the first round
  // gives 161 and the second adds a slash and 91 letters, which makes 253.
  std::string justTooLong = common_;
  while (justTooLong.size() < 253) justTooLong += "/" + std::string(std::min<std::size_t>(100, 252 - justTooLong.size()), 'q');
  // The boundary case depends on this exact length; a common_ that is already longer would skip
  // the loop and test something else.
  ASSERT_EQ(justTooLong.size(), 253u);
  for (const std::string& folder : {justTooLong, longest}) {
    std::string made;
    // Creates the missing folders from the outside in, starting below common_. The last round
    // finds no further slash, so substr takes the whole path before the loop ends. The folders
    // must exist, or the launcher's complaint could be put down to a missing folder and not to the
    // length.
    for (std::size_t slash = folder.find('/', common_.size() + 1); ; slash = folder.find('/', slash + 1)) {
      platform::CreateFolder(FromUtf8(folder.substr(0, slash)));
      if (slash == std::string::npos) break;
    }
    const RunResult run = RunLauncher(kDeadAddress, {}, folder);
    EXPECT_EQ(run.exitStatus, 1) << folder.size();
    EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Missing program data folder"}) << folder.size();
    EXPECT_EQ(platform::QueryPathKind(FromUtf8(folder + "/Brindle")), platform::PathKind::Missing);
    EXPECT_FALSE(FileExists(folder + "/LogFile.txt"));
  }
}

TEST_F(StartUpTest, LibrariesThatCannotRunAreReportedAndNotCalled) {
  for (const char* variant : {"Brindle-not-a-library.dll", "Brindle-without-entry.dll"}) {
    InstallLocal(ReadFile(PortalVariant(variant)));
    const RunResult run = RunLauncher(kDeadAddress);
    EXPECT_EQ(run.exitStatus, 1) << variant;
    EXPECT_EQ(run.out, "") << variant;
    EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Failed to load Brindle.DLL"}) << variant;
    const std::vector<std::string> messages = LogMessages();
    ASSERT_FALSE(messages.empty());
    // The log keeps the lines of the earlier variant too, so the last message is the one that
    // belongs to this run.
    EXPECT_EQ(messages.back(), "Failed to load DLL. Client ended") << variant;
  }
}

TEST_F(StartUpTest, ALibraryIsLoadedFromTheDataFolderOnly) {
  // A library beside the launcher's working directory at start, or in the library search path,
  // must not stand in for the missing one in the data folder.
  ASSERT_TRUE(WriteFile(root_.PathUtf8(u"Brindle.dll"), edition1_));
  platform::ChildProcess child;
  std::string error;
  // Started directly because this case sets the library search path and the working folder itself.
  // Both point at the root, where the planted copy lies, and the dead server rules out a download,
  // so any output would mean that the planted copy was loaded.
  ASSERT_TRUE(child.Start(BuiltProgram("orrery"), {},
                          {{"ORRERY_COMMON_APPDATA", common_}, {"ORRERY_REGISTRY_DIR", registry_},
                           {"ORRERY_SERVER", kDeadAddress}, {"ORRERY_UI", "none"}, {"HOME", home_},
                           {"ORRERY_KEY_DIR", home_ + "/keys"}, {"LD_LIBRARY_PATH", root_.RootUtf8()}},
                          root_.RootUtf8(), &error))
      << error;
  const RunResult run = Finish(child);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Failed to load Brindle.DLL"});
}

TEST_F(StartUpTest, CancelInTheFirstQueryRunsTheExistingLibraryWithoutAnUpdate) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  // The 30-second delay keeps the first answer away until long after the dialog has appeared, so
  // the interrupt below arrives while the first query is still waiting.
  ServerProcess& server = StartServer({"--fault-delay", "30000"});
  platform::ChildProcess launcher;
  ASSERT_TRUE(StartLauncher(launcher, server.Address(), {}, "console"));
  // Interrupting before the dialog shows would not be a Cancel in it, so the test waits for its
  // text on standard error.
  ASSERT_TRUE(launcher.WaitForErrorText("Communicating with server", 60000)) << launcher.StandardError();
  launcher.Interrupt();
  const RunResult run = Finish(launcher);
  // Cancel at this point ends like an unreachable server: the old library runs and the exit status
  // is 0.
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition1_));
  EXPECT_EQ(run.err.find("Dialog"), std::string::npos) << "the hidden window showed: " << run.err;
  const std::vector<std::string> messages = LogMessages();
  EXPECT_TRUE(InOrder(messages, {"Client started", "Client ended - running DLL"}));
  EXPECT_FALSE(Contains(messages, "Public File ("));
}

TEST_F(StartUpTest, CancelInTheSecondQueryEndsTheLauncherWithoutRunningTheLibrary) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  // The first answer comes after the dialog has shown (about 3 s), the second is cancelled.
  ServerProcess& server = StartServer({"--fault-delay", "4000"});
  platform::ChildProcess launcher;
  ASSERT_TRUE(StartLauncher(launcher, server.Address(), {}, "console"));
  // A fatal assertion inside a helper only leaves the helper; this wrapper ends the test as well,
  // so the interrupt is not sent at the wrong moment.
  ASSERT_NO_FATAL_FAILURE(WaitForTheSecondQuery(launcher, server));
  launcher.Interrupt();
  const RunResult run = Finish(launcher);
  // Unlike Cancel in the first query, this one stops the launcher: the installed library is intact
  // but does not run.
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Boxes(run.err).empty()) << "no message box: " << run.err;
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition1_));
  const std::vector<std::string> messages = LogMessages();
  ASSERT_FALSE(messages.empty());
  // A server lost during the second query leaves the same last log line, but there a message box
  // appears as well.
  EXPECT_EQ(messages.back(), "Error when checking file is up to date (The DLL). Client ended");
  EXPECT_FALSE(Contains(messages, "Public File ("));
}

}  // namespace
}  // namespace end_to_end
