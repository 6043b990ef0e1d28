// The Windows edition of the launcher (orrery.exe of a Windows build, under Wine) against the Linux
// update server on loopback: the cases of both editions, the outcomes of the start-up, and the bad
// input the Linux edition is tested with. The store values go into the real registry with
// Wine's own reg.exe, in the 32-bit view that the 32-bit launcher reads.
//
// Run by scripts/test-windows-e2e with ORRERY_WINDOWS_BIN (the Windows build's bin folder),
// ORRERY_WINDOWS_PORTAL (its portal test libraries) and WINEPREFIX set; without them every test
// reports itself skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/end_to_end.h"
#include "tests/launcher_edition_cases.h"

namespace end_to_end {
namespace {

constexpr const char* kStoreKey = "HKLM\\Software\\Haldenworks\\Orrery";

std::string Setting(const char* name) { return platform::EnvironmentValue(name).value_or(""); }

std::string Hex(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (const unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    hex += digits;
  }
  return hex;
}

class WindowsLauncherTest : public LauncherTest {
 protected:
  void SetUp() override {
    windowsBin_ = Setting("ORRERY_WINDOWS_BIN");
    windowsPortal_ = Setting("ORRERY_WINDOWS_PORTAL");
    if (windowsBin_.empty() || windowsPortal_.empty() || Setting("WINEPREFIX").empty()) {
      GTEST_SKIP() << "ORRERY_WINDOWS_BIN, ORRERY_WINDOWS_PORTAL and WINEPREFIX name the Windows build (scripts/test-windows-e2e)";
    }
    LauncherTest::SetUp();
    edition1_ = ReadFile(windowsBin_ + "/Brindle.dll");
    edition2_ = ReadFile(windowsPortal_ + "/Brindle-edition2.dll");
    ASSERT_FALSE(edition1_.empty());
    ASSERT_FALSE(edition2_.empty());
    // Every test starts from no store values: the prefix is shared by the tests, one at a time.
    Reg({"delete", kStoreKey, "/f"}, false);
  }

  bool StartLauncher(platform::ChildProcess& child, const std::string& server, const std::vector<std::string>& arguments,
                     const std::string& ui, const std::optional<std::string>& commonFolder) override {
    std::vector<std::string> command = {windowsBin_ + "/orrery.exe"};
    EXPECT_TRUE(FileExists(command[0])) << command[0];
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string error;
    const bool started = child.Start(ProgramInPath("wine"), command,
                                     {{"WINEDEBUG", "-all"},
                                      {"ORRERY_COMMON_APPDATA", WindowsPath(commonFolder.value_or(common_))},
                                      {"ORRERY_SERVER", server},
                                      {"ORRERY_UI", ui}},
                                     root_.RootUtf8(), &error);
    EXPECT_TRUE(started) << error;
    return started;
  }

  void WriteStoreBinary(const char16_t* name, const std::string& bytes) override {
    Reg({"add", kStoreKey, "/v", ToUtf8(name), "/t", "REG_BINARY", "/d", Hex(bytes), "/f"}, true);
  }
  void WriteStoreDword(const char16_t* name, std::uint32_t value) override {
    Reg({"add", kStoreKey, "/v", ToUtf8(name), "/t", "REG_DWORD", "/d", std::to_string(value), "/f"}, true);
  }
  void WriteStoreText(const char* name, const std::string& text) {
    Reg({"add", kStoreKey, "/v", name, "/t", "REG_SZ", "/d", text, "/f"}, true);
  }

  // Wine's reg.exe in the 32-bit view of the registry, where the 32-bit launcher reads.
  void Reg(std::vector<std::string> arguments, bool mustWork) {
    arguments.insert(arguments.begin(), "reg");
    arguments.push_back("/reg:32");
    platform::ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.Start(ProgramInPath("wine"), arguments, {{"WINEDEBUG", "-all"}}, "", &error)) << error;
    const int status = child.Wait(60000);
    if (mustWork) {
      EXPECT_EQ(status, 0) << "wine reg " << arguments[1] << ": " << child.StandardError();
    }
  }

  // The folder as the Windows programs name it: Wine's drive Z is the Linux root.
  static std::string WindowsPath(std::string path) {
    for (char& c : path) c = c == '/' ? '\\' : c;
    return "Z:" + path;
  }

