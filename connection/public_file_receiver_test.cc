/*
 * Runs public file downloads through a real ServerConnection against a scripted peer on its own
 * thread. A Plan tells the peer how to behave on one connection, so a list of plans describes a
 * download with its reconnections. The tests start a request, wait until the status leaves
 * Pending, and then compare the local file, the log and the offsets the peer was asked for. They
 * cover whole downloads, resuming, refusals, malformed data, cancelling and local files that
 * cannot be opened or written.
 */
#include "connection/public_file_receiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "connection/test_peer.h"
#include "platform/clock.h"
#include "platform/sockets_for_test.h"
#include "support/file_utils.h"
#include "support/log_file.h"
#include "support/stopwatch.h"

namespace {

using testpeer::Frame;
using testpeer::PeerSocket;
using testpeer::TempFolder;
using testpeer::TestPeer;
using testpeer::WaitUntil;

// Runs while the program's globals are set up, before the first test; CompleteDownload checks the
// result.
const int kClockReady = Stopwatch::Initialise();

// What the peer does on one connection once it has read the request.
struct Plan {
  // Any value but 0 refuses the request with that error number, and no data follows.
  std::uint32_t error = 0;
  int chunks = -1;              // chunks to send before dropping (-1: to the end)
  bool halfFrameAtDrop = false;  // the drop cuts a frame in two
  bool oversizeAtDrop = false;   // the drop is a frame announcing more than 4092 bytes
  bool junkBeforeResponse = false;
  int jumpAtChunk = -1;          // this chunk claims an offset one chunk ahead
  std::uint32_t extraBytes = 0;  // the last chunk carries this many bytes past the file
  bool holdAtDrop = false;       // instead of dropping, keep the connection open and silent
};

// Serves one file in chunks of chunkBytes, following the plan of the connection. plans, file and
// chunkBytes are set before the thread starts. types and offsets are filled by that thread, so
// they are read under the mutex or after Stop.
struct PublicPeer {
  explicit PublicPeer(std::uint8_t last, std::vector<std::uint8_t> contents, std::uint32_t chunk)
      : peer(last), file(std::move(contents)), chunkBytes(chunk) {}
  // The peer's thread reads the members below: it must end before they go.
  ~PublicPeer() { peer.Stop(); }

  void Start(std::vector<Plan> connectionPlans) {
    // Stored before the peer starts, because its thread reads them without a lock.
    plans = std::move(connectionPlans);
    peer.Start([this](PeerSocket& socket, int index) { Serve(socket, index); });
  }

  void Serve(PeerSocket& socket, int index) {
    Frame request;
    if (!socket.ReadFrame(request)) return;
    // A connection beyond the list gets the default plan, which serves the file to its end.
    const Plan plan = index < static_cast<int>(plans.size()) ? plans[index] : Plan();
    std::uint32_t offset = 0;
    // The offset is the last word of the 524-byte record. A request of another size counts as
    // offset 0.
    if (request.payload.size() == 524) std::memcpy(&offset, request.payload.data() + 520, 4);
    {
      std::lock_guard<std::mutex> lock(mutex);
      types.push_back(request.type);
      offsets.push_back(offset);
    }
    if (plan.junkBeforeResponse) {
      // A well-formed data frame: offset 0, length 4 and four bytes. Its place before the response
      // is the one thing wrong with it.
      const std::uint8_t junk[12] = {0, 0, 0, 0, 4, 0, 0, 0, 'J', 'U', 'N', 'K'};
      socket.SendFrame(kMsgFileData, junk, sizeof junk);
    }
    // The size is that of the whole file, also when the request resumes in the middle.
    socket.SendWords(kMsgDownloadResponse, plan.error, static_cast<std::uint32_t>(file.size()));
    if (plan.error != 0) {
      socket.WaitClosed();
      return;
    }
    int sent = 0;
    // Starts at the requested offset, while sent counts the chunks of this connection alone.
    for (std::uint32_t at = offset; at < file.size(); at += chunkBytes, ++sent) {
      // With chunks at -1 this is never true, so the loop runs to the end of the file.
      if (sent == plan.chunks) {
        if (plan.halfFrameAtDrop) {
          // The header announces 200 payload bytes but two follow. The client has to discard this
          // remainder and not join it to the data of its next connection.
          const std::uint8_t half[6] = {200, 0, kMsgFileData, 0, 1, 2};
          socket.SendRaw(half, sizeof half);
        }
        if (plan.oversizeAtDrop) {
          std::vector<std::uint8_t> big(4100, 0);
          // One more than the 4092 bytes a frame may announce. The payload is sent in full, so it
          // is the announced length that the client has to object to. The peer then waits for the
          // client to close.
          const std::uint16_t length = 4093;
          std::memcpy(big.data(), &length, 2);
          big[2] = kMsgFileData;
          socket.SendRaw(big.data(), big.size());
          socket.WaitClosed();
        }
        // Returning would end the connection; waiting here leaves the client with nothing to read
        // and no drop to notice.
        if (plan.holdAtDrop) socket.WaitClosed(10000);
        return;
      }
      std::uint32_t n = std::min<std::uint32_t>(chunkBytes, static_cast<std::uint32_t>(file.size()) - at);
      const bool last = at + n >= file.size();
      // The 0xEE fill remains only in the extra bytes, so they would show up in the local file if
      // the client kept them.
      std::vector<std::uint8_t> payload(8 + n + (last ? plan.extraBytes : 0), 0xEE);
      // In a jump the data stays that of the true position; just the claimed offset is one chunk
      // too high.
      const std::uint32_t claimed = sent == plan.jumpAtChunk ? at + chunkBytes : at;
      const std::uint32_t length = n + (last ? plan.extraBytes : 0);
      std::memcpy(payload.data(), &claimed, 4);
      std::memcpy(payload.data() + 4, &length, 4);
      std::memcpy(payload.data() + 8, file.data() + at, n);
      if (!socket.SendFrame(kMsgFileData, payload.data(), static_cast<std::uint16_t>(payload.size()))) {
        return;
      }
    }
  }

