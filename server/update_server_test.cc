#include "server/update_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/poller.h"
#include "server/served_name.h"
#include "server/server_test_support.h"
#include "support/crc32.h"

namespace update_server {
namespace {

class UpdateServerTest : public ServerFixture {};

TEST_F(UpdateServerTest, AnswersPingAndLeavesTheCloseToTheClient) {
  StartServer();
  RawTestClient client;
  Connect(client);
  ASSERT_TRUE(client.SendFrame(kTypePing));
  TestFrame answer;
  ASSERT_TRUE(client.ReadFrame(&answer));
  EXPECT_EQ(answer.type, kTypePing);
  EXPECT_TRUE(answer.payload.empty());
  // The server keeps the connection until the client closes it.
  EXPECT_TRUE(client.SilentFor(200));
  client.ShutdownSend();
  EXPECT_TRUE(client.ClosedWithin(2000));
  EXPECT_FALSE(LogLinesWith("ping").empty());
}

TEST_F(UpdateServerTest, AnswersRequestsThatArriveTogetherInOrder) {
  const std::string content = PatternBytes(1000);
  scratch_.WriteFile(u"public/a.bin", content);
  StartServer();
  RawTestClient client;
  Connect(client);
  std::vector<std::uint8_t> batch;
  for (const auto& frame : {std::vector<std::uint8_t>{0, 0, 0, 0}, std::vector<std::uint8_t>{0, 0, 0, 0}}) {
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  const std::vector<std::uint8_t> crc = CrcPayload(u"a.bin");
  batch.push_back(static_cast<std::uint8_t>(crc.size()));
  batch.push_back(0);
  batch.push_back(kTypeCrc);
  batch.push_back(0);
  batch.insert(batch.end(), crc.begin(), crc.end());
  ASSERT_TRUE(client.SendRaw(batch));
  TestFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.type, kTypePing);
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.type, kTypePing);
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.type, kTypeCrc);
  EXPECT_EQ(frame.U32(0), Crc32OfBuffer(content.data(), static_cast<std::uint32_t>(content.size())));
}

TEST_F(UpdateServerTest, CrcOfFilesMissingFilesAndChangedFiles) {
  scratch_.Folder(u"public/Brindle");
  const std::string library = PatternBytes(300000, 7);
  scratch_.WriteFile(u"public/Brindle/Brindle.dll", library);
  scratch_.WriteFile(u"public/empty.bin", "");
  StartServer();

  const auto crcOf = [&](std::u16string_view name) {
    RawTestClient client;
    EXPECT_TRUE(client.Connect(address_, server_->Port()));
    EXPECT_TRUE(client.SendFrame(kTypeCrc, CrcPayload(name)));
    TestFrame answer;
    EXPECT_TRUE(client.ReadFrame(&answer));
    EXPECT_EQ(answer.type, kTypeCrc);
    EXPECT_EQ(answer.payload.size(), 4u);
    return answer.U32(0);
  };
  const std::uint32_t expected = Crc32OfBuffer(library.data(), static_cast<std::uint32_t>(library.size()));
  EXPECT_EQ(crcOf(u"Brindle\\Brindle.dll"), expected);
  EXPECT_EQ(crcOf(u"Brindle/Brindle.dll"), expected);
  EXPECT_EQ(crcOf(u"Brindle\\Missing.dll"), 0u);
  EXPECT_EQ(crcOf(u"Brindle"), 0u);
  EXPECT_EQ(crcOf(u"empty.bin"), 0u);

  // A new copy of the file is checksummed again, not answered from the cache.
  const std::string update = PatternBytes(300001, 8);
  scratch_.WriteFile(u"public/Brindle/Brindle.dll", update);
  EXPECT_EQ(crcOf(u"Brindle\\Brindle.dll"), Crc32OfBuffer(update.data(), static_cast<std::uint32_t>(update.size())));
}

