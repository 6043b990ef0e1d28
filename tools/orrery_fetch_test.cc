/*
 * Tests the option parser directly, then the built orrery-fetch program as a child process against
 * an in-process UpdateServer on a loopback address. The fixture writes the file to be served and
 * prepares an empty registry folder; StartServer binds an address, and Fetch runs the program and
 * hands back its exit status and both output streams. StartServer has to run before a test uses
 * address, which stays empty until then. The secure test must also create the server's key file
 * and put its path into the options before that call.
 */
#include "tools/orrery_fetch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/crypto_provider.h"
#include "platform/process.h"
#include "server/update_server.h"
#include "support/scratch_folder_for_test.h"
#include "support/transfer_cipher.h"
#include "support/utf16.h"

namespace {

constexpr int kTimeoutMs = 60000;

// One refused or help command line. Help rows leave error empty, and find("") returns 0, so the
// substring check in the loop passes for them whatever the parser wrote.
struct ParseCase {
  std::vector<std::string> arguments;
  FetchCommand command;
  std::string error;  // a part of the error, for Invalid
};

TEST(FetchArgumentsTest, ReadsTheFormsOfTheCommandLine) {
  FetchRequest request;
  std::string error;
  // Options stand before and between the plain arguments here, and --secure takes the two
  // arguments after it, so "first" and "second" are not counted as server and path.
  ASSERT_EQ(ParseFetchArguments({"--secure", "first", "second", "--port", "6000", "--log", "f.log", "10.0.0.1",
                                 "Brindle\\Brindle.dll", "out/Brindle.dll"},
                                request, error),
            FetchCommand::Run)
      << error;
  EXPECT_EQ(request.server, "10.0.0.1");
  EXPECT_EQ(request.port, 6000);
  EXPECT_EQ(request.serverPath, u"Brindle\\Brindle.dll");
  EXPECT_EQ(request.localPath, u"out/Brindle.dll");
  EXPECT_TRUE(request.secure);
  EXPECT_FALSE(request.streamed);
  EXPECT_EQ(request.secureText1, u"first");
  EXPECT_EQ(request.secureText2, u"second");
  EXPECT_EQ(request.logPath, u"f.log");

  FetchRequest plain;
  // "--" ends the options and is not itself an argument: this line leaves only host and -odd-name,
  // one short of the three needed. The next one adds "a" and is accepted, with "-odd" taken as a
  // path despite its dash.
  ASSERT_EQ(ParseFetchArguments({"--streamed", "host", "--", "-odd-name"}, plain, error), FetchCommand::Invalid);
  ASSERT_EQ(ParseFetchArguments({"--streamed", "host", "a", "--", "-odd"}, plain, error), FetchCommand::Run);
  EXPECT_TRUE(plain.streamed);
  // No --port was given, so this is the default port.
  EXPECT_EQ(plain.port, 60003);
  EXPECT_EQ(plain.localPath, u"-odd");
}

TEST(FetchArgumentsTest, RefusesBadCommandLinesWithAReason) {
  // One character more than the 259 that a path may have.
  const std::string longPath(260, 'p');
  // The numeric rows sit just outside the limits: ports 0 and 65536 around 1 to 65535, 65
  // characters for TEXT1 and 33 for TEXT2. "60x" shows that a number followed by other characters
  // is refused instead of being read as 60.
  const ParseCase cases[] = {
      {{"--help"}, FetchCommand::Help, ""},
      {{"host", "a", "b", "-h"}, FetchCommand::Help, ""},
      {{}, FetchCommand::Invalid, "expected SERVER SERVER-PATH LOCAL-PATH"},
      {{"host", "a"}, FetchCommand::Invalid, "expected"},
      {{"host", "a", "b", "c"}, FetchCommand::Invalid, "expected"},
      {{"--streamed", "--secure", "x", "y", "h", "a", "b"}, FetchCommand::Invalid, "exclude each other"},
      {{"h", "a", "b", "--secure", "only-one"}, FetchCommand::Invalid, "--secure needs two texts"},
      {{"--port", "0", "h", "a", "b"}, FetchCommand::Invalid, "--port"},
      {{"--port", "65536", "h", "a", "b"}, FetchCommand::Invalid, "--port"},
      {{"--port", "60x", "h", "a", "b"}, FetchCommand::Invalid, "--port"},
      {{"h", "a", "b", "--port"}, FetchCommand::Invalid, "--port"},
      {{"--verbose", "h", "a", "b"}, FetchCommand::Invalid, "unknown option --verbose"},
      {{"h", longPath, "b"}, FetchCommand::Invalid, "SERVER-PATH is longer than 259"},
      {{"h", "a", longPath}, FetchCommand::Invalid, "LOCAL-PATH is longer than 259"},
      {{"--secure", std::string(65, 'x'), "y", "h", "a", "b"}, FetchCommand::Invalid, "TEXT1 is longer than 64"},
      {{"--secure", "x", std::string(33, 'y'), "h", "a", "b"}, FetchCommand::Invalid, "TEXT2 is longer than 32"},
      {{"", "a", "b"}, FetchCommand::Invalid, "must not be empty"},
  };
  for (const ParseCase& c : cases) {
    FetchRequest request;
    std::string error;
    EXPECT_EQ(ParseFetchArguments(c.arguments, request, error), c.command) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Texts that fill their fields exactly are fine: the record keeps no terminator for them.
  FetchRequest full;
  std::string error;
  EXPECT_EQ(ParseFetchArguments({"--secure", std::string(64, 'x'), std::string(32, 'y'), "h", std::string(259, 'p'), "b"},
                                full, error),
            FetchCommand::Run)
      << error;
}

// Runs orrery-fetch against a reference server on its own loopback address.
class FetchProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ready());
    served = scratch.Folder(u"served");
    scratch.Folder(u"served/Brindle");
    secure = scratch.Folder(u"secure");
    registry = scratch.Folder(u"registry");
    // 307217 bytes, an odd length, so a transfer in blocks of any even size ends with a partly
    // filled block.
    content = PatternBytes(300 * 1024 + 17);
    scratch.WriteFile(u"served/Brindle/Brindle.dll", content);
  }

  // Overwrites servedFolder, logSink and listenAddress in the options passed in; the other
  // settings, such as the secure folder or the faults, stay as the test chose them.
  void StartServer(ServerOptions options = {}) {
    options.servedFolder = served;
    options.logSink = [](std::string_view) {};
    // Each test picks its own address of 127.0.3.x; a taken one is skipped.
    for (int last = FirstAddress(); last < 255 && server == nullptr; ++last) {
      options.listenAddress = "127.0.3." + std::to_string(last);
      // A fresh server is built for each address tried. It moves into the fixture only after Start
      // succeeds, which also ends the loop; otherwise it is destroyed before the next try.
      auto candidate = std::make_unique<UpdateServer>(options);
      std::string error;
      if (candidate->Start(&error)) {
        server = std::move(candidate);
        address = options.listenAddress;
      }
    }
    ASSERT_NE(server, nullptr);
  }

  // Hashing the test's name spreads tests that run at the same time over different addresses. The
  // remainder is 0 to 199, so the result is 1 to 200, and the loop in StartServer, which goes up
  // to 254, has at least 55 addresses to try.
  static int FirstAddress() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return 1 + static_cast<int>(std::hash<std::string>()(name) % 200);
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };

  // Runs the program to its end with the UI off and the registry store pointed at the scratch
  // folder, so the store of the machine running the tests plays no part. EXPECT_TRUE is used
  // because the ASSERT macros only work in functions that return void.
  Outcome Fetch(const std::vector<std::string>& arguments) {
    platform::ChildProcess child;
    std::string error;
    EXPECT_TRUE(child.Start(ORRERY_FETCH, arguments,
                            {{"ORRERY_UI", std::string("none")}, {"ORRERY_REGISTRY_DIR", ToUtf8(registry)}}, "", &error))
        << error;
    // Waiting comes first, so the two streams are read after the program has finished writing.
    const int status = child.Wait(kTimeoutMs);
    return Outcome{status, child.StandardOutput(), child.StandardError()};
  }

  std::string Local(std::u16string_view name) { return ToUtf8(scratch.File(name)); }

  // Declared before server, so it is destroyed after it: the server is gone before the folder it
  // serves from.
  ScratchFolder scratch;
  std::u16string served, secure, registry;
  std::string content;
  std::unique_ptr<UpdateServer> server;
  std::string address;
};

