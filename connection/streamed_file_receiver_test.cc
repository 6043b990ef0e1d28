/*
 * Drives streamed downloads against a scripted peer on loopback and checks the local file, the log
 * and the offsets asked for after an interruption. A StreamPeer takes one Plan per expected
 * connection; its thread reads the request, answers, streams from the requested offset and records
 * what it saw. A Client posts requests through a ServerConnection and waits for the status. The
 * peer is started before the Client, which takes its address and port. Both threads share the
 * records under a mutex, so a test that reads those members directly stops the peer first.
 */
#include "connection/streamed_file_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "connection/test_peer.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sockets_for_test.h"
#include "support/file_utils.h"
#include "support/log_file.h"
#include "support/registry_store.h"
#include "support/stopwatch.h"
#include "support/transfer_cipher.h"

namespace {

using testpeer::Frame;
using testpeer::PeerSocket;
using testpeer::TempFolder;
using testpeer::TestPeer;
using testpeer::WaitUntil;

// Set at namespace scope so that a test run alone also has its clock; CompleteDownload checks the
// result.
const int kClockReady = Stopwatch::Initialise();

// What the peer does on one connection once it has read the request and the start message.
struct Plan {
  // Sent as the first word of the response; anything but 0 refuses the request, and Serve then
  // waits for no start message.
  std::uint32_t error = 0;
  std::int64_t bytes = -1;     // bytes to stream before the end (-1: to the end of the file)
  bool holdAtEnd = false;      // keep the connection open and silent after the bytes
  std::uint32_t extraBytes = 0;  // stream this many bytes past the file
  // Must be above zero, because Serve advances by it and a step of 0 would never reach the end.
  int pieceBytes = 1000;       // bytes per send
  int pauseMs = 0;             // pause between sends
  int delayMs = 0;             // pause after the start message, before the first byte
};

// What the peer recorded of one connection. The payload is the request as it arrived, still
// encrypted where it was sent so; offset is 0xFFFFFFFF when the request could not be read; started
// needs an accepted request followed by an empty start message.
struct Seen {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> payload;
  std::uint32_t offset = 0;
  bool started = false;
};

struct StreamPeer {
  StreamPeer(std::uint8_t last, std::vector<std::uint8_t> contents)
      : peer(last), file(std::move(contents)) {}
  // The peer's thread reads the members below: it must end before they go.
  ~StreamPeer() { peer.Stop(); }

  // The plans are stored before the thread starts, because Serve reads them without the lock. The
  // same holds for file and privateKey: set them before this call and leave them alone while the
  // peer runs.
  void Start(std::vector<Plan> connectionPlans) {
    plans = std::move(connectionPlans);
    peer.Start([this](PeerSocket& socket, int index) { Serve(socket, index); });
  }

  // The offset of the request; a type 15 request is decrypted with the private key first.
  std::uint32_t OffsetOf(Frame& request) {
    // The plain record has 524 bytes, with the offset in the last four, from byte 520.
    if (request.type == kMsgStreamedRequest && request.payload.size() == 524) {
      std::uint32_t offset = 0;
      std::memcpy(&offset, request.payload.data() + 520, 4);
      return offset;
    }
    // The payload is a 4-byte blob length, the blob with the wrapped key, then the encrypted
    // record. The size test allows for an empty blob, so the length can be read before the exact
    // check.
    if (request.type == kMsgDownloadRequest && privateKey != nullptr &&
        request.payload.size() >= 4 + sizeof(DownloadRequest)) {
      std::uint32_t blobLength = 0;
      std::memcpy(&blobLength, request.payload.data(), 4);
      // The blob length comes from the message, so it must account for the payload exactly before
      // the span and the record pointer below are built from it.
      if (request.payload.size() != 4 + blobLength + sizeof(DownloadRequest)) return 0xFFFFFFFF;
      std::vector<std::uint8_t> rc4;
      const std::span<const std::uint8_t> blob(request.payload.data() + 4, blobLength);
      if (UnwrapSimpleBlob(*privateKey, blob, rc4) == 0) return 0xFFFFFFFF;
      std::uint8_t* record = request.payload.data() + 4 + blobLength;
      // Decrypts in place and so changes the caller's frame; Serve has copied the payload by then.
      Rc4Apply(rc4, record, sizeof(DownloadRequest));
      DownloadRequest decoded;
      // Copied out because the record starts after a blob of variable length and may not be
      // aligned for the type.
      std::memcpy(static_cast<void*>(&decoded), record, sizeof decoded);
      // Both vectors grow under one lock, so the same index in each belongs to the same request.
      std::lock_guard<std::mutex> lock(mutex);
      decrypted.push_back(decoded);
      blobs.emplace_back(blob.begin(), blob.end());
      return decoded.offset;
    }
    // Larger than any file used here, so Serve's range test sends nothing for a request it could
    // not read.
    return 0xFFFFFFFF;
  }

