// The cases every edition of the launcher must pass against a real update server: each outcome of
// the update check, and the choice of the faster server of the store's list. A test program
// instantiates them with its edition's fixture, a LauncherTest with the portal libraries edition1_
// and edition2_ of that edition:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Linux, LauncherEditionTest, LinuxLauncher);
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"
#include "tests/end_to_end.h"

namespace end_to_end {

template <class Edition>
class LauncherEditionTest : public Edition {};

TYPED_TEST_SUITE_P(LauncherEditionTest);

TYPED_TEST_P(LauncherEditionTest, FreshInstallDownloadsVerifiesAndRunsThePortal) {
  ASSERT_FALSE(this->edition1_.empty());
  // A CRC with its highest bit set shows in the log as a negative number.
  const std::string library = WithCrcHighBit(this->edition1_, true);
  this->Serve(library);
  this->TrustPublisher();
  ServerProcess& server = this->StartServer();

  const RunResult run = this->RunLauncher(server.Address());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_TRUE(Boxes(run.err).empty()) << "no message box: " << run.err;
  EXPECT_TRUE(SameBytes(ReadFile(this->LocalLibrary()), library));
  EXPECT_FALSE(FileExists(this->DataFolder() + "/Brindle.tmp"));
  EXPECT_FALSE(FileExists(this->DataFolder() + "/Brindle.sig"));

  const std::uint32_t crc = Crc32Of(library);
  ASSERT_LT(static_cast<std::int32_t>(crc), 0);
  const std::vector<LogLine> log = this->CheckedLog();
  ASSERT_GE(log.size(), 3u);
  // The build stamp as the compiler writes it: "Oct  7 2010 - 19:10:37".
  EXPECT_TRUE(std::regex_match(log[0].message,
                               std::regex(R"(Exe Built: [A-Z][a-z]{2} [ 123]\d \d{4} - [0-2]\d:[0-5]\d:[0-5]\d)")))
      << log[0].message;
  EXPECT_TRUE(log[1].empty);
  EXPECT_EQ(log[2].message, "Client started");
  EXPECT_EQ(log.back().empty, true);
  EXPECT_EQ(log[log.size() - 2].message, "Client ended - running DLL");
  EXPECT_TRUE(InOrder(this->LogMessages(), {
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

TYPED_TEST_P(LauncherEditionTest, ACurrentLibraryRunsWithoutADownloadAndEveryRunAppendsToTheLog) {
  const std::string library = WithCrcHighBit(this->edition1_, false);
  this->InstallLocal(library);
  this->Serve(library);
  this->TrustPublisher();
  ServerProcess& server = this->StartServer();
  const std::uint32_t crc = Crc32Of(library);

  const RunResult first = this->RunLauncher(server.Address());
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.out, kEdition1Ran);
  EXPECT_TRUE(Boxes(first.err).empty()) << first.err;
  const std::vector<std::string> firstRun = this->LogMessages();
  EXPECT_TRUE(InOrder(firstRun, {"Client started", CrcLine(crc, crc), "Client ended - running DLL"}));
  EXPECT_FALSE(Contains(firstRun, "Downloading Public File"));
  const std::size_t firstLogSize = ReadFile(this->LogPath()).size();

  const RunResult second = this->RunLauncher(server.Address());
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(second.out, kEdition1Ran);
  EXPECT_TRUE(Boxes(second.err).empty()) << second.err;
  const std::vector<std::string> messages = this->LogMessages();
  EXPECT_EQ(ReadFile(this->LogPath()).size() > firstLogSize, true);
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

TYPED_TEST_P(LauncherEditionTest, ANewerLibraryReplacesTheOldOne) {
  this->InstallLocal(this->edition1_);
  this->Serve(this->edition2_);
  this->TrustPublisher();
  ServerProcess& server = this->StartServer();

  const RunResult run = this->RunLauncher(server.Address());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition2Ran);
  EXPECT_TRUE(SameBytes(ReadFile(this->LocalLibrary()), this->edition2_));
  EXPECT_FALSE(FileExists(this->DataFolder() + "/Brindle.tmp"));
  EXPECT_TRUE(InOrder(this->LogMessages(), {CrcLine(Crc32Of(this->edition2_), Crc32Of(this->edition1_)),
                                            "Downloading Public File (" + kServed + ")",
                                            "Public file (" + kServed + ") downloaded successfully."}));
}

TYPED_TEST_P(LauncherEditionTest, ADownloadThatDoesNotMatchTheServersCrcLeavesTheOldLibrary) {
  this->InstallLocal(this->edition1_);
  this->Serve(this->edition2_);
  this->TrustPublisher();
  // Other bytes that the server will hand out after it has announced the CRC of edition 2: the
  // delay holds every answer back long enough to swap the file. The CRC refuses them before the
  // signature is looked at.
  const std::string other = WithCrcHighBit(this->edition2_ + "changed", true);
  const std::string otherPath = this->served_ + "/other.dll";
  ASSERT_TRUE(WriteFile(otherPath, other));
  ServerProcess& server = this->StartServer({"--fault-delay", "1500"});

  platform::ChildProcess launcher;
  ASSERT_TRUE(this->StartLauncher(launcher, server.Address(), {}, "none", std::nullopt));
  ASSERT_TRUE(this->WaitForLogText(launcher, "Downloading Public File", 60000));
  ASSERT_EQ(platform::RenameFile(FromUtf8(otherPath), FromUtf8(this->ServedLibraryPath())), platform::FileError::None);
  const RunResult run = this->Finish(launcher);

  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Error downloading Brindle files"}) << run.err;
  EXPECT_TRUE(SameBytes(ReadFile(this->LocalLibrary()), this->edition1_));
  EXPECT_FALSE(FileExists(this->DataFolder() + "/Brindle.tmp"));
  const std::vector<std::string> messages = this->LogMessages();
  EXPECT_TRUE(InOrder(messages, {CrcLine(Crc32Of(this->edition2_), Crc32Of(this->edition1_)),
                                 "Download finished. Local CRC = " + SignedCrcText(Crc32Of(other)),
                                 "Download error (" + kServed + ")", "Client ended - running DLL"}));
  EXPECT_FALSE(Contains(messages, "Signature check failed"));
  EXPECT_FALSE(Contains(messages, "downloaded successfully"));
}

TYPED_TEST_P(LauncherEditionTest, AnUnreachableServerLetsTheExistingLibraryRun) {
  this->InstallLocal(this->edition1_);
  const RunResult run = this->RunLauncher(kDeadAddress);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_TRUE(Boxes(run.err).empty()) << run.err;
  const std::vector<std::string> messages = this->LogMessages();
  EXPECT_TRUE(InOrder(messages, {"Client started", "Client ended - running DLL"}));
  EXPECT_FALSE(Contains(messages, "Public File ("));
}

TYPED_TEST_P(LauncherEditionTest, AServerLostBetweenTheTwoQueriesIsReportedAsUnreachable) {
  this->InstallLocal(this->edition1_);
  this->Serve(this->edition2_);
  this->TrustPublisher();
  // Each answer comes a second after the communicating dialog has shown (about 3 s). The server
  // dies while the second dialog shows, after the first answer has been taken.
  ServerProcess& server = this->StartServer({"--fault-delay", "4000"});
  platform::ChildProcess launcher;
  ASSERT_TRUE(this->StartLauncher(launcher, server.Address(), {}, "console", std::nullopt));
  ASSERT_NO_FATAL_FAILURE(this->WaitForTheSecondQuery(launcher, server));
  server.Kill();
  const RunResult run = this->Finish(launcher);

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Unable to reach server"}) << run.err;
  EXPECT_TRUE(SameBytes(ReadFile(this->LocalLibrary()), this->edition1_));
  const std::vector<std::string> messages = this->LogMessages();
  EXPECT_TRUE(InOrder(messages, {"Client started", "Unable to reach server. Client ended",
                                 "Error when checking file is up to date (The DLL). Client ended"}));
  EXPECT_FALSE(Contains(messages, "Public File ("));
}

TYPED_TEST_P(LauncherEditionTest, TheFasterServerOfTheStoreListIsAsked) {
  this->InstallLocal(this->edition1_);
  // The default server answers slowly and offers the library the launcher has; the listed one
  // answers at once and offers edition 2.
  const std::string slowFolder = this->root_.PathUtf8(u"slow");
  this->root_.Folder(u"slow");
  this->root_.Folder(u"slow/Brindle");
  this->Serve(this->edition1_, true, slowFolder);
  this->Serve(this->edition2_);
  this->TrustPublisher();
  ServerProcess& slow = this->StartServer({"--fault-delay", "400"}, slowFolder);
  ServerProcess& fast = this->StartServer();
  this->WriteStoreDword(u"NumServers", 1);
  this->WriteStoreBinary(u"Servers", StoreServerEntry(fast.AddressNetworkOrder(), 60003));

  const RunResult run = this->RunLauncher(slow.Address());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition2Ran);
  EXPECT_NE(fast.Log().find("CRC "), std::string::npos) << fast.Log();
  EXPECT_EQ(slow.Log().find("CRC "), std::string::npos) << "only pinged: " << slow.Log();
}

REGISTER_TYPED_TEST_SUITE_P(LauncherEditionTest, FreshInstallDownloadsVerifiesAndRunsThePortal,
                            ACurrentLibraryRunsWithoutADownloadAndEveryRunAppendsToTheLog, ANewerLibraryReplacesTheOldOne,
                            ADownloadThatDoesNotMatchTheServersCrcLeavesTheOldLibrary,
                            AnUnreachableServerLetsTheExistingLibraryRun,
                            AServerLostBetweenTheTwoQueriesIsReportedAsUnreachable, TheFasterServerOfTheStoreListIsAsked);

}  // namespace end_to_end
