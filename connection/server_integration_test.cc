// The connection against the real update server, in this process, on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection/server_connection.h"
#include "connection/test_peer.h"
#include "platform/sockets_for_test.h"
#include "server/update_server.h"
#include "support/crc32.h"
#include "support/file_utils.h"
#include "support/log_file.h"
#include "support/registry_store.h"
#include "support/stopwatch.h"
#include "support/transfer_cipher.h"

namespace {

using testpeer::TempFolder;
using testpeer::WaitUntil;

// Runs as a namespace-scope initialiser, ahead of the tests, and keeps the result so that SetUp
// can stop a test whose clock is not ready.
const int kClockReady = Stopwatch::Initialise();

std::string Dotted(std::uint8_t last) { return "127.0.1." + std::to_string(last); }

// A server serving `folder` on 127.0.1.<last>; the address is taken by no other test.
struct RealServer {
  // Starts the server at once and keeps the outcome in started and error instead of failing here,
  // so a test has to check started before it connects. The key path points into the folder that a
  // ServedTree fills, which is why the tests build the tree first and let it go last.
  RealServer(std::uint8_t last, TempFolder& folder, FaultOptions faults = {}) {
    ServerOptions options;
    options.listenAddress = Dotted(last);
    // Port 0 lets the system pick a free port, so clients must ask Port() after Start for the real
    // one.
    options.port = 0;
    options.servedFolder = folder.Path() + u"/public";
    options.secureFolder = folder.Path() + u"/secure";
    options.privateKeyPath = ServerExchangeKeyPath(folder.Path().c_str());
    options.logSink = [](std::string_view) {};
    options.faults = faults;
    server = std::make_unique<UpdateServer>(options);
    started = server->Start(&error);
    address = testpeer::LoopbackAddress(last);
  }
  // Also runs when a test gives up because Start failed, so Stop is then called on a server that
  // is not running.
  ~RealServer() { server->Stop(); }

  std::uint16_t Port() const { return server->Port(); }

  std::unique_ptr<UpdateServer> server;
  std::string error;
  bool started = false;
  std::uint32_t address = 0;
};

// The served tree: public/Brindle/Brindle.dll and secure/Games/Secret.bin, plus the server's key.
struct ServedTree {
  // Makes each parent folder before its child, then writes the same pattern to the public and the
  // secure file, so one contents vector is the expected result for both kinds of download.
  explicit ServedTree(TempFolder& folder, std::size_t bytes) : root(folder) {
    platform::CreateFolder(folder.Path() + u"/public");
    platform::CreateFolder(folder.Path() + u"/public/Brindle");
    platform::CreateFolder(folder.Path() + u"/secure");
    platform::CreateFolder(folder.Path() + u"/secure/Games");
    contents = testpeer::PatternBytes(bytes, 21);
    publicFile = folder.Path() + u"/public/Brindle/Brindle.dll";
    secureFile = folder.Path() + u"/secure/Games/Secret.bin";
    // The chain stops at the first step that fails, so written is true only when both files and
    // the key exist. The last step also fills publicKeyBlob, which a client needs for secure
    // requests.
    written = testpeer::WriteWholeFile(publicFile, contents) && testpeer::WriteWholeFile(secureFile, contents) &&
              MakeServerExchangeKey(folder.Path().c_str(), publicKeyBlob) == 1;
  }
  // Files go before folders and inner folders before outer ones, so each folder is empty when its
  // turn comes.
  ~ServedTree() {
    platform::RemoveFile(publicFile);
    platform::RemoveFile(secureFile);
    platform::RemoveFile(ServerExchangeKeyPath(root.Path().c_str()));
    for (const char16_t* sub : {u"/public/Brindle", u"/public", u"/secure/Games", u"/secure"}) {
      platform::RemoveFolder(root.Path() + sub);
    }
  }

