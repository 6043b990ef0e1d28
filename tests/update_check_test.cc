// The launcher against a real update server: each outcome of the update check and of the decision
// whether the portal library may run.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/end_to_end.h"

namespace end_to_end {
namespace {

const std::string kServed = "Brindle\\Brindle.dll";

std::string CrcLine(std::uint32_t server, std::uint32_t client) {
  return "Public File (" + kServed + "): Server CRC = " + SignedCrcText(server) + "; Client CRC = " + SignedCrcText(client);
}

class UpdateCheckTest : public LauncherTest {
 protected:
  std::string edition1_ = ReadFile(BuiltProgram("Brindle.dll"));
  std::string edition2_ = ReadFile(PortalVariant("Brindle-edition2.dll"));
};

TEST_F(UpdateCheckTest, FreshInstallDownloadsVerifiesAndRunsThePortal) {
  ASSERT_FALSE(edition1_.empty());
  // A CRC with its highest bit set shows in the log as a negative number.
  const std::string library = WithCrcHighBit(edition1_, true);
  Serve(library);
  TrustPublisher();
  ServerProcess& server = StartServer();

  const RunResult run = RunLauncher(server.Address());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_TRUE(Boxes(run.err).empty()) << "no message box: " << run.err;
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), library));
  EXPECT_FALSE(FileExists(DataFolder() + "/Brindle.tmp"));
  EXPECT_FALSE(FileExists(DataFolder() + "/Brindle.sig"));

  const std::uint32_t crc = Crc32Of(library);
  ASSERT_LT(static_cast<std::int32_t>(crc), 0);
  const std::vector<LogLine> log = CheckedLog();
  ASSERT_GE(log.size(), 3u);
  // The build stamp as the compiler writes it: "Oct  7 2010 - 19:10:37".
  EXPECT_TRUE(std::regex_match(log[0].message,
                               std::regex(R"(Exe Built: [A-Z][a-z]{2} [ 123]\d \d{4} - [0-2]\d:[0-5]\d:[0-5]\d)")))
      << log[0].message;
  EXPECT_TRUE(log[1].empty);
  EXPECT_EQ(log[2].message, "Client started");
  EXPECT_EQ(log.back().empty, true);
  EXPECT_EQ(log[log.size() - 2].message, "Client ended - running DLL");
  EXPECT_TRUE(InOrder(LogMessages(), {
                                         "Client started",
                                         CrcLine(crc, 0),
                                         "Downloading Public File (" + kServed + ")",
                                         "Download finished. Local CRC = " + SignedCrcText(crc),
                                         "Public file (" + kServed + ") downloaded successfully.",
                                         "Client ended - running DLL",
                                     }));
  // Both CRC queries and the two downloads (library, signature) reached the server.
  const std::string& served = server.Log();
  EXPECT_NE(served.find("Brindle.dll.sig"), std::string::npos) << served;
}

TEST_F(UpdateCheckTest, ACurrentLibraryRunsWithoutADownloadAndEveryRunAppendsToTheLog) {
  const std::string library = WithCrcHighBit(edition1_, false);
  Serve(library);
  TrustPublisher();
  ServerProcess& server = StartServer();

  const RunResult first = RunLauncher(server.Address());
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::size_t firstLogSize = ReadFile(LogPath()).size();
  const RunResult second = RunLauncher(server.Address());
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(second.out, kEdition1Ran);
  EXPECT_TRUE(Boxes(second.err).empty()) << second.err;

  const std::uint32_t crc = Crc32Of(library);
  const std::vector<std::string> messages = LogMessages();
  EXPECT_EQ(ReadFile(LogPath()).size() > firstLogSize, true);
  int builds = 0;
  for (const std::string& message : messages) builds += message.starts_with("Exe Built: ") ? 1 : 0;
  EXPECT_EQ(builds, 2);
  // The second run's lines: the CRCs agree and nothing is downloaded.
  std::vector<std::string> secondRun;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].starts_with("Exe Built: ")) {
      secondRun.assign(messages.begin() + static_cast<std::ptrdiff_t>(i), messages.end());
      break;
    }
  }
  EXPECT_TRUE(InOrder(secondRun, {"Client started", CrcLine(crc, crc), "Client ended - running DLL"}));
  EXPECT_FALSE(Contains(secondRun, "Downloading Public File"));
}

TEST_F(UpdateCheckTest, ANewerLibraryReplacesTheOldOne) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  ServerProcess& server = StartServer();

  const RunResult run = RunLauncher(server.Address());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition2Ran);
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition2_));
  EXPECT_FALSE(FileExists(DataFolder() + "/Brindle.tmp"));
  EXPECT_TRUE(InOrder(LogMessages(), {CrcLine(Crc32Of(edition2_), Crc32Of(edition1_)),
                                      "Downloading Public File (" + kServed + ")",
                                      "Public file (" + kServed + ") downloaded successfully."}));
}