  // Standard output and error of a Windows program end their lines in CR LF.
  std::string PlainLines(std::string text) const override {
    std::erase(text, '\r');
    return text;
  }

  std::string windowsBin_;
  std::string windowsPortal_;
  std::string edition1_;
  std::string edition2_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Windows, LauncherEditionTest, WindowsLauncherTest);

// A library without its signature, and one whose signature is of other bytes: the old library stays
// and runs, and the log says why.
TEST_F(WindowsLauncherTest, AMissingOrBadSignatureLeavesTheOldLibrary) {
  struct Case {
    bool signatureOfOtherBytes;
    std::string reason;
  };
  for (const Case& c : {Case{false, "no signature file"}, Case{true, "bad signature"}}) {
    SCOPED_TRACE(c.reason);
    std::remove(LogPath().c_str());
    std::remove((ServedLibraryPath() + ".sig").c_str());
    if (c.signatureOfOtherBytes) {
      Serve(edition1_);
      ASSERT_TRUE(WriteFile(ServedLibraryPath(), edition2_));
    } else {
      Serve(edition2_, false);
    }
    TrustPublisher();
    ExpectUpdateRefused(edition1_, edition2_, c.reason).Kill();
  }
}

TEST_F(WindowsLauncherTest, TheUninstallSwitchSkipsTheUpdateCheck) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  ServerProcess& server = StartServer();
  const RunResult run = RunLauncher(server.Address(), {"/UnInst"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  EXPECT_TRUE(SameBytes(ReadFile(LocalLibrary()), edition1_));
  EXPECT_FALSE(Contains(LogMessages(), "Public File ("));
  EXPECT_EQ(server.Log().find("CRC "), std::string::npos) << server.Log();
}

TEST_F(WindowsLauncherTest, StoreValuesOfTheWrongTypeAreIgnored) {
  InstallLocal(edition1_);
  Serve(edition2_);
  TrustPublisher();
  ServerProcess& server = StartServer();
  // A count written as text and a list written as a number: no list, the default server serves.
  WriteStoreText("NumServers", "1");
  WriteStoreDword(u"Servers", 0x0A01A8C0u);
  const RunResult run = RunLauncher(server.Address());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition2Ran);
  EXPECT_TRUE(Boxes(run.err).empty()) << run.err;
}

TEST_F(WindowsLauncherTest, LibrariesThatCannotRunAreReportedAndNotCalled) {
  for (const char* variant : {"Brindle-not-a-library.dll", "Brindle-without-entry.dll", "Brindle-64-bit.dll"}) {
    SCOPED_TRACE(variant);
    const std::string bytes = ReadFile(windowsPortal_ + "/" + variant);
    ASSERT_FALSE(bytes.empty());
    InstallLocal(bytes);
    const RunResult run = RunLauncher(kDeadAddress);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Failed to load Brindle.DLL"}) << run.err;
    const std::vector<std::string> messages = LogMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Failed to load DLL. Client ended");
  }
}

TEST_F(WindowsLauncherTest, ADamagedLogIsKeptAndAppendedTo) {
  InstallLocal(edition1_);
  // Bytes of no text encoding and a line cut in the middle, as a crash would leave them.
  const std::string damaged = std::string("\xFF\xFE\x00\x01garbage", 12) + "[01/02/2003 04:05:06] cut in the mid";
  ASSERT_TRUE(WriteFile(LogPath(), damaged));
  const RunResult run = RunLauncher(kDeadAddress);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, kEdition1Ran);
  const std::string log = ReadFile(LogPath());
  ASSERT_TRUE(log.starts_with(damaged)) << "what was there is kept";
  const std::string appended = log.substr(damaged.size());
  EXPECT_NE(appended.find("] Exe Built: "), std::string::npos) << appended;
  EXPECT_NE(appended.find("] Client started\n"), std::string::npos) << appended;
  EXPECT_NE(appended.find("] Client ended - running DLL\n\n"), std::string::npos) << appended;
}

