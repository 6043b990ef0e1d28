// The launcher against a real update server: the outcomes of the update check that end the launcher
// without running the library (the others, run by both editions, are in launcher_edition_cases.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/end_to_end.h"

namespace end_to_end {
namespace {

// gtest builds the fixture anew for each test, so both editions are read again every time. In the
// tests below the first is the installed library and the second is what the server offers.
class UpdateCheckTest : public LauncherTest {
 protected:
  std::string edition1_ = ReadFile(BuiltProgram("Brindle.dll"));
  std::string edition2_ = ReadFile(PortalVariant("Brindle-edition2.dll"));
};

// The server answers the download with error 4. The launcher must not fall back on the installed
// library: the exit status is 1, and standard output stays empty because nothing ran.
TEST_F(UpdateCheckTest, AFailedDownloadEndsTheLauncherWithoutRunningTheLibrary) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  ServerProcess& server = StartServer({"--fault-error", "4"});

  const RunResult run = RunLauncher(server.Address());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Failed to download Brindle files"}) << run.err;
  // The old library must survive byte for byte, so a failed download may not leave a partial file
  // in its place.
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition1_));
  EXPECT_TRUE(InOrder(LogMessages(), {"Downloading Public File (" + kServed + ")",
                                      "Recvd download response ERROR #4",
                                      "Failed to download (" + kServed + "). Client ended",
                                      "Error when checking file is up to date (The DLL). Client ended"}));
}

// StartLauncher and Finish are used apart here, since the server has to be killed while the
// launcher is still running.
TEST_F(UpdateCheckTest, AServerThatVanishesDuringTheDownloadEndsTheLauncher) {
  InstallLocal(edition1_);
  // The padding takes the file past 200000 bytes, so that much is still unsent when the server
  // stalls early.
  const std::string big = edition2_ + std::string(200000, 'x');
  Serve(big);
  TrustPublisher();
  ServerProcess& server = StartServer({"--fault-stall-after", "2"});

  platform::ChildProcess launcher;
  ASSERT_TRUE(StartLauncher(launcher, server.Address()));
  // Killing before this log line could hit the launcher ahead of the download and test a different
  // outcome.
  ASSERT_TRUE(server.WaitForLog("stalling", 60000));
  server.Kill();
  const RunResult run = Finish(launcher);

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Failed to download Brindle files"}) << run.err;
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition1_));
  EXPECT_TRUE(InOrder(LogMessages(), {"Downloading Public File (" + kServed + ")",
                                      "Failed to download (" + kServed + "). Client ended",
                                      "Error when checking file is up to date (The DLL). Client ended"}));
}

// Nothing is installed and no server answers. The one message box is about loading, not
// downloading.
TEST_F(UpdateCheckTest, AnUnreachableServerAndNoLibraryEndWithTheLoadFailure) {
  const RunResult run = RunLauncher(kDeadAddress);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Failed to load Brindle.DLL"}) << run.err;
  EXPECT_TRUE(InOrder(LogMessages(), {"Client started", "Failed to load DLL. Client ended"}));
}

}  // namespace
}  // namespace end_to_end