  std::vector<std::uint32_t> Offsets() {
    std::lock_guard<std::mutex> lock(mutex);
    return offsets;
  }

  TestPeer peer;
  std::vector<std::uint8_t> file;
  std::uint32_t chunkBytes;
  std::vector<Plan> plans;
  std::mutex mutex;
  std::vector<std::uint16_t> types;
  std::vector<std::uint32_t> offsets;
};

// A connection with a log file of its own in the test's folder, so that a test can check what the
// receiver reported.
struct Client {
  Client(PublicPeer& server, TempFolder& folder)
      : connection(server.peer.Address(), server.peer.Port()), logPath(folder.File(u"log.txt")) {
    log.Open(logPath.c_str(), u"test log", false);
    connection.SetLog(&log);
  }

  // Waits up to 20 s and returns the status at that moment, so a stuck download comes back as
  // Pending and fails the comparison. The request is passed on by reference, and ResumeRule looks
  // at its offset afterwards.
  std::uint32_t Run(PublicFileRequest& request, const std::u16string& path) {
    connection.RequestPublicFile(request, path.c_str(), 0);
    WaitUntil([&] { return connection.GetStatus() != Pending; }, 20000);
    return connection.GetStatus();
  }

  std::string LogText() { return testpeer::ReadText(logPath); }

  ServerConnection connection;
  std::u16string logPath;
  LogFile log;
};

PublicFileRequest RequestFor(const char16_t* name, std::uint32_t offset = 0) {
  PublicFileRequest request;
  // Copies the terminating zero as well: "file.bin" is 9 units, 18 bytes. The length is not
  // checked, so the name must fit the request's array.
  std::memcpy(request.name, name, (std::char_traits<char16_t>::length(name) + 1) * 2);
  request.offset = offset;
  return request;
}

TEST(PublicFileReceiver, CompleteDownload) {
  ASSERT_EQ(kClockReady, 1);
  TempFolder folder(u"public-complete");
  PublicPeer server(40, testpeer::PatternBytes(10000), 1000);
  server.Start({Plan()});
  Client client(server, folder);
  const std::u16string path = folder.File(u"file.bin");
  PublicFileRequest request = RequestFor(u"Brindle\\Brindle.dll");
  EXPECT_EQ(client.Run(request, path), Done);
  EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);
  EXPECT_EQ(client.connection.GetFileSize(), 10000u);
  EXPECT_EQ(client.connection.GetReceivedBytes(), 10000u);
  const std::string log = client.LogText();
  EXPECT_NE(log.find("Sending download request (Public File Brindle\\Brindle.dll : Offset 0)"), std::string::npos);
  EXPECT_NE(log.find("Recvd download response (File Size = 10000)"), std::string::npos);
  // 10000 bytes in chunks of 1000.
  EXPECT_NE(log.find("Received file in 10 packets"), std::string::npos);
  // Ends the peer's thread, after which types can be read without the mutex.
  server.peer.Stop();
  EXPECT_EQ(server.types, std::vector<std::uint16_t>{kMsgPublicFileRequest});
}