  // A reference, not a copy: the destructor still builds paths from it, so the TempFolder must
  // outlive the tree.
  TempFolder& root;
  std::vector<std::uint8_t> contents;
  std::u16string publicFile;
  std::u16string secureFile;
  std::vector<std::uint8_t> publicKeyBlob;
  bool written = false;
};

class RealServerTest : public ::testing::Test {
 protected:
  // Without a ready clock the time limits in these tests mean nothing, so the test ends here. The
  // CRC table is built before a test body computes its expected CRC.
  void SetUp() override {
    ASSERT_EQ(kClockReady, 1);
    BuildCrc32Table();
  }
};

PublicFileRequest PublicRequest(const char16_t* name) {
  PublicFileRequest request;
  std::memcpy(request.name, name, (std::char_traits<char16_t>::length(name) + 1) * 2);
  return request;
}

// Ignores the result of the wait: on a timeout it returns Pending, which is neither Done nor
// Failed, so the caller's comparison fails by itself.
std::uint32_t WaitDone(ServerConnection& connection, int timeoutMs = 60000) {
  WaitUntil([&] { return connection.GetStatus() != Pending; }, timeoutMs);
  return connection.GetStatus();
}

// Runs two requests in turn on one connection. The second may start only after the first has
// ended, since both report through the same status. The name uses a backslash although the tree
// was made with forward slashes, so the server has to map the separator.
TEST_F(RealServerTest, PingAndCrc) {
  TempFolder folder(u"real-crc");
  {
    ServedTree tree(folder, 123457);
    ASSERT_TRUE(tree.written);
    RealServer server(80, folder);
    ASSERT_TRUE(server.started) << server.error;
    ServerConnection connection(server.address, server.Port());
    connection.RequestPing();
    EXPECT_EQ(WaitDone(connection), Done);
    EXPECT_LT(connection.GetPingSeconds(), 5.0f);
    connection.RequestCrc(u"Brindle\\Brindle.dll");
    EXPECT_EQ(WaitDone(connection), Done);
    EXPECT_EQ(connection.GetCrcAnswer(),
              Crc32OfBuffer(tree.contents.data(), static_cast<std::uint32_t>(tree.contents.size())));
  }
}

// RequestCrc is called once while two requests are set to be closed without an answer, so the
// connection itself has to ask again until the CRC arrives.
TEST_F(RealServerTest, CrcAnswerAfterJunkAndADroppedConnection) {
  TempFolder folder(u"real-junk");
  {
    ServedTree tree(folder, 5000);
    ASSERT_TRUE(tree.written);
    FaultOptions faults;
    faults.closeWithoutAnswer = true;
    faults.faultedRequests = 2;
    RealServer server(81, folder, faults);
    ASSERT_TRUE(server.started) << server.error;
    ServerConnection connection(server.address, server.Port());
    connection.RequestCrc(u"Brindle\\Brindle.dll");
    EXPECT_EQ(WaitDone(connection), Done);
    EXPECT_EQ(connection.GetCrcAnswer(), Crc32OfBuffer(tree.contents.data(), 5000));
  }
}

struct DownloadCase {
  const char* what;
  int streamed;
  FaultOptions faults;
  // Defaults to Done, so a case names a status only when it expects the download to fail.
  std::uint32_t status = Done;
};

// Runs the same download under each fault, message-based and streamed, with a fresh folder, server
// and connection per case so that no state passes from one to the next.
TEST_F(RealServerTest, PublicDownloadsSurviveFaults) {
  std::vector<DownloadCase> cases;
  cases.push_back({"message-based", 0, {}});
  // Shared by a message-based and a streamed case, so both kinds of transfer must resume after the
  // same drops.
  FaultOptions drops;
  drops.dropAfterChunks = 37;
  drops.faultedRequests = 3;
  cases.push_back({"message-based, three drops", 0, drops});
  FaultOptions junk;
  junk.junkMessages = 5;
  junk.faultedRequests = 1;
  cases.push_back({"message-based, junk before the answer", 0, junk});
  FaultOptions oversize;
  oversize.oversizeFrame = true;
  oversize.faultedRequests = 1;
  // A connection lost before the response ends the request.
  cases.push_back({"message-based, oversized frame before the response", 0, oversize, Failed});
  cases.push_back({"streamed", 1, {}});
  cases.push_back({"streamed, three drops", 1, drops});
  FaultOptions stall;
  stall.stallAfterChunks = 50;
  stall.faultedRequests = 1;
  cases.push_back({"streamed, stall", 1, stall});
  FaultOptions open;
  open.keepOpenAfterStream = true;
  open.faultedRequests = 1;
  cases.push_back({"streamed, kept open after the last byte", 1, open});

  // Goes up by one per case: the eight cases take 82 to 89, which must stay clear of the addresses
  // used by the other tests.
  std::uint8_t last = 82;
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder(u"real-public");
    {
      // 1000003 is 3906 * 256 + 67, so the file does not divide evenly into the streamed
      // receiver's 256-byte buffers and its end needs a short chunk.
      ServedTree tree(folder, 1000003);
      ASSERT_TRUE(tree.written);
      RealServer server(last++, folder, c.faults);
      ASSERT_TRUE(server.started) << server.error;
      const std::u16string logPath = folder.File(u"log.txt");
      // Declared before the connection that is given its address, so it is destroyed after it.
      LogFile log;
      log.Open(logPath.c_str(), u"log", false);
      ServerConnection connection(server.address, server.Port());
      connection.SetLog(&log);
      // A stream whose peer has closed yields empty reads until the stall test ends the run, so
      // this limit largely decides how long each faulted run lasts. It is set before the request
      // that it has to govern.
      connection.SetStallLimitForTest(0.3f);
      const std::u16string path = folder.File(u"Brindle.tmp");
      PublicFileRequest request = PublicRequest(u"Brindle\\Brindle.dll");
      connection.RequestPublicFile(request, path.c_str(), c.streamed);
      EXPECT_EQ(WaitDone(connection), c.status) << testpeer::ReadText(logPath);
      if (c.status == Done) {
        EXPECT_TRUE(testpeer::ReadWholeFile(path) == tree.contents);
      } else {
        // A request that ends before the response must leave no bytes at the local path.
        EXPECT_EQ(FileSizeOf(path.c_str()), 0u);
      }
      log.Close();
    }
    }
}