TEST_F(UpdateServerTest, PublicDownloadSendsChunksInOrderFromTheOffset) {
  const std::string content = PatternBytes(4084 * 3 + 1000, 3);
  scratch_.WriteFile(u"public/file.bin", content);
  scratch_.WriteFile(u"public/empty.bin", "");
  StartServer();

  struct Case {
    std::u16string name;
    std::uint32_t offset;
    std::uint32_t size;
  };
  const Case cases[] = {
      {u"file.bin", 0, static_cast<std::uint32_t>(content.size())},
      {u"file.bin", 5000, static_cast<std::uint32_t>(content.size())},
      // Offset at the end: one empty data message ends the client's wait.
      {u"file.bin", static_cast<std::uint32_t>(content.size()), static_cast<std::uint32_t>(content.size())},
      {u"empty.bin", 0, 0},
  };
  for (const Case& c : cases) {
    RawTestClient client;
    Connect(client);
    ASSERT_TRUE(client.SendFrame(kTypePublicFile, PublicRequest(c.name, c.offset)));
    const PublicDownload download = ReadPublicDownload(client, c.offset);
    ASSERT_TRUE(download.ok);
    EXPECT_EQ(download.response.U32(0), 0u);
    EXPECT_EQ(download.response.U32(4), c.size);
    const std::string expected = c.name == u"file.bin" ? content.substr(c.offset) : std::string();
    EXPECT_EQ(download.data, expected);
    std::uint32_t next = c.offset;
    for (std::size_t i = 0; i < download.chunkOffsets.size(); ++i) {
      EXPECT_EQ(download.chunkOffsets[i], next);
      EXPECT_LE(download.chunkLengths[i], 4084u);
      next += download.chunkLengths[i];
    }
    if (c.offset == c.size) {
      ASSERT_EQ(download.chunkLengths.size(), 1u);
      EXPECT_EQ(download.chunkLengths[0], 0u);
      EXPECT_EQ(download.chunkOffsets[0], c.size);
    }
    EXPECT_TRUE(client.SilentFor(100));
  }
}

TEST_F(UpdateServerTest, StreamedDownloadWaitsForTheStartThenSendsPlainBytesAndCloses) {
  const std::string content = PatternBytes(1000000, 5);
  scratch_.WriteFile(u"public/stream.bin", content);
  StartServer();
  for (const std::uint32_t offset : {0u, 123457u, 1000000u}) {
    RawTestClient client;
    Connect(client);
    ASSERT_TRUE(client.SendFrame(kTypeStreamedFile, PublicRequest(u"stream.bin", offset)));
    TestFrame response;
    ASSERT_TRUE(client.ReadFrame(&response));
    EXPECT_EQ(response.type, kTypeStreamedResponse);
    EXPECT_EQ(response.U32(0), 0u);
    EXPECT_EQ(response.U32(4), content.size());
    // Nothing may follow the response before the start message.
    EXPECT_TRUE(client.SilentFor(150));
    ASSERT_TRUE(client.SendFrame(kTypeStartStream));
    std::string bytes;
    ASSERT_TRUE(client.ReadToEnd(&bytes));
    EXPECT_TRUE(bytes == content.substr(offset)) << "offset " << offset << ": " << bytes.size() << " bytes";
  }
}