TEST_F(FetchProgramTest, FetchesAPublicFileEitherWay) {
  StartServer();
  // Both transfer modes must produce the same bytes from the same server. The empty error text
  // also shows that ORRERY_UI=none prints no progress.
  for (const bool streamed : {false, true}) {
    const std::string out = Local(streamed ? u"streamed.dll" : u"messages.dll");
    std::vector<std::string> arguments = {address, "Brindle\\Brindle.dll", out};
    if (streamed) arguments.insert(arguments.begin(), "--streamed");
    const Outcome fetched = Fetch(arguments);
    EXPECT_EQ(fetched.status, kFetchComplete) << fetched.err;
    EXPECT_EQ(ScratchFolder::ReadAll(FromUtf8(out)), content) << (streamed ? "streamed" : "message-based");
    EXPECT_EQ(fetched.err, "");
  }
}

TEST_F(FetchProgramTest, AMissingFileFailsWithTheServersAnswer) {
  StartServer();
  const Outcome fetched = Fetch({address, "Brindle\\Missing.dll", Local(u"missing.dll")});
  EXPECT_EQ(fetched.status, kFetchFailed);
  const std::string& err = fetched.err;
  // The error text holds two things: the program's own summary, with the default port filled in,
  // and below it the answer the server gave.
  EXPECT_NE(err.find("orrery-fetch: the download of \"Brindle\\Missing.dll\" from " + address + ":60003 failed"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Recvd download response ERROR #1"), std::string::npos) << err;
}

TEST_F(FetchProgramTest, AServerThatDoesNotAnswerFails) {
  // Nobody listens on this port of the address.
  StartServer();
  const Outcome fetched = Fetch({"--port", "1", address, "Brindle\\Brindle.dll", Local(u"none.dll")});
  EXPECT_EQ(fetched.status, kFetchFailed);
  // The port in the message is the one given with --port, not the default.
  EXPECT_NE(fetched.err.find(address + ":1 failed"), std::string::npos) << fetched.err;
}

TEST_F(FetchProgramTest, AnUnresolvableNameAndABadCommandLineAreNamed) {
  // A label of 64 characters is refused by the resolver before it asks anyone, so the test sends
  // no query off this machine.
  const std::string unresolvable = std::string(64, 'n') + ".invalid";
  const Outcome unresolved = Fetch({unresolvable, "a", Local(u"x")});
  EXPECT_EQ(unresolved.status, kFetchFailed);
  EXPECT_NE(unresolved.err.find("cannot resolve the server name \"" + unresolvable + "\""), std::string::npos)
      << unresolved.err;
  // A command line that cannot be parsed has its own exit status and points to the help, unlike a
  // download that fails.
  const Outcome bad = Fetch({"--port", "x"});
  EXPECT_EQ(bad.status, kFetchBadCommandLine);
  EXPECT_NE(bad.err.find("Try 'orrery-fetch --help'."), std::string::npos);
}

TEST_F(FetchProgramTest, HelpDescribesEveryMode) {
  // Help that was asked for counts as success and goes to standard output.
  const Outcome help = Fetch({"--help"});
  EXPECT_EQ(help.status, kFetchComplete);
  for (const char* word : {"--streamed", "--secure TEXT1 TEXT2", "--port N", "60003", "ServerExchangeKey", "ORRERY_UI",
                           "Exit status"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
}

TEST_F(FetchProgramTest, ASecureDownloadUsesTheStoredExchangeKey) {
  scratch.WriteFile(u"secure/Secret.pak", content);
  const std::u16string keyPath = scratch.File(u"server.pem");
  std::unique_ptr<platform::CryptKey> pair;
  // The server gets the private key file; the program gets only the public half, exported as a
  // blob and written to the registry store further down.
  ASSERT_EQ(platform::CreatePrivateKeyFile(keyPath, pair, kServerExchangeKeyBits), platform::kCryptOk);
  std::vector<std::uint8_t> blob;
  ASSERT_EQ(ExportPublicKeyBlob(*pair, blob), 1);
  ServerOptions options;
  options.secureFolder = secure;
  options.privateKeyPath = keyPath;
  StartServer(options);

  const std::string out = Local(u"secret.pak");
  // Has to run before the registry file is written below: the store is still empty, so the program
  // must refuse for lack of the key.
  const Outcome keyless = Fetch({"--secure", "first", "second", address, "Secret.pak", out});
  EXPECT_EQ(keyless.status, kFetchFailed) << "without the key in the store";
  EXPECT_NE(keyless.err.find("needs the server's exchange key"), std::string::npos) << keyless.err;

  static const char kHex[] = "0123456789abcdef";
  std::string value;
  // Writes the blob as comma-separated pairs of hex digits, the form of a hex: value in a .reg
  // file. The byte 0xA4 becomes "a4", high half first.
  for (const std::uint8_t byte : blob) {
    if (!value.empty()) value += ',';
    value += kHex[byte >> 4];
    value += kHex[byte & 15];
  }
  scratch.WriteFile(u"registry/HKEY_LOCAL_MACHINE.reg",
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Haldenworks\\Orrery]\n"
                    "\"ServerExchangeKey\"=hex:" + value + "\n");
  // The arguments are those of the refused run; only the store has changed in between, so the key
  // found there makes the difference.
  const Outcome fetched = Fetch({"--secure", "first", "second", address, "Secret.pak", out});
  EXPECT_EQ(fetched.status, kFetchComplete) << fetched.err;
  EXPECT_EQ(ScratchFolder::ReadAll(FromUtf8(out)), content);
}

TEST_F(FetchProgramTest, TheConsoleBackendShowsProgressAndAnInterruptCancels) {
  ServerOptions options;
  // The server stops sending after ten chunks, which keeps the download unfinished until the
  // interrupt arrives.
  options.faults.stallAfterChunks = 10;
  StartServer(options);
  platform::ChildProcess child;
  std::string error;
  // Started by hand instead of through Fetch, which returns only once the program has ended and
  // leaves no moment to interrupt it.
  ASSERT_TRUE(child.Start(ORRERY_FETCH, {"--streamed", address, "Brindle\\Brindle.dll", Local(u"stalled.dll")},
                          {{"ORRERY_UI", std::string("console")}}, "", &error));
  // Waiting for the progress line makes sure the interrupt hits a running transfer and not the
  // program's start-up.
  ASSERT_TRUE(child.WaitForErrorText("Quenby: Brindle.dll  [", kTimeoutMs)) << child.StandardError();
  child.Interrupt();
  EXPECT_EQ(child.Wait(kTimeoutMs), kFetchCancelled) << child.StandardError();
  EXPECT_NE(child.StandardError().find("orrery-fetch: cancelled"), std::string::npos);
}

}  // namespace