  // Plays one connection from request to end; index picks its plan, so a client's retry gets the
  // next one.
  void Serve(PeerSocket& socket, int index) {
    Frame request;
    if (!socket.ReadFrame(request)) return;
    // A connection beyond the list gets the default plan, which streams to the end of the file.
    const Plan plan = index < static_cast<int>(plans.size()) ? plans[index] : Plan();
    Seen entry;
    entry.type = request.type;
    // Has to precede OffsetOf, which decrypts the payload where it lies.
    entry.payload = request.payload;
    entry.offset = OffsetOf(request);
    // Announces the size of the whole file even for a resumed request, because the receiver
    // compares it with its absolute write position: a resume at 10001 of 50000 still announces
    // 50000.
    socket.SendWords(kMsgStreamedResponse, plan.error, static_cast<std::uint32_t>(file.size()));
    Frame start;
    // The order matters: a refused client sends no start message, so the read is skipped when the
    // plan has an error.
    entry.started = plan.error == 0 && socket.ReadFrame(start) && start.type == kMsgStartStream &&
                    start.payload.empty();
    {
      // Recorded after the wait for the start message, so a test that sees the entry knows the
      // client has got that far or has gone. The block frees the lock before streaming, which lets
      // SeenRequests work meanwhile.
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(entry);
    }
    if (!entry.started || entry.offset > file.size()) {
      socket.WaitClosed();
      return;
    }
    if (plan.delayMs > 0) platform::SleepMilliseconds(plan.delayMs);
    // An offset equal to the file size is allowed and leaves nothing to send; larger ones have
    // been turned away above.
    std::vector<std::uint8_t> rest(file.begin() + entry.offset, file.end());
    rest.insert(rest.end(), plan.extraBytes, 0xAB);
    std::size_t count = rest.size();
    // plan.bytes counts from the requested offset, not from the start of the file: 255 bytes at
    // offset 10001 end at 10256.
    if (plan.bytes >= 0) count = std::min<std::size_t>(count, static_cast<std::size_t>(plan.bytes));
    // With 255 bytes in pieces of 7 this makes 36 full sends and a last one of 3.
    for (std::size_t at = 0; at < count; at += static_cast<std::size_t>(plan.pieceBytes)) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(plan.pieceBytes), count - at);
      // A failed send means that the client has gone, for example after a cancel.
      if (!socket.SendRaw(rest.data() + at, n)) return;
      if (plan.pauseMs > 0) platform::SleepMilliseconds(plan.pauseMs);
    }
    // Held open, the client's read stays under way without data, whereas a closed connection gives
    // it empty reads.
    if (plan.holdAtEnd) socket.WaitClosed(30000);
  }

  // Returns a copy, so the caller can use it without the lock while the peer goes on recording.
  std::vector<Seen> SeenRequests() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

  TestPeer peer;
  std::vector<std::uint8_t> file;
  std::vector<Plan> plans;
  std::unique_ptr<platform::CryptKey> privateKey;
  // Guards seen, decrypted and blobs, which the peer's thread fills while a test may be looking.
  std::mutex mutex;
  std::vector<Seen> seen;
  std::vector<DownloadRequest> decrypted;
  std::vector<std::vector<std::uint8_t>> blobs;
};