TEST_F(UpdateServerTest, DownloadErrorsAreAnsweredWithTheirCodes) {
  scratch_.WriteFile(u"public/small.bin", "12345");
  scratch_.Folder(u"public/folder");
  StartServer();
  struct Case {
    std::uint16_t type;
    std::vector<std::uint8_t> payload;
    std::uint32_t error;
  };
  std::vector<std::uint8_t> shortRecord = PublicRequest(u"small.bin", 0);
  shortRecord.pop_back();
  std::vector<std::uint8_t> longRecord = PublicRequest(u"small.bin", 0);
  longRecord.push_back(0);
  const Case cases[] = {
      {kTypePublicFile, PublicRequest(u"missing.bin", 0), kServerErrNotFound},
      {kTypeStreamedFile, PublicRequest(u"missing.bin", 0), kServerErrNotFound},
      {kTypePublicFile, PublicRequest(u"folder", 0), kServerErrNotFound},
      {kTypePublicFile, PublicRequest(u"small.bin\\x", 0), kServerErrNotFound},
      {kTypePublicFile, PublicRequest(u"small.bin", 6), kServerErrBadOffset},
      {kTypeStreamedFile, PublicRequest(u"small.bin", 6), kServerErrBadOffset},
      {kTypePublicFile, shortRecord, kServerErrBadRequest},
      {kTypePublicFile, longRecord, kServerErrBadRequest},
      {kTypeStreamedFile, {}, kServerErrBadRequest},
      {kTypeSecureDownload, std::vector<std::uint8_t>(100, 0), kServerErrNoSecure},
  };
  for (const Case& c : cases) {
    RawTestClient client;
    Connect(client);
    ASSERT_TRUE(client.SendFrame(c.type, c.payload));
    TestFrame response;
    ASSERT_TRUE(client.ReadFrame(&response)) << "type " << c.type;
    EXPECT_EQ(response.type, c.type == kTypePublicFile ? kTypeDownloadResponse : kTypeStreamedResponse);
    EXPECT_EQ(response.payload.size(), 8u);
    EXPECT_EQ(response.U32(0), c.error) << "type " << c.type << ", " << c.payload.size() << " bytes";
    EXPECT_EQ(response.U32(4), 0u);
    EXPECT_TRUE(client.SilentFor(50));
  }
}