// Remembers the sizes and the status it could read at each call.
class SizeRecorder final : public ConnectionListener {
 public:
  struct Seen {
    std::uint32_t status;
    std::uint32_t fileSize;
    std::uint32_t receivedBytes;
  };

  explicit SizeRecorder(const ServerConnection& connection) : connection_(connection) {}

  void OnConnectionChanged() override {
    // Called on the thread that made the change, so the values read here belong to this call or
    // are newer. The lock is for Calls, which runs on the test's thread.
    const Seen seen{connection_.GetStatus(), connection_.GetFileSize(), connection_.GetReceivedBytes()};
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(seen);
  }

  std::vector<Seen> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  const ServerConnection& connection_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST(PublicFileReceiver, TheListenerHearsEverySizeBeforeTheEnd) {
  TempFolder folder(u"public-listener");
  PublicPeer server(41, testpeer::PatternBytes(10000), 1000);
  server.Start({Plan()});
  Client client(server, folder);
  SizeRecorder recorder(client.connection);
  client.connection.SetListener(&recorder);
  PublicFileRequest request = RequestFor(u"Brindle\\Brindle.dll");
  EXPECT_EQ(client.Run(request, folder.File(u"file.bin")), Done);
  // The recorder is destroyed before the client, so the connection must let go of it first.
  client.connection.RemoveListener(&recorder);
  std::vector<std::uint32_t> received;
  std::size_t end = 0;
  const std::vector<SizeRecorder::Seen> calls = recorder.Calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Keeps the sizes seen while the download ran and drops repeats. The leading 0 comes from a
    // call made once the file size was known but no data had arrived.
    if (calls[i].status == Pending && calls[i].fileSize == 10000 &&
        (received.empty() || received.back() != calls[i].receivedBytes)) {
      received.push_back(calls[i].receivedBytes);
    }
    // Keeps the first call that saw Done. 0 stands for "not found", which the assertion below
    // relies on.
    if (calls[i].status == Done && end == 0) end = i;
  }
  ASSERT_NE(end, 0u);
  EXPECT_EQ(end, calls.size() - 1) << "the end is the last thing told";
  EXPECT_EQ(calls[end].receivedBytes, 10000u) << "the sizes are stored before the status";
  // The exact list shows that no chunk was passed over: one call for each 1000 bytes, in order.
  const std::vector<std::uint32_t> everyChunk = {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000};
  EXPECT_EQ(received, everyChunk);
}

// Each connection ends in a different way, and the next request must start exactly behind the last
// whole chunk.
TEST(PublicFileReceiver, ResumesAfterDropsAtSeveralPoints) {
  TempFolder folder(u"public-drops");
  PublicPeer server(41, testpeer::PatternBytes(10000, 7), 1000);
  Plan dropAfterThree;
  dropAfterThree.chunks = 3;
  Plan halfFrame;
  halfFrame.chunks = 1;
  halfFrame.halfFrameAtDrop = true;
  Plan oversize;
  oversize.chunks = 2;
  oversize.oversizeAtDrop = true;
  Plan dropAtOnce;
  // Accepts the request and drops without data, so the same offset has to be asked for twice.
  dropAtOnce.chunks = 0;
  server.Start({dropAfterThree, halfFrame, oversize, dropAtOnce, Plan()});
  Client client(server, folder);
  const std::u16string path = folder.File(u"file.bin");
  PublicFileRequest request = RequestFor(u"big.bin");
  EXPECT_EQ(client.Run(request, path), Done);
  EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);
  // Three chunks bring the file to 3000, one more to 4000, and the half frame adds nothing. Two
  // more reach 6000, and the oversize frame adds nothing either. The fourth connection delivers no
  // data, so the fifth starts at 6000 again and sends the last four chunks.
  const std::vector<std::uint32_t> expected = {0, 3000, 4000, 6000, 6000};
  EXPECT_EQ(server.Offsets(), expected);
  const std::string log = client.LogText();
  EXPECT_NE(log.find("Retry: Offset = 3000 [should be 3000]"), std::string::npos);
  EXPECT_NE(log.find("Retry: Offset = 4000 [should be 4000]"), std::string::npos);
  EXPECT_NE(log.find("Retry: Offset = 6000 [should be 6000]"), std::string::npos);
  EXPECT_NE(log.find("Connection dropped"), std::string::npos);
  // The count covers the last run only.
  EXPECT_NE(log.find("Received file in 4 packets"), std::string::npos);
}