struct Client {
  Client(StreamPeer& server, TempFolder& folder)
      : connection(server.peer.Address(), server.peer.Port()), logPath(folder.File(u"log.txt")) {
    log.Open(logPath.c_str(), u"test log", false);
    connection.SetLog(&log);
  }

  // Returns Pending when the time runs out, so a comparison with Done or Failed then fails.
  std::uint32_t Wait(int timeoutMs = 30000) {
    WaitUntil([&] { return connection.GetStatus() != Pending; }, timeoutMs);
    return connection.GetStatus();
  }

  // Posts a streamed request and blocks until it has ended, retries included, because the status
  // stays Pending across a reconnection.
  std::uint32_t RunPublic(const char16_t* name, const std::u16string& path, std::uint32_t offset = 0) {
    PublicFileRequest request;
    std::memcpy(request.name, name, (std::char_traits<char16_t>::length(name) + 1) * 2);
    request.offset = offset;
    connection.RequestPublicFile(request, path.c_str(), 1);
    return Wait();
  }

  std::string LogText() { return testpeer::ReadText(logPath); }

  ServerConnection connection;
  std::u16string logPath;
  LogFile log;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// 100000 is 390 * 256 + 160, so the file ends in a partial buffer. The last write is confirmed in
// a later write phase, which here follows the empty read after the peer closes.
TEST(StreamedFileReceiver, CompleteDownload) {
  ASSERT_EQ(kClockReady, 1);
  TempFolder folder(u"stream-complete");
  StreamPeer server(60, testpeer::PatternBytes(100000));
  server.Start({Plan()});
  Client client(server, folder);
  const std::u16string path = folder.File(u"file.bin");
  EXPECT_EQ(client.RunPublic(u"big.bin", path), Done);
  EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);
  EXPECT_EQ(client.connection.GetReceivedBytes(), 100000u);
  const std::string log = client.LogText();
  EXPECT_TRUE(Contains(log, "Recvd download response (File Size = 100000)"));
  EXPECT_TRUE(Contains(log, "Received file in ")) << log;
  EXPECT_TRUE(Contains(log, " KB/s ... ")) << log;
  // The peer records a request once it has the start message: let it finish first.
  server.peer.Stop();
  const std::vector<Seen> seen = server.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, kMsgStreamedRequest);
  EXPECT_TRUE(seen[0].started);
}

// Four connections complete one file: 10001 bytes, then 255, then none, then the remaining 39744.
// Each offset asked for must be the sum of what came before.
TEST(StreamedFileReceiver, ResumesAfterDropsAtSeveralPoints) {
  TempFolder folder(u"stream-drops");
  StreamPeer server(61, testpeer::PatternBytes(50000, 5));
  Plan first;
  first.bytes = 10001;
  Plan second;
  second.bytes = 255;
  // Pieces this small can give reads much shorter than the buffer, so the write position has to
  // follow the bytes read and not the buffer size.
  second.pieceBytes = 7;
  Plan none;
  // Accepts the start message but streams nothing, so the next request must repeat the offset
  // 10256.
  none.bytes = 0;
  server.Start({first, second, none, Plan()});
  Client client(server, folder);
  // A peer that closes early leaves reads of nothing, which end in the stall exit.
  client.connection.SetStallLimitForTest(0.3f);
  const std::u16string path = folder.File(u"file.bin");
  EXPECT_EQ(client.RunPublic(u"big.bin", path), Done);
  EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);
  // The peer records a request once it has the start message: let it finish first.
  server.peer.Stop();
  const std::vector<Seen> seen = server.SeenRequests();
  ASSERT_EQ(seen.size(), 4u);
  // The stall exit waits for the last write, so every byte that arrived counts.
  EXPECT_EQ(seen[0].offset, 0u);
  EXPECT_EQ(seen[1].offset, 10001u);
  EXPECT_EQ(seen[2].offset, 10256u);
  EXPECT_EQ(seen[3].offset, 10256u);
  const std::string log = client.LogText();
  EXPECT_TRUE(Contains(log, "Connection dropped"));
  // The first number is the count of confirmed bytes, the second the length of the file when the
  // run ended; equal values show that nothing was written without being counted.
  EXPECT_TRUE(Contains(log, "Retry: Offset = 10001 [should be 10001]")) << log;
}