// Checks, for both kinds of transfer, that a running download ends promptly when it is cancelled
// and when its connection is destroyed.
TEST_F(RealServerTest, CancelAndDestructionWhileDataFlows) {
  TempFolder folder(u"real-flow");
  // 64 MiB leaves plenty still to come once the first MiB has arrived, so the transfer is under
  // way when it is interrupted.
  ServedTree tree(folder, 64 * 1024 * 1024);
  ASSERT_TRUE(tree.written);
  RealServer server(100, folder);
  ASSERT_TRUE(server.started) << server.error;
  for (int streamed = 0; streamed < 2; ++streamed) {
    SCOPED_TRACE(streamed != 0 ? "streamed" : "message-based");
    const std::u16string path = folder.File(streamed != 0 ? u"cancelled-s.bin" : u"cancelled-m.bin");
    {
      ServerConnection connection(server.address, server.Port());
      PublicFileRequest request = PublicRequest(u"Brindle\\Brindle.dll");
      connection.RequestPublicFile(request, path.c_str(), streamed);
      ASSERT_TRUE(WaitUntil([&] { return connection.GetReceivedBytes() > 1024 * 1024; }));
      connection.Cancel();
      ASSERT_TRUE(WaitUntil([&] { return connection.GetStatus() != Pending; }, 2000));
      EXPECT_EQ(connection.GetStatus(), Failed);
      // Fewer bytes than the file holds shows that the cancel cut the transfer short and did not
      // merely follow its end.
      EXPECT_LT(connection.GetReceivedBytes(), tree.contents.size());
    }
    auto connection = std::make_unique<ServerConnection>(server.address, server.Port());
    PublicFileRequest request = PublicRequest(u"Brindle\\Brindle.dll");
    connection->RequestPublicFile(request, path.c_str(), streamed);
    ASSERT_TRUE(WaitUntil([&] { return connection->GetReceivedBytes() > 1024 * 1024; }));
    const std::int64_t start = platform::MonotonicNanoseconds();
    connection.reset();
    // The division turns nanoseconds into whole milliseconds, so 999999999 ns counts as 999 and
    // passes. The span covers just the destructor, which has to end a busy transfer within a
    // second.
    EXPECT_LT((platform::MonotonicNanoseconds() - start) / 1000000, 1000);
  }
}