TEST(PublicFileReceiver, RefusedRequestLeavesNoFile) {
  TempFolder folder(u"public-refused");
  PublicPeer server(42, testpeer::PatternBytes(100), 1000);
  Plan refuse;
  refuse.error = 5;
  server.Start({refuse});
  Client client(server, folder);
  const std::u16string path = folder.File(u"file.bin");
  PublicFileRequest request = RequestFor(u"nope.bin");
  EXPECT_EQ(client.Run(request, path), Failed);
  // The receiver opens the local file only after the request was accepted, so a refusal leaves
  // none behind.
  EXPECT_EQ(FileExists(path.c_str()), 0);
  const std::string log = client.LogText();
  EXPECT_NE(log.find("Recvd download response ERROR #5"), std::string::npos);
  EXPECT_EQ(log.find("File Size"), std::string::npos);
}

// The receiver compares the sizes only after it has taken a message. With a size of 0 it therefore
// opens the file and then waits for one further message, of whatever type.
TEST(PublicFileReceiver, EmptyFileEndsAfterOneMoreMessage) {
  TempFolder folder(u"public-empty");
  TestPeer peer(43);
  peer.Start([](PeerSocket& socket, int) {
    Frame request;
    socket.ReadFrame(request);
    socket.SendWords(kMsgDownloadResponse, 0, 0);
    platform::SleepMilliseconds(30);
    // Type 99 is not file data, so the receiver ignores its contents and goes on to the size
    // check.
    socket.SendWords(99, 0, 0);
    socket.WaitClosed();
  });
  ServerConnection connection(peer.Address(), peer.Port());
  const std::u16string path = folder.File(u"empty.bin");
  PublicFileRequest request = RequestFor(u"empty.bin");
  connection.RequestPublicFile(request, path.c_str(), 0);
  // Half of the peer's 30 ms pause, so the status is read after the request was made and before
  // the extra message is sent.
  platform::SleepMilliseconds(15);
  EXPECT_EQ(connection.GetStatus(), Pending);  // waits for the one more message
  ASSERT_TRUE(WaitUntil([&] { return connection.GetStatus() != Pending; }));
  EXPECT_EQ(connection.GetStatus(), Done);
  EXPECT_EQ(FileExists(path.c_str()), 1);
  EXPECT_EQ(FileSizeOf(path.c_str()), 0u);
}

// Bad input is either skipped, with the download still completing, or ends the request with the
// good bytes kept.
TEST(PublicFileReceiver, BadInputNeverLandsInTheFile) {
  struct Case {
    const char* what;
    Plan plan;
    std::uint32_t status;
    std::size_t expectedBytes;  // of the 5000-byte file
    const char* logLine;
  };
  Plan dataBeforeResponse;
  dataBeforeResponse.junkBeforeResponse = true;
  Plan pastTheEnd;
  // The last chunk claims 1300 bytes from offset 4000. The announced size leaves room for 1000, so
  // the receiver cuts off the other 300.
  pastTheEnd.extraBytes = 300;
  Plan jump;
  // Chunks 0 and 1 arrive properly. Chunk 2 claims offset 3000 where 2000 is due, so the file ends
  // at 2000 bytes.
  jump.jumpAtChunk = 2;
  const Case cases[] = {
      {"type 5 before type 4", dataBeforeResponse, Done, 5000, "Received file in 5 packets"},
      {"data past the announced size", pastTheEnd, Done, 5000, "Received file in 5 packets"},
      {"an offset that jumps", jump, Failed, 2000,
       "Bad file data (Offset = 3000, Length = 1000, expected Offset 2000)"},
  };
  std::uint8_t last = 44;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder(u"public-bad");
    PublicPeer server(last++, testpeer::PatternBytes(5000, 3), 1000);
    server.Start({c.plan});
    Client client(server, folder);
    const std::u16string path = folder.File(u"file.bin");
    PublicFileRequest request = RequestFor(u"file.bin");
    EXPECT_EQ(client.Run(request, path), c.status);
    const std::vector<std::uint8_t> bytes = testpeer::ReadWholeFile(path);
    // Stops the test on a wrong size, because the comparison below would run past the end of
    // server.file if the local file were longer.
    ASSERT_EQ(bytes.size(), c.expectedBytes);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), server.file.begin()));
    EXPECT_NE(client.LogText().find(c.logLine), std::string::npos) << client.LogText();
  }
}