TEST(StreamedFileReceiver, StallEndsTheRunAndTheRestFollows) {
  TempFolder folder(u"stream-stall");
  StreamPeer server(62, testpeer::PatternBytes(20000, 6));
  Plan stall;
  stall.bytes = 5000;
  stall.holdAtEnd = true;
  server.Start({stall, Plan()});
  Client client(server, folder);
  // The receiver compares the silence with this limit on every thousandth pass, so the run ends
  // somewhat after 0.3 seconds, not exactly then.
  client.connection.SetStallLimitForTest(0.3f);
  const std::u16string path = folder.File(u"file.bin");
  EXPECT_EQ(client.RunPublic(u"file.bin", path), Done);
  EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);
  // The peer records a request once it has the start message: let it finish first.
  server.peer.Stop();
  const std::vector<Seen> seen = server.SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  // If reads fill the buffers, 19 chunks give 4864 bytes and the last 136 are still unconfirmed
  // when the stream goes quiet. The stall exit waits for that write, which brings the offset to
  // 5000.
  EXPECT_EQ(seen[1].offset, 5000u);
  EXPECT_TRUE(Contains(client.LogText(), "Retry: Offset = 5000 [should be 5000]"));
}

TEST(StreamedFileReceiver, PeerThatKeepsTheConnectionOpenAfterTheLastByte) {
  TempFolder folder(u"stream-open");
  StreamPeer server(63, testpeer::PatternBytes(3000, 8));
  Plan keepOpen;
  // A write is confirmed in the next write phase, and that needs another read to end. With the
  // connection open and silent no read ends, so the file is complete on disk while the run still
  // has to go through the stall exit.
  keepOpen.holdAtEnd = true;
  server.Start({keepOpen, Plan()});
  Client client(server, folder);
  client.connection.SetStallLimitForTest(0.2f);
  const std::u16string path = folder.File(u"file.bin");
  EXPECT_EQ(client.RunPublic(u"file.bin", path), Done);
  EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);
  // The peer records a request once it has the start message: let it finish first.
  server.peer.Stop();
  const std::vector<Seen> seen = server.SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  // The last chunk is confirmed by the stall's wait, so the retry asks for the end of the file
  // and finishes at once with nothing written.
  EXPECT_EQ(seen[1].offset, 3000u);
  EXPECT_TRUE(Contains(client.LogText(), "Retry: Offset = 3000 [should be 3000]"));
  EXPECT_TRUE(Contains(client.LogText(), "Received file in 0.0 seconds : 0.0 KB/s ... 0.0 MB/s"))
      << client.LogText();
}

// Covers a refusal, which must leave no local file, and then a cancel in mid-stream on the same
// connection, which must leave a correct beginning of the file.
TEST(StreamedFileReceiver, RefusedAndCancelled) {
  TempFolder folder(u"stream-refused");
  StreamPeer server(64, testpeer::PatternBytes(30000, 2));
  Plan refuse;
  refuse.error = 3;
  Plan slow;
  slow.pieceBytes = 100;
  // 30000 bytes in pieces of 100 need 300 sends, so the pauses alone add up to 1.5 seconds and
  // leave time to cancel after the first 1000 bytes.
  slow.pauseMs = 5;
  server.Start({refuse, slow});
  Client client(server, folder);
  const std::u16string path = folder.File(u"file.bin");
  EXPECT_EQ(client.RunPublic(u"file.bin", path), Failed);
  EXPECT_TRUE(Contains(client.LogText(), "Recvd download response ERROR #3"));
  EXPECT_EQ(FileExists(path.c_str()), 0);

  PublicFileRequest request;
  // One letter is enough, since the peer looks at the offset and not at the name.
  request.name[0] = u'f';
  client.connection.RequestPublicFile(request, path.c_str(), 1);
  ASSERT_TRUE(WaitUntil([&] { return client.connection.GetReceivedBytes() >= 1000; }));
  client.connection.Cancel();
  EXPECT_EQ(client.Wait(), Failed);
  EXPECT_TRUE(Contains(client.LogText(), "Operation cancelled"));
  const std::vector<std::uint8_t> bytes = testpeer::ReadWholeFile(path);
  // A lower bound and not an exact size: the write under way at the cancel is not counted, yet its
  // bytes may have reached the file.
  EXPECT_GE(bytes.size(), 1000u);
  EXPECT_LT(bytes.size(), server.file.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), server.file.begin()));
}