TEST_F(UpdateServerTest, HostileNamesGetAnErrorAndALogLineAndNeverAByteFromOutside) {
  scratch_.Folder(u"public/Brindle");
  scratch_.WriteFile(u"public/Brindle/Brindle.dll", "library");
  StartServer();
  const std::u16string hostile[] = {
      u"..\\secret.txt",
      u"../secret.txt",
      u"Brindle\\..\\..\\secret.txt",
      u"Brindle\\..\\Brindle\\Brindle.dll",
      u"\\secret.txt",
      u"/etc/passwd",
      u"\\\\server\\share\\secret.txt",
      u"C:\\secret.txt",
      u"C:secret.txt",
      u"Brindle\\Brindle.dll:stream",
      u"Brindle\\\\Brindle.dll",
      std::u16string(u"Brindle\\Brindle.dll\0..\\secret.txt", 34),
      std::u16string(u"Brindle\\") + char16_t(0xDC01) + u".dll",
      u"Brindle\\Bri\x01ndle.dll",
      std::u16string(300, u'a'),
  };
  for (const std::u16string& name : hostile) {
    const std::size_t before = LogLinesWith("error 2").size() + LogLinesWith("refused").size();
    // The name goes into a request record as far as it fits: a 300-unit name fills all 260 units.
    std::vector<std::uint8_t> record(kPublicRequestBytes, 0);
    StoreNameField(record.data(), name);
    for (const std::uint16_t type : {kTypePublicFile, kTypeStreamedFile}) {
      RawTestClient client;
      Connect(client);
      ASSERT_TRUE(client.SendFrame(type, record));
      TestFrame response;
      ASSERT_TRUE(client.ReadFrame(&response)) << LoggableName(name);
      EXPECT_EQ(response.U32(0), kServerErrBadName) << LoggableName(name);
      if (type == kTypeStreamedFile) {
        ASSERT_TRUE(client.SendFrame(kTypeStartStream));
      }
      std::string rest;
      client.ShutdownSend();
      EXPECT_TRUE(client.ReadToEnd(&rest));
      EXPECT_EQ(rest.find("TOP SECRET"), std::string::npos);
      EXPECT_EQ(rest.find("library"), std::string::npos);
    }
    RawTestClient client;
    Connect(client);
    ASSERT_TRUE(client.SendFrame(kTypeCrc, CrcPayload(name)));
    TestFrame answer;
    ASSERT_TRUE(client.ReadFrame(&answer));
    EXPECT_EQ(answer.type, kTypeCrc);
    EXPECT_EQ(answer.U32(0), 0u) << LoggableName(name);
    client.Close();
    ASSERT_TRUE(WaitForLogLine("CRC"));
    EXPECT_EQ(LogLinesWith("error 2").size() + LogLinesWith("refused").size(), before + 3) << LoggableName(name);
  }
  // No hostile name can inject a line break into the log.
  std::lock_guard<std::mutex> hold(logLock_);
  for (const std::string& line : log_) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST_F(UpdateServerTest, MalformedFramesAndUnknownTypesCloseTheConnection) {
  scratch_.WriteFile(u"public/a.bin", "abc");
  StartServer();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* logged;
  };
  std::vector<std::uint8_t> oversize = {0xFD, 0x0F, 0x00, 0x00};  // 4093 payload bytes announced
  oversize.resize(4 + 4093, 0);
  const Case cases[] = {
      {"unknown type", {0, 0, 77, 0}, "unknown message type 77"},
      {"start without a request", {0, 0, kTypeStartStream, 0}, "unknown message type 26"},
      {"oversize frame", oversize, "exceeds 4092"},
      {"largest length field", {0xFF, 0xFF, 0, 0}, "exceeds 4092"},
  };
  for (const Case& c : cases) {
    RawTestClient client;
    Connect(client);
    ASSERT_TRUE(client.SendRaw(c.bytes)) << c.what;
    std::string rest;
    EXPECT_TRUE(client.ReadToEnd(&rest)) << c.what;
    EXPECT_TRUE(rest.empty()) << c.what;
    EXPECT_TRUE(WaitForLogLine(c.logged)) << c.what;
  }
  // Malformed CRC queries still get an answer: a client retries a dropped query without end.
  const std::vector<std::vector<std::uint8_t>> crcPayloads = {{}, {'a'}, {'a', 0, 'b', 0}, {'a', 0, 0}};
  for (const auto& payload : crcPayloads) {
    RawTestClient client;
    Connect(client);
    ASSERT_TRUE(client.SendFrame(kTypeCrc, payload));
    TestFrame answer;
    ASSERT_TRUE(client.ReadFrame(&answer)) << payload.size() << " bytes";
    EXPECT_EQ(answer.type, kTypeCrc);
    EXPECT_EQ(answer.U32(0), 0u);
  }
  // A streamed request must be followed by the start message and nothing else.
  RawTestClient client;
  Connect(client);
  ASSERT_TRUE(client.SendFrame(kTypeStreamedFile, PublicRequest(u"a.bin", 0)));
  TestFrame response;
  ASSERT_TRUE(client.ReadFrame(&response));
  ASSERT_EQ(response.U32(0), 0u);
  ASSERT_TRUE(client.SendFrame(kTypePing));
  std::string rest;
  EXPECT_TRUE(client.ReadToEnd(&rest));
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(WaitForLogLine("where the start message was expected"));
}

TEST_F(UpdateServerTest, SilentAndHalfFinishedConnectionsTimeOut) {
  scratch_.WriteFile(u"public/a.bin", "abc");
  ServerOptions options;
  options.idleTimeoutMs = 300;
  StartServer(options);

  RawTestClient silent;
  Connect(silent);
  RawTestClient partial;
  Connect(partial);
  ASSERT_TRUE(partial.SendRaw(std::vector<std::uint8_t>{10, 0, 2}));
  RawTestClient neverStarts;
  Connect(neverStarts);
  ASSERT_TRUE(neverStarts.SendFrame(kTypeStreamedFile, PublicRequest(u"a.bin", 0)));
  TestFrame response;
  ASSERT_TRUE(neverStarts.ReadFrame(&response));

  EXPECT_TRUE(silent.ClosedWithin(5000));
  EXPECT_TRUE(partial.ClosedWithin(5000));
  std::string rest;
  EXPECT_TRUE(neverStarts.ReadToEnd(&rest));
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(WaitForLogLine("no progress"));
}

