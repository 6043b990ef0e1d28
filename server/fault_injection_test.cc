// The faults the server injects for testing clients, each seen from a raw client.
#include <gtest/gtest.h>

#include <string>

#include "server/server_test_support.h"

namespace update_server {
namespace {

// Serves one file of 40840 bytes, ten chunks of 4084, so the tests can express faults and offsets
// in whole chunks. Each test starts the server itself, because the faults are part of the options
// given at the start.
class FaultInjectionTest : public ServerFixture {
 protected:
  void StartWithFaults(const FaultOptions& faults) {
    ServerOptions options;
    options.faults = faults;
    StartServer(options);
  }

  const std::string content_ = PatternBytes(4084 * 10, 21);
  void SetUp() override {
    ServerFixture::SetUp();
    scratch_.WriteFile(u"public/ten.bin", content_);
  }
};

TEST_F(FaultInjectionTest, DropAfterChunksThenResumeFromTheOffsetReached) {
  FaultOptions faults;
  faults.dropAfterChunks = 3;
  faults.faultedRequests = 1;
  StartWithFaults(faults);

  RawTestClient first;
  Connect(first);
  ASSERT_TRUE(first.SendFrame(kTypePublicFile, PublicRequest(u"ten.bin", 0)));
  // Reads just the three chunks that the fault lets through, as the server closes instead of
  // sending a fourth.
  const PublicDownload cut = ReadPublicDownload(first, 0, 3);
  ASSERT_TRUE(cut.ok);
  EXPECT_EQ(cut.chunkLengths.size(), 3u);
  EXPECT_TRUE(first.ClosedWithin(2000));

  // The budget of one faulted request is spent: the resumed request runs to the end.
  RawTestClient second;
  Connect(second);
  // Three chunks of 4084 bytes put this offset at 12252. That leaves 28588 bytes, the seven chunks
  // expected below.
  const std::uint32_t reached = static_cast<std::uint32_t>(cut.data.size());
  ASSERT_TRUE(second.SendFrame(kTypePublicFile, PublicRequest(u"ten.bin", reached)));
  const PublicDownload rest = ReadPublicDownload(second, reached);
  ASSERT_TRUE(rest.ok);
  EXPECT_EQ(rest.chunkLengths.size(), 7u);
  // Joined, the two parts must give the whole file, with no byte lost or repeated at the seam.
  EXPECT_TRUE(cut.data + rest.data == content_);
}

TEST_F(FaultInjectionTest, DropAndStallApplyToStreamsInChunkUnits) {
  for (const bool stall : {false, true}) {
    // Fresh options in each pass, so that only one of the two faults is set.
    FaultOptions faults;
    (stall ? faults.stallAfterChunks : faults.dropAfterChunks) = 2;
    StartWithFaults(faults);
    RawTestClient client;
    Connect(client);
    // Offset 100 starts the stream away from a chunk boundary. The fault must count from where the
    // stream began, so 8168 bytes arrive, ending at file offset 8268.
    ASSERT_TRUE(client.SendFrame(kTypeStreamedFile, PublicRequest(u"ten.bin", 100)));
    TestFrame response;
    ASSERT_TRUE(client.ReadFrame(&response));
    ASSERT_EQ(response.U32(0), 0u);
    ASSERT_TRUE(client.SendFrame(kTypeStartStream));
    std::string bytes(2 * 4084, '\0');
    ASSERT_TRUE(client.ReadExactly(bytes.data(), bytes.size()));
    EXPECT_TRUE(bytes == content_.substr(100, 2 * 4084));
    // Both faults send the same bytes and differ in what follows: a stall leaves the connection
    // open and silent, a drop closes it.
    if (stall) {
      EXPECT_TRUE(client.SilentFor(300));
    } else {
      EXPECT_TRUE(client.ClosedWithin(2000));
    }
    server_->Stop();
  }
}

TEST_F(FaultInjectionTest, StallKeepsTheConnectionWithoutSending) {
  FaultOptions faults;
  faults.stallAfterChunks = 1;
  StartWithFaults(faults);
  RawTestClient client;
  Connect(client);
  ASSERT_TRUE(client.SendFrame(kTypePublicFile, PublicRequest(u"ten.bin", 0)));
  const PublicDownload download = ReadPublicDownload(client, 0, 1);
  ASSERT_TRUE(download.ok);
  EXPECT_EQ(download.chunkLengths.size(), 1u);
  EXPECT_TRUE(client.SilentFor(300));
  EXPECT_TRUE(WaitForLogLine("stalling at offset 4084"));
}

TEST_F(FaultInjectionTest, DelayHoldsTheAnswer) {
  FaultOptions faults;
  // Well above the 300 ms of expected silence and well below the 5000 ms read limit, so neither
  // check is close to its edge.
  faults.delayMs = 1000;
  StartWithFaults(faults);
  RawTestClient client;
  Connect(client);
  ASSERT_TRUE(client.SendFrame(kTypePing));
  EXPECT_TRUE(client.SilentFor(300));
  TestFrame answer;
  ASSERT_TRUE(client.ReadFrame(&answer, 5000));
  EXPECT_EQ(answer.type, kTypePing);
}

TEST_F(FaultInjectionTest, JunkAndOversizeFramesComeBeforeTheAnswer) {
  FaultOptions faults;
  faults.junkMessages = 3;
  faults.oversizeFrame = true;
  StartWithFaults(faults);
  RawTestClient client;
  Connect(client);
  ASSERT_TRUE(client.SendFrame(kTypePublicFile, PublicRequest(u"ten.bin", 0)));
  TestFrame frame;
  // The order is fixed: three junk frames, one oversize frame, then the answer. Each read takes
  // one frame, so a frame out of place fails its own check.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.ReadFrame(&frame));
    EXPECT_EQ(frame.type, kTypeJunk);
  }
  ASSERT_TRUE(client.ReadFrame(&frame));
  // The test client sizes its buffer from the frame header and applies no payload limit, so it
  // takes this frame whole and stays in step for the answer.
  EXPECT_EQ(frame.payload.size(), kMaxPayloadBytes + 1);
  const PublicDownload download = ReadPublicDownload(client, 0);
  ASSERT_TRUE(download.ok);
  EXPECT_TRUE(download.data == content_);
}

TEST_F(FaultInjectionTest, CloseWithoutAnswer) {
  FaultOptions faults;
  faults.closeWithoutAnswer = true;
  StartWithFaults(faults);
  RawTestClient client;
  Connect(client);
  ASSERT_TRUE(client.SendFrame(kTypePing));
  std::string rest;
  EXPECT_TRUE(client.ReadToEnd(&rest));
  // ReadToEnd also succeeds on a reset, so the empty buffer is what shows that no answer was sent.
  EXPECT_TRUE(rest.empty());
}

TEST_F(FaultInjectionTest, KeepOpenAfterTheStream) {
  FaultOptions faults;
  faults.keepOpenAfterStream = true;
  StartWithFaults(faults);
  RawTestClient client;
  Connect(client);
  ASSERT_TRUE(client.SendFrame(kTypeStreamedFile, PublicRequest(u"ten.bin", 0)));
  TestFrame response;
  ASSERT_TRUE(client.ReadFrame(&response));
  ASSERT_TRUE(client.SendFrame(kTypeStartStream));
  // Reads exactly the file's length, because with this fault the server does not close and reading
  // to the end would time out.
  std::string bytes(content_.size(), '\0');
  ASSERT_TRUE(client.ReadExactly(bytes.data(), bytes.size()));
  EXPECT_TRUE(bytes == content_);
  EXPECT_TRUE(client.SilentFor(300));
}

TEST_F(FaultInjectionTest, ForcedErrorCodeForFileRequestsOnly) {
  FaultOptions faults;
  faults.forceError = 42;
  StartWithFaults(faults);
  // Both kinds of file request get the forced code although ten.bin exists and the offset is
  // valid, and the second word of the response is 0.
  for (const std::uint16_t type : {kTypePublicFile, kTypeStreamedFile}) {
    RawTestClient client;
    Connect(client);
    ASSERT_TRUE(client.SendFrame(type, PublicRequest(u"ten.bin", 0)));
    TestFrame response;
    ASSERT_TRUE(client.ReadFrame(&response));
    EXPECT_EQ(response.U32(0), 42u);
    EXPECT_EQ(response.U32(4), 0u);
  }
  RawTestClient client;
  Connect(client);
  ASSERT_TRUE(client.SendFrame(kTypePing));
  TestFrame answer;
  ASSERT_TRUE(client.ReadFrame(&answer));
  EXPECT_EQ(answer.type, kTypePing);
}

}  // namespace
}  // namespace update_server