// All 4700 bytes leave in one send, so a read can hold both file and surplus. With full buffers
// the 16th chunk starts at 3840, has room for 160 bytes and drops the other 96.
TEST(StreamedFileReceiver, BytesPastTheAnnouncedSizeAreNotWritten) {
  TempFolder folder(u"stream-extra");
  StreamPeer server(65, testpeer::PatternBytes(4000, 4));
  Plan extra;
  extra.extraBytes = 700;
  extra.pieceBytes = 4700;
  server.Start({extra});
  Client client(server, folder);
  const std::u16string path = folder.File(u"file.bin");
  EXPECT_EQ(client.RunPublic(u"file.bin", path), Done);
  EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);
}

// The folder does not exist, so opening fails after the server has accepted. That must end the
// request with no retry, which would meet the same obstacle.
TEST(StreamedFileReceiver, UnopenableLocalFileEndsTheRequest) {
  TempFolder folder(u"stream-unopenable");
  StreamPeer server(66, testpeer::PatternBytes(4000, 4));
  server.Start({Plan()});
  Client client(server, folder);
  EXPECT_EQ(client.RunPublic(u"file.bin", folder.Path() + u"/no-such-folder/file.bin"), Failed);
  EXPECT_TRUE(Contains(client.LogText(), "Could not open local file"));
}

TEST(StreamedFileReceiver, NotEnoughSpaceRefusesBeforeStarting) {
  TempFolder folder(u"stream-space");
  testpeer::SmallVolume volume(folder, "1m");
  if (!volume.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Three times 400 KiB is 1228800 bytes, above the volume's 1048576.
  StreamPeer server(67, testpeer::PatternBytes(400 * 1024));  // three times that exceeds 1 MiB
  server.Start({Plan()});
  Client client(server, folder);
  const std::u16string path = volume.File(u"file.bin");
  EXPECT_EQ(client.RunPublic(u"file.bin", path), Failed);
  EXPECT_TRUE(Contains(client.LogText(), "Not enough disc space to download file"));
  // The size is set after the space test and the start message, so 0 shows that the handler left
  // before both.
  EXPECT_EQ(client.connection.GetFileSize(), 0u);
  server.peer.Stop();
  const std::vector<Seen> seen = server.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].started);
  platform::RemoveFile(path);
}