// Sends a missing name message-based and a path that climbs out of the served folder streamed.
// Both must end Failed on the same connection, and the log must show codes 1 and 2.
TEST_F(RealServerTest, RefusedRequestsAreLoggedWithTheirCode) {
  TempFolder folder(u"real-refused");
  {
    ServedTree tree(folder, 100);
    ASSERT_TRUE(tree.written);
    RealServer server(95, folder);
    ASSERT_TRUE(server.started) << server.error;
    const std::u16string logPath = folder.File(u"log.txt");
    LogFile log;
    log.Open(logPath.c_str(), u"log", false);
    ServerConnection connection(server.address, server.Port());
    connection.SetLog(&log);
    const std::u16string path = folder.File(u"out.bin");
    PublicFileRequest missing = PublicRequest(u"Brindle\\Missing.dll");
    connection.RequestPublicFile(missing, path.c_str(), 0);
    EXPECT_EQ(WaitDone(connection), Failed);
    PublicFileRequest outside = PublicRequest(u"..\\..\\etc\\passwd");
    connection.RequestPublicFile(outside, path.c_str(), 1);
    EXPECT_EQ(WaitDone(connection), Failed);
    log.Close();
    const std::string text = testpeer::ReadText(logPath);
    EXPECT_NE(text.find("Recvd download response ERROR #1"), std::string::npos) << text;
    EXPECT_NE(text.find("Recvd download response ERROR #2"), std::string::npos) << text;
    // Neither refused request may create the local file; the streamed handler, for one, opens it
    // only after an accepted response.
    EXPECT_EQ(FileExists(path.c_str()), 0);
  }
}

TEST_F(RealServerTest, SecureDownloadEndToEnd) {
  TempFolder folder(u"real-secure");
  {
    ServedTree tree(folder, 300001);
    ASSERT_TRUE(tree.written);
    FaultOptions drops;
    drops.dropAfterChunks = 20;
    drops.faultedRequests = 2;
    RealServer server(96, folder, drops);
    ASSERT_TRUE(server.started) << server.error;
    // The key goes into the registry before the connection is built, so it is there whenever the
    // connection looks for it.
    SetRegBasePath(RegRootMachine, u"Software\\Haldenworks\\Orrery");
    WriteRegBinary(RegRootMachine, u"", u"ServerExchangeKey", tree.publicKeyBlob.data(),
                   static_cast<std::uint32_t>(tree.publicKeyBlob.size()));
    ServerConnection connection(server.address, server.Port());
    connection.SetStallLimitForTest(0.3f);
    DownloadRequest request;
    request.kind = DownloadSecure;
    // sizeof of the literal includes the terminator: 17 units, 34 bytes.
    std::memcpy(request.name, u"Games\\Secret.bin", sizeof(u"Games\\Secret.bin"));
    const std::u16string path = folder.File(u"secret.bin");
    connection.RequestDownload(request, path.c_str());
    EXPECT_EQ(WaitDone(connection), Done);
    EXPECT_TRUE(testpeer::ReadWholeFile(path) == tree.contents);
    // Has to come before the second connection, which could otherwise find the key and succeed.
    DeleteRegValue(RegRootMachine, u"", u"ServerExchangeKey");

    // Without the key the server cannot read the request.
    ServerConnection keyless(server.address, server.Port());
    DownloadRequest again;
    again.kind = DownloadSecure;
    std::memcpy(again.name, u"Games\\Secret.bin", sizeof(u"Games\\Secret.bin"));
    keyless.RequestDownload(again, path.c_str());
    EXPECT_EQ(WaitDone(keyless), Failed);
    // Ties the failure above to the absent key and not to some other cause.
    EXPECT_FALSE(keyless.HasServerExchangeKey());
  }
}

// The quickest server is added between the two delayed ones, so neither the first nor the last
// entry can win by its position. The results are read right after SelectServer, which must
// therefore have finished probing when it returns.
TEST_F(RealServerTest, SelectionPrefersTheQuickestServer) {
  TempFolder folder(u"real-select");
  {
    ServedTree tree(folder, 10);
    ASSERT_TRUE(tree.written);
    FaultOptions slow;
    slow.delayMs = 120;
    FaultOptions medium;
    medium.delayMs = 60;
    RealServer first(97, folder, slow);
    RealServer second(98, folder);
    RealServer third(99, folder, medium);
    ASSERT_TRUE(first.started && second.started && third.started);
    ServerConnection connection(first.address, first.Port());
    connection.AddServer(second.address, second.Port());
    connection.AddServer(third.address, third.Port());
    connection.SelectServer();
    EXPECT_EQ(connection.GetServerAddress(), second.address);
    EXPECT_EQ(connection.GetServerPort(), second.Port());
    // The slower servers must be marked as well, not just the chosen one.
    for (const ServerEntry& entry : connection.GetServers()) EXPECT_EQ(entry.probeState, 1u);
  }
}

}  // namespace