TEST_F(UpdateCheckTest, ADownloadThatDoesNotMatchTheServersCrcLeavesTheOldLibrary) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  // Other bytes, properly signed, that the server will hand out after it has announced the CRC of
  // edition 2: the delay holds every answer back long enough to swap the file.
  const std::string other = WithCrcHighBit(edition2_ + "changed", true);
  const std::string otherPath = served_ + "/other.dll";
  ASSERT_TRUE(WriteFile(otherPath, other));
  ServerProcess& server = StartServer({"--fault-delay", "1500"});

  platform::ChildProcess launcher;
  ASSERT_TRUE(StartLauncher(launcher, server.Address()));
  ASSERT_TRUE(WaitForLogText(launcher, "Downloading Public File", 60000));
  ASSERT_EQ(platform::RenameFile(FromUtf8(otherPath), FromUtf8(ServedLibraryPath())), platform::FileError::None);
  const RunResult run = Finish(launcher);

  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Error downloading Brindle files"}) << run.err;
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition1_));
  EXPECT_FALSE(FileExists(DataFolder() + "/Brindle.tmp"));
  const std::vector<std::string> messages = LogMessages();
  EXPECT_TRUE(InOrder(messages, {CrcLine(Crc32Of(edition2_), Crc32Of(edition1_)),
                                 "Download finished. Local CRC = " + SignedCrcText(Crc32Of(other)),
                                 "Download error (" + kServed + ")", "Client ended - running DLL"}));
  EXPECT_FALSE(Contains(messages, "Signature check failed"));
  EXPECT_FALSE(Contains(messages, "downloaded successfully"));
}

TEST_F(UpdateCheckTest, AFailedDownloadEndsTheLauncherWithoutRunningTheLibrary) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  ServerProcess& server = StartServer({"--fault-error", "4"});

  const RunResult run = RunLauncher(server.Address());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Failed to download Brindle files"}) << run.err;
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition1_));
  EXPECT_TRUE(InOrder(LogMessages(), {"Downloading Public File (" + kServed + ")",
                                      "Recvd download response ERROR #4",
                                      "Failed to download (" + kServed + "). Client ended",
                                      "Error when checking file is up to date (The DLL). Client ended"}));
}

TEST_F(UpdateCheckTest, AServerThatVanishesDuringTheDownloadEndsTheLauncher) {
  InstallLocal(edition1_);
  const std::string big = edition2_ + std::string(200000, 'x');
  Serve(big);
  TrustPublisher();
  ServerProcess& server = StartServer({"--fault-stall-after", "2"});

  platform::ChildProcess launcher;
  ASSERT_TRUE(StartLauncher(launcher, server.Address()));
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

TEST_F(UpdateCheckTest, AnUnreachableServerLetsTheExistingLibraryRun) {
  InstallLocal(edition1_);
  const RunResult run = RunLauncher(kDeadAddress);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_TRUE(Boxes(run.err).empty()) << run.err;
  const std::vector<std::string> messages = LogMessages();
  EXPECT_TRUE(InOrder(messages, {"Client started", "Client ended - running DLL"}));
  EXPECT_FALSE(Contains(messages, "Public File ("));
}

TEST_F(UpdateCheckTest, AnUnreachableServerAndNoLibraryEndWithTheLoadFailure) {
  const RunResult run = RunLauncher(kDeadAddress);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Failed to load Brindle.DLL"}) << run.err;
  EXPECT_TRUE(InOrder(LogMessages(), {"Client started", "Failed to load DLL. Client ended"}));
}

TEST_F(UpdateCheckTest, AServerLostBetweenTheTwoQueriesIsReportedAsUnreachable) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  // Each answer comes a second after the communicating dialog has shown (about 3 s). The server
  // dies while the second dialog shows, after the first answer has been taken.
  ServerProcess& server = StartServer({"--fault-delay", "4000"});
  platform::ChildProcess launcher;
  ASSERT_TRUE(StartLauncher(launcher, server.Address(), {}, "console"));
  ASSERT_NO_FATAL_FAILURE(WaitForTheSecondQuery(launcher, server));
  server.Kill();
  const RunResult run = Finish(launcher);

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Unable to reach server"}) << run.err;
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition1_));
  const std::vector<std::string> messages = LogMessages();
  EXPECT_TRUE(InOrder(messages, {"Client started", "Unable to reach server. Client ended",
                                 "Error when checking file is up to date (The DLL). Client ended"}));
  EXPECT_FALSE(Contains(messages, "Public File ("));
}

}  // namespace
}  // namespace end_to_end