// Three times 300 KiB is 921600 bytes, which an empty 1 MiB volume can pass. The filler then makes
// the first run end with a full disk, and the retry fails the space test.
TEST(StreamedFileReceiver, DiskFullRetriesAndThenRefuses) {
  TempFolder folder(u"stream-full");
  testpeer::SmallVolume volume(folder, "1m");
  if (!volume.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  StreamPeer server(68, testpeer::PatternBytes(300 * 1024, 3));
  const std::u16string filler = volume.File(u"filler.bin");
  // Once the download has passed the space test, something else fills the volume.
  Plan first;
  // Holds back the first byte so that the test has time to fill the volume.
  first.delayMs = 300;
  server.Start({first, Plan()});
  Client client(server, folder);
  const std::u16string path = volume.File(u"file.bin");
  PublicFileRequest request;
  request.name[0] = u'f';
  client.connection.RequestPublicFile(request, path.c_str(), 1);
  // An entry is recorded after the start message, and the client sends that once it has passed the
  // space test.
  ASSERT_TRUE(WaitUntil([&] { return server.SeenRequests().size() == 1; }));
  std::uint64_t freeBytes = 0;
  ASSERT_TRUE(platform::QueryFreeBytes(volume.File(u""), freeBytes));
  // Keeps the unsigned subtraction below from wrapping; the filler leaves about 8192 bytes for the
  // download.
  ASSERT_GT(freeBytes, 8192u);
  ASSERT_TRUE(testpeer::WriteWholeFile(filler, std::vector<std::uint8_t>(static_cast<std::size_t>(freeBytes - 8192), 1)));
  EXPECT_EQ(client.Wait(), Failed);
  const std::string log = client.LogText();
  EXPECT_TRUE(Contains(log, "Disk full")) << log;
  EXPECT_TRUE(Contains(log, "Retry (after disk full): Offset = ")) << log;
  EXPECT_TRUE(Contains(log, "Not enough disc space to download file")) << log;
  // The peer records a request once it has the start message: let it finish first.
  server.peer.Stop();
  const std::vector<Seen> seen = server.SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].started);
  const std::vector<std::uint8_t> bytes = testpeer::ReadWholeFile(path);
  EXPECT_GT(bytes.size(), 0u);
  EXPECT_LE(bytes.size(), 8192u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), server.file.begin()));
  // The refused retry wrote nothing, so the count still equals the offset it asked for. That count
  // covers confirmed writes alone, not the one that met the full disk.
  EXPECT_EQ(seen[1].offset, client.connection.GetReceivedBytes());
  platform::RemoveFile(filler);
  platform::RemoveFile(path);
}

TEST(StreamedFileReceiver, SecureDownloadCarriesAFreshKeyOnEveryRequest) {
  TempFolder folder(u"stream-secure");
  std::vector<std::uint8_t> publicBlob;
  ASSERT_EQ(MakeServerExchangeKey(folder.Path().c_str(), publicBlob), 1);
  folder.File(kServerExchangeKeyFile);
  StreamPeer server(69, testpeer::PatternBytes(20000, 11));
  // Set before Start, as the peer's thread uses the key without a lock.
  server.privateKey = LoadExchangePrivateKey(ServerExchangeKeyPath(folder.Path().c_str()).c_str());
  ASSERT_NE(server.privateKey, nullptr);
  Plan drop;
  drop.bytes = 6000;
  server.Start({drop, Plan()});

  // The key reaches the connection through the machine registry, as an operator installs it.
  SetRegBasePath(RegRootMachine, u"Software\\Haldenworks\\Orrery");
  WriteRegBinary(RegRootMachine, u"", u"ServerExchangeKey", publicBlob.data(),
                 static_cast<std::uint32_t>(publicBlob.size()));
  Client client(server, folder);
  client.connection.SetStallLimitForTest(0.3f);
  DownloadRequest request;
  request.kind = DownloadSecure;
  std::memcpy(request.name, u"Games\\Secret.bin", sizeof(u"Games\\Secret.bin"));
  std::memcpy(request.SecureArg1, u"first", sizeof(u"first"));
  std::memcpy(request.SecureArg2, u"second", sizeof(u"second"));
  request.offset = 0;
  const std::u16string path = folder.File(u"secret.bin");
  client.connection.RequestDownload(request, path.c_str());
  EXPECT_TRUE(client.connection.HasServerExchangeKey());
  EXPECT_EQ(client.Wait(), Done);
  // Waits until the download has ended, and keeps the key from reaching later tests such as the
  // one that expects no blob.
  DeleteRegValue(RegRootMachine, u"", u"ServerExchangeKey");
  EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);
  EXPECT_TRUE(Contains(client.LogText(), "Sending download request (Secure Download : 'Games\\Secret.bin' Offset 0)"));

  server.peer.Stop();
  ASSERT_EQ(server.decrypted.size(), 2u);
  for (const DownloadRequest& decoded : server.decrypted) {
    EXPECT_EQ(decoded.kind, DownloadSecure);
    EXPECT_EQ(std::u16string(decoded.name), u"Games\\Secret.bin");
    EXPECT_EQ(std::u16string(decoded.SecureArg1), u"first");
    EXPECT_EQ(std::u16string(decoded.SecureArg2), u"second");
    // The test leaves version alone, so this is the record's default after the trip through
    // encryption.
    EXPECT_EQ(decoded.version, -1);
  }
  EXPECT_EQ(server.decrypted[0].offset, 0u);
  // The retry must carry the new offset inside the encrypted record, so the record is encrypted
  // again and not resent as it was.
  EXPECT_EQ(server.decrypted[1].offset, 6000u);
  // Different blobs show that the key was wrapped anew for the second request.
  EXPECT_NE(server.blobs[0], server.blobs[1]);
  EXPECT_EQ(server.SeenRequests()[1].type, kMsgDownloadRequest);
}