TEST(PublicFileReceiver, ChunkClaimingMoreThanItCarriesIsRefused) {
  TempFolder folder(u"public-short");
  TestPeer peer(48);
  peer.Start([](PeerSocket& socket, int) {
    Frame request;
    socket.ReadFrame(request);
    socket.SendWords(kMsgDownloadResponse, 0, 10000);
    // The offset stays 0, which is the one expected, so the claimed length alone is what gets the
    // chunk refused.
    std::uint8_t payload[8 + 16] = {};
    const std::uint32_t claimed = 4084;  // but 16 bytes follow
    std::memcpy(payload + 4, &claimed, 4);
    socket.SendFrame(kMsgFileData, payload, sizeof payload);
    socket.WaitClosed();
  });
  ServerConnection connection(peer.Address(), peer.Port());
  const std::u16string path = folder.File(u"file.bin");
  PublicFileRequest request = RequestFor(u"file.bin");
  connection.RequestPublicFile(request, path.c_str(), 0);
  ASSERT_TRUE(WaitUntil([&] { return connection.GetStatus() != Pending; }));
  EXPECT_EQ(connection.GetStatus(), Failed);
  EXPECT_EQ(FileSizeOf(path.c_str()), 0u);
}

TEST(PublicFileReceiver, CancelDuringTheDataKeepsWhatArrived) {
  TempFolder folder(u"public-cancel");
  PublicPeer server(49, testpeer::PatternBytes(8000), 1000);
  Plan stall;
  // Three chunks and then silence put the worker in its waiting loop, where the cancel has to be
  // noticed.
  stall.chunks = 3;
  stall.holdAtDrop = true;
  server.Start({stall});
  Client client(server, folder);
  const std::u16string path = folder.File(u"file.bin");
  PublicFileRequest request = RequestFor(u"file.bin");
  client.connection.RequestPublicFile(request, path.c_str(), 0);
  ASSERT_TRUE(WaitUntil([&] { return client.connection.GetReceivedBytes() == 3000; }));
  // Gives the worker time to go back to waiting after the third chunk.
  platform::SleepMilliseconds(20);
  client.connection.Cancel();
  ASSERT_TRUE(WaitUntil([&] { return client.connection.GetStatus() != Pending; }));
  EXPECT_EQ(client.connection.GetStatus(), Failed);
  const std::vector<std::uint8_t> bytes = testpeer::ReadWholeFile(path);
  // The chunks were still in the receiver's 64 KiB block, far from full, when the cancel came.
  // They reach the file because closing it writes out what the block holds.
  ASSERT_EQ(bytes.size(), 3000u);
  EXPECT_NE(client.LogText().find("Operation cancelled"), std::string::npos);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), server.file.begin()));
}

// With a message always at hand, the receiver does not enter its waiting loop, so the cancel must
// be noticed between two messages.
TEST(PublicFileReceiver, CancelIsSeenWhileDataKeepsComing) {
  TempFolder folder(u"public-flood");
  // Every frame is ready before the first is sent, and they go out in large blocks, so the client
  // always has a whole frame waiting.
  const std::uint32_t fileBytes = 96 * 1024 * 1024;
  std::vector<std::uint8_t> frames;
  frames.reserve(fileBytes + fileBytes / 512 + 64);
  for (std::uint32_t at = 0; at < fileBytes; at += kMaxFileDataBytes) {
    const std::uint32_t n = std::min(kMaxFileDataBytes, fileBytes - at);
    // The frame's length covers the two words, offset and size, as well as the data.
    const std::uint16_t length = static_cast<std::uint16_t>(8 + n);
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                    kMsgFileData, 0};
    frames.insert(frames.end(), header, header + 4);
    frames.insert(frames.end(), reinterpret_cast<const std::uint8_t*>(&at),
                  reinterpret_cast<const std::uint8_t*>(&at) + 4);
    frames.insert(frames.end(), reinterpret_cast<const std::uint8_t*>(&n),
                  reinterpret_cast<const std::uint8_t*>(&n) + 4);
    frames.resize(frames.size() + n, static_cast<std::uint8_t>(at >> 12));
  }
  TestPeer peer(56);
  peer.Start([&](PeerSocket& socket, int) {
    Frame request;
    if (!socket.ReadFrame(request)) return;
    socket.SendWords(kMsgDownloadResponse, 0, fileBytes);
    for (std::size_t at = 0; at < frames.size(); at += 1 << 20) {
      // Sending fails once the cancelled client has closed the connection, which ends the handler
      // early.
      if (!socket.SendRaw(frames.data() + at, std::min<std::size_t>(1 << 20, frames.size() - at))) return;
    }
  });
  ServerConnection connection(peer.Address(), peer.Port());
  const std::u16string path = folder.File(u"file.bin");
  PublicFileRequest request = RequestFor(u"file.bin");
  connection.RequestPublicFile(request, path.c_str(), 0);
  // Past 4 MiB the flood is well under way, with most of the 96 MiB still to come.
  ASSERT_TRUE(WaitUntil([&] { return connection.GetReceivedBytes() > 4 * 1024 * 1024; }));
  connection.Cancel();
  EXPECT_TRUE(WaitUntil([&] { return connection.GetStatus() != Pending; }, 2000));
  EXPECT_EQ(connection.GetStatus(), Failed);
  // Fewer bytes than the whole file show that the cancel ended the transfer, and not its natural
  // end.
  EXPECT_LT(connection.GetReceivedBytes(), fileBytes);
  peer.Stop();
}