TEST_F(UpdateServerTest, AThousandClientsAtOnceOnOneLoopAndOnSeveral) {
  constexpr int kClients = 1000;
  ASSERT_GE(platform::RaiseOpenFileLimit(2 * kClients + 100), 2 * kClients + 100)
      << "the test needs about two descriptors per client";
  const std::string content = PatternBytes(20000, 11);
  scratch_.WriteFile(u"public/shared.bin", content);
  for (const int loops : {1, 4}) {
    SCOPED_TRACE(std::to_string(loops) + " event loops");
    ServerOptions options;
    options.eventLoops = loops;
    StartServer(options);
    std::vector<std::unique_ptr<RawTestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<RawTestClient>());
      ASSERT_TRUE(clients.back()->Connect(address_, server_->Port())) << "client " << i;
    }
    // Every client asks before any reads, so all requests are in flight together.
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(clients[i]->SendFrame(kTypePublicFile, PublicRequest(u"shared.bin", 0)));
    }
    for (int i = 0; i < kClients; ++i) {
      const PublicDownload download = ReadPublicDownload(*clients[i], 0);
      ASSERT_TRUE(download.ok) << "client " << i;
      ASSERT_TRUE(download.data == content) << "client " << i;
    }
    for (auto& client : clients) client->ShutdownSend();
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(clients[i]->ClosedWithin(5000)) << "client " << i;
    server_->Stop();
  }
}

TEST_F(UpdateServerTest, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
  ServerOptions options;
  options.maxConnections = 2;
  StartServer(options);
  RawTestClient first, second, third;
  Connect(first);
  Connect(second);
  TestFrame answer;
  for (RawTestClient* client : {&first, &second}) {
    ASSERT_TRUE(client->SendFrame(kTypePing));
    ASSERT_TRUE(client->ReadFrame(&answer));
  }
  // The third is queued by the system but not taken: no answer, and no close either.
  Connect(third);
  ASSERT_TRUE(third.SendFrame(kTypePing));
  EXPECT_TRUE(third.SilentFor(300));
  EXPECT_TRUE(WaitForLogLine("connection limit of 2 reached"));
  first.Close();
  ASSERT_TRUE(third.ReadFrame(&answer));
  EXPECT_EQ(answer.type, kTypePing);
}

TEST_F(UpdateServerTest, StartReportsWhatIsWrong) {
  struct Case {
    const char* what;
    std::function<void(ServerOptions&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"missing folder", [&](ServerOptions& o) { o.servedFolder = scratch_.Root() + u"/missing"; }, "not a folder"},
      {"bad address", [](ServerOptions& o) { o.listenAddress = "localhost"; }, "not an IPv4 address"},
      {"secure folder without key", [&](ServerOptions& o) { o.secureFolder = publicFolder_; }, "private key"},
      {"unreadable key", [&](ServerOptions& o) { o.privateKeyPath = scratch_.Root() + u"/none.pem"; }, "private key"},
      {"zero idle time", [](ServerOptions& o) { o.idleTimeoutMs = 0; }, "idle"},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.servedFolder = publicFolder_;
    options.listenAddress = "127.0.2.1";
    options.port = 0;
    options.logSink = [](std::string_view) {};
    c.change(options);
    UpdateServer server(options);
    std::string error;
    EXPECT_FALSE(server.Start(&error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }

  StartServer();
  ServerOptions taken;
  taken.servedFolder = publicFolder_;
  taken.listenAddress = listenAddress_;
  taken.port = server_->Port();
  taken.logSink = [](std::string_view) {};
  UpdateServer second(taken);
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_NE(error.find("address in use"), std::string::npos) << error;
}

TEST_F(UpdateServerTest, StopClosesOpenConnections) {
  StartServer();
  RawTestClient client;
  Connect(client);
  ASSERT_TRUE(client.SendFrame(kTypePing));
  TestFrame answer;
  ASSERT_TRUE(client.ReadFrame(&answer));
  server_->Stop();
  EXPECT_TRUE(client.ClosedWithin(2000));
  server_->Stop();
}

}  // namespace
}  // namespace update_server