TEST(StreamedFileReceiver, DownloadWithoutAnExchangeKeySendsNoBlob) {
  TempFolder folder(u"stream-nokey");
  StreamPeer server(70, testpeer::PatternBytes(100));
  server.Start({Plan()});
  Client client(server, folder);
  DownloadRequest request;
  request.kind = DownloadBaseFile;
  client.connection.RequestDownload(request, folder.File(u"file.bin").c_str());
  // The peer has no private key either, so it records the request and streams nothing; the client
  // would stay waiting, hence the cancel.
  ASSERT_TRUE(WaitUntil([&] { return server.SeenRequests().size() == 1; }));
  client.connection.Cancel();
  client.Wait();
  const Seen seen = server.SeenRequests()[0];
  EXPECT_EQ(seen.type, kMsgDownloadRequest);
  ASSERT_EQ(seen.payload.size(), 4 + sizeof(DownloadRequest));
  // Starts at 1 so that the 0 expected below has to come from the payload.
  std::uint32_t blobLength = 1;
  std::memcpy(&blobLength, seen.payload.data(), 4);
  EXPECT_EQ(blobLength, 0u);
}

TEST(StreamedFileReceiver, DownloadResumeRule) {
  TempFolder folder(u"stream-resume");
  StreamPeer server(71, testpeer::PatternBytes(2000, 13));
  std::vector<std::uint8_t> publicBlob;
  ASSERT_EQ(MakeServerExchangeKey(folder.Path().c_str(), publicBlob), 1);
  folder.File(kServerExchangeKeyFile);
  server.privateKey = LoadExchangePrivateKey(ServerExchangeKeyPath(folder.Path().c_str()).c_str());
  server.Start({Plan(), Plan()});
  Client client(server, folder);
  // Hands the key to the connection directly, so this test needs no registry value.
  client.connection.SetServerExchangeKey(ImportPublicKeyBlob(publicBlob));
  const std::u16string path = folder.File(u"file.bin");

  // Offset 0 with resume allowed: the local 123 bytes are kept and the request asks from there.
  ASSERT_TRUE(testpeer::WriteWholeFile(path, std::vector<std::uint8_t>(server.file.begin(),
                                                                       server.file.begin() + 123)));
  DownloadRequest resume;
  resume.kind = DownloadSecure;
  resume.resumeAllowed = 1;
  client.connection.RequestDownload(resume, path.c_str());
  // RequestDownload writes the offset it chose back into the caller's record before it returns.
  EXPECT_EQ(resume.offset, 123u);
  EXPECT_EQ(client.Wait(), Done);
  // The peer sent just the 1877 bytes from offset 123, so a full match proves that the local
  // beginning was kept.
  EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);

  // Offset 0 without it: the local file is deleted and the whole file comes again.
  DownloadRequest fresh;
  fresh.kind = DownloadSecure;
  client.connection.RequestDownload(fresh, path.c_str());
  // Stays 0 although 2000 bytes lie at the path, because resumeAllowed was not set.
  EXPECT_EQ(fresh.offset, 0u);
  EXPECT_EQ(client.Wait(), Done);
  EXPECT_EQ(testpeer::ReadWholeFile(path), server.file);
  server.peer.Stop();
  ASSERT_EQ(server.decrypted.size(), 2u);
  EXPECT_EQ(server.decrypted[0].offset, 123u);
  EXPECT_EQ(server.decrypted[1].offset, 0u);
}

}  // namespace