TEST(PublicFileReceiver, UnopenableLocalFileEndsTheRequest) {
  TempFolder folder(u"public-unopenable");
  PublicPeer server(50, testpeer::PatternBytes(3000), 1000);
  server.Start({Plan()});
  Client client(server, folder);
  // The folder does not exist, so opening fails after the server has accepted the request and
  // before data is taken.
  const std::u16string path = folder.Path() + u"/missing-folder/file.bin";
  PublicFileRequest request = RequestFor(u"file.bin");
  EXPECT_EQ(client.Run(request, path), Failed);
  EXPECT_NE(client.LogText().find("Could not open local file"), std::string::npos);
}

// A 1 MiB file goes to a volume of 256 KiB. The receiver gathers 16 chunks of 4084 bytes (65344)
// before each write, so several writes succeed before one fails.
TEST(PublicFileReceiver, FullVolumeEndsTheRequestWithWhatFitted) {
  TempFolder folder(u"public-full");
  testpeer::SmallVolume volume(folder, "256k");
  if (!volume.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  PublicPeer server(57, testpeer::PatternBytes(1024 * 1024, 19), 4084);
  server.Start({Plan()});
  Client client(server, folder);
  const std::u16string path = volume.File(u"file.bin");
  PublicFileRequest request = RequestFor(u"file.bin");
  EXPECT_EQ(client.Run(request, path), Failed);
  EXPECT_NE(client.LogText().find("Could not write local file"), std::string::npos) << client.LogText();
  const std::vector<std::uint8_t> bytes = testpeer::ReadWholeFile(path);
  EXPECT_GT(bytes.size(), 0u);
  EXPECT_LE(bytes.size(), 256u * 1024);
  // What did fit must be an unbroken beginning of the file, whatever its length.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), server.file.begin()));
  platform::RemoveFile(path);
}

// An offset is kept only if the local file has exactly that size. Otherwise the download starts at
// 0 with a fresh file: the receiver appends, so 700 old bytes left in place would give 2700
// instead of 2000.
TEST(PublicFileReceiver, ResumeRule) {
  struct Case {
    const char* what;
    std::uint32_t offset;
    std::size_t localBytes;  // 0: no local file
    std::uint32_t sentOffset;
  };
  const Case cases[] = {
      {"offset equals the local size", 500, 500, 500},
      {"offset differs from the local size", 500, 499, 0},
      {"offset without a local file", 500, 0, 0},
      {"offset 0 deletes the local file", 0, 700, 0},
  };
  std::uint8_t last = 51;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder(u"public-resume");
    PublicPeer server(last++, testpeer::PatternBytes(2000, 9), 1000);
    server.Start({Plan()});
    Client client(server, folder);
    const std::u16string path = folder.File(u"file.bin");
    if (c.localBytes != 0) {
      // Taken from the served file, so that a resumed download can come out identical to it.
      const std::vector<std::uint8_t> head(server.file.begin(), server.file.begin() + c.localBytes);
      ASSERT_TRUE(testpeer::WriteWholeFile(path, head));
    }
    PublicFileRequest request = RequestFor(u"file.bin", c.offset);
    EXPECT_EQ(client.Run(request, path), Done);
    // The corrected offset is written back into the caller's request, and the peer must have been
    // sent the same one.
    EXPECT_EQ(request.offset, c.sentOffset);
    EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);
    server.peer.Stop();
    EXPECT_EQ(server.Offsets(), std::vector<std::uint32_t>{c.sentOffset});
  }
}

}  // namespace