TEST_F(WindowsLauncherTest, ADataFolderThatCannotBeMadeStopsBeforeTheLogOpens) {
  // A file where the Brindle folder would be: it can neither be created nor entered.
  ASSERT_TRUE(WriteFile(common_ + "/Brindle", "in the way"));
  const RunResult run = RunLauncher(kDeadAddress);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(Boxes(run.err), std::vector<std::string>{"Failed to set working directory"}) << run.err;
  EXPECT_EQ(ReadFile(common_ + "/Brindle"), "in the way");
  EXPECT_FALSE(FileExists(common_ + "/LogFile.txt"));
}

// orrery-fetch.exe under Wine against the Linux server: each kind of download, with the first
// connection dropped after a few chunks so that the client resumes where it stopped. The secure one
// shows that the blob and the ciphertext of the system's CryptoAPI are what the Linux server reads.
class WindowsFetchTest : public WindowsLauncherTest {
 protected:
  struct Fetched {
    int status;
    std::string err;
    std::string log;
  };

  Fetched Fetch(const std::vector<std::string>& options, const std::string& address, const std::string& name,
                const std::string& out) {
    const std::string logFile = root_.PathUtf8(u"fetch.log");
    std::remove(logFile.c_str());
    std::vector<std::string> command = {windowsBin_ + "/orrery-fetch.exe"};
    command.insert(command.end(), options.begin(), options.end());
    for (const std::string& part : {std::string("--log"), WindowsPath(logFile), address, name, WindowsPath(out)}) {
      command.push_back(part);
    }
    platform::ChildProcess child;
    std::string error;
    EXPECT_TRUE(child.Start(ProgramInPath("wine"), command, {{"WINEDEBUG", "-all"}, {"ORRERY_UI", "none"}}, "", &error))
        << error;
    const int status = child.Wait(120000);
    return Fetched{status, PlainLines(child.StandardError()), PlainLines(ReadFile(logFile))};
  }
};

TEST_F(WindowsFetchTest, EachKindOfDownloadResumesAfterADroppedConnection) {
  // Small files: every socket read costs Wine about 0.2 ms, and the streamed download reads 256
  // bytes at a time.
  std::string content;
  for (std::uint32_t i = 0; content.size() < 48 * 1024 + 17; ++i) content.push_back(static_cast<char>((i * 2654435761u) >> 24));
  ASSERT_TRUE(WriteFile(served_ + "/Brindle/Brindle.dll", content));
  const std::string secure = root_.PathUtf8(u"secure");
  const std::string keys = root_.PathUtf8(u"keys");
  root_.Folder(u"secure");
  root_.Folder(u"keys");
  ASSERT_TRUE(WriteFile(secure + "/Secret.pak", content));
  platform::ChildProcess maker;
  std::string error;
  ASSERT_TRUE(maker.Start(BuiltProgram("orrery-server"), {"--make-exchange-key", keys}, {}, "", &error)) << error;
  ASSERT_EQ(maker.Wait(60000), 0) << maker.StandardError();
  const std::string blob = ReadFile(keys + "/ServerExchangeKey.blob");
  ASSERT_FALSE(blob.empty());
  WriteStoreBinary(u"ServerExchangeKey", blob);

  struct Case {
    const char* kind;
    std::vector<std::string> options;
    std::string name;
  };
  const Case cases[] = {
      {"message-based", {}, kServed},
      {"streamed", {"--streamed"}, kServed},
      {"secure", {"--secure", "first text", "second"}, "Secret.pak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ServerProcess& server = StartServer({"--fault-drop-after", "3", "--fault-count", "1", "--secure-folder", secure,
                                         "--key", keys + "/ServerExchangeKey.pem"});
    const std::string out = root_.PathUtf8(u"fetched.bin");
    std::remove(out.c_str());
    const Fetched fetched = Fetch(c.options, server.Address(), c.name, out);
    EXPECT_EQ(fetched.status, 0) << fetched.err << fetched.log;
    EXPECT_TRUE(SameBytes(ReadFile(out), content));
    EXPECT_NE(fetched.log.find("Connection dropped"), std::string::npos) << fetched.log;
    EXPECT_NE(fetched.log.find("Retry: Offset = 12252"), std::string::npos) << "resumed after 3 chunks: " << fetched.log;
    const std::string& served = server.Log();
    EXPECT_NE(served.find("dropping the connection at offset 12252"), std::string::npos) << served;
    EXPECT_NE(served.find("offset 12252: sending"), std::string::npos) << served;
    server.Kill();
  }
}

}  // namespace
}  // namespace end_to_end
