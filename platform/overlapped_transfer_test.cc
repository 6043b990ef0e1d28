/*
 * Exercises the overlapped transfer with a real TCP connection over loopback and real files in the
 * temporary folder. Pair supplies the two ends of the connection and TestFile the file, and both
 * clean up after themselves. A test starts a read while the peer is silent, so that it is known to
 * be under way, then makes the peer send, close or reset and lets Finish poll for the outcome.
 * Writes are started and then waited for, and the file is read back through a separate stream.
 */
#include "platform/overlapped_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/sockets_for_test.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

const std::uint32_t kLoopback = ParseDottedAddress("127.0.5.3");

// A connected pair on loopback: the reading side non-blocking, as the socket wrapper leaves it.
struct Pair {
  Pair() {
    // Port 0 lets the system pick a free port, which is read back below, so test runs at the same
    // time do not collide.
    const SocketHandle listener = ListenTcp(kLoopback, 0, 1);
    std::uint16_t port = 0;
    GetLocalAddress(listener, nullptr, &port);
    reader = CreateSocket(kSocketStream, kProtocolTcp);
    WakeSignal never;
    // The connection completes against the listener's backlog before anyone accepts it, which is
    // why one thread can play both sides in turn.
    EXPECT_EQ(ConnectInterruptible(reader, kLoopback, port, never), 0) << LastSocketError();
    peer = AcceptConnection(listener, nullptr, nullptr);
    CloseSocket(listener);
    EXPECT_EQ(SetNonBlocking(reader, true), 0);
  }
  ~Pair() {
    CloseSocket(reader);
    CloseSocket(peer);
  }
  SocketHandle reader = kInvalidSocket;
  SocketHandle peer = kInvalidSocket;
};

// A file of this test in the temporary folder, removed at the end.
struct TestFile {
  explicit TestFile(const char* name) {
    // The clock reading keeps a repeated run from meeting a file left by an earlier one, whose
    // contents OpenFile would keep.
    const std::string unique = std::string(name) + "-" + std::to_string(MonotonicNanoseconds());
    path = TemporaryFolder() + u"/orrery-overlapped-" + std::u16string(unique.begin(), unique.end());
  }
  ~TestFile() { RemoveFile(path); }
  std::string Contents() const {
    FileStream in;
    // Distinguishes a file that was not created from one that is empty.
    if (!in.Open(path, u"rb")) return "(missing)";
    std::string text(4096, '\0');
    text.resize(in.Read(text.data(), text.size()));
    return text;
  }
  std::u16string path;
};

// Polls the read under way until it ends, waiting between polls, for at most ten seconds.
ReadResult Finish(OverlappedTransfer& io) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  ReadResult read = io.PollRead();
  // When the time runs out the status is still UnderWay, so the caller's check fails instead of
  // the test hanging.
  while (read.status == ReadStatus::UnderWay && std::chrono::steady_clock::now() < deadline) {
    io.AwaitRead(1);
    read = io.PollRead();
  }
  return read;
}

const std::uint8_t* Bytes(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

TEST(OverlappedTransfer, ReadEndsWhenDataComesAndWritesLandAtTheirOffsets) {
  Pair pair;
  TestFile file("offsets");
  OverlappedTransfer io;
  ASSERT_TRUE(io.OpenFile(file.path));

  std::uint8_t buffer[256] = {};
  EXPECT_EQ(io.StartRead(pair.reader, buffer, sizeof buffer).status, ReadStatus::UnderWay);
  EXPECT_EQ(io.PollRead().status, ReadStatus::UnderWay);
  ASSERT_EQ(SocketSendSome(pair.peer, "hello", 5), 5);
  const ReadResult read = Finish(io);
  ASSERT_EQ(read.status, ReadStatus::Done);
  ASSERT_EQ(read.bytes, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");

  // The write of one chunk runs while the next read is under way.
  EXPECT_EQ(io.StartWrite(10, buffer, 5).status, WriteStatus::Done);
  // A second buffer, because the first one is still being written to the file and must not change
  // until WaitWrite returns.
  std::uint8_t second[256] = {};
  EXPECT_EQ(io.StartRead(pair.reader, second, sizeof second).status, ReadStatus::UnderWay);
  WriteResult written = io.WaitWrite();
  EXPECT_EQ(written.status, WriteStatus::Done);
  EXPECT_EQ(written.bytes, 5u);
  EXPECT_EQ(io.StartWrite(0, Bytes("abc"), 3).status, WriteStatus::Done);
  written = io.WaitWrite();
  EXPECT_EQ(written.status, WriteStatus::Done);
  EXPECT_EQ(written.bytes, 3u);
  std::uint64_t size = 0;
  ASSERT_TRUE(io.FileSize(size));
  // The first write covers bytes 10 to 14, which makes the length 15; the second fills bytes 0 to
  // 2 and does not shorten it. Bytes 3 to 9 were not written and read back as seven zeros.
  EXPECT_EQ(size, 15u);
  io.CancelRead();
  io.CloseFile();
  EXPECT_FALSE(io.FileSize(size));
  EXPECT_EQ(file.Contents(), std::string("abc") + std::string(7, '\0') + "hello");

  // Opening again keeps what is there.
  ASSERT_TRUE(io.OpenFile(file.path));
  ASSERT_TRUE(io.FileSize(size));
  EXPECT_EQ(size, 15u);
}

TEST(OverlappedTransfer, ReadOfAClosedStreamEndsWithNothingAndAResetFails) {
  Pair closed;
  OverlappedTransfer io;
  std::uint8_t buffer[256];
  EXPECT_EQ(io.StartRead(closed.reader, buffer, sizeof buffer).status, ReadStatus::UnderWay);
  // An orderly close by the peer is a successful read of 0 bytes, in contrast to the reset below,
  // which is a failure.
  ASSERT_EQ(ShutdownSend(closed.peer), 0);
  ReadResult read = Finish(io);
  EXPECT_EQ(read.status, ReadStatus::Done);
  EXPECT_EQ(read.bytes, 0u);

  Pair reset;
  EXPECT_EQ(io.StartRead(reset.reader, buffer, sizeof buffer).status, ReadStatus::UnderWay);
  CloseSocketWithReset(reset.peer);
  // The socket is already closed, so the destructor must not close the same handle again.
  reset.peer = kInvalidSocket;
  EXPECT_EQ(Finish(io).status, ReadStatus::Failed);
  // Nothing is under way any more.
  EXPECT_EQ(io.PollRead().status, ReadStatus::Failed);
}

TEST(OverlappedTransfer, CancelledReadLeavesTheDataForTheNextRead) {
  Pair pair;
  OverlappedTransfer io;
  std::uint8_t buffer[256] = {};
  EXPECT_EQ(io.StartRead(pair.reader, buffer, sizeof buffer).status, ReadStatus::UnderWay);
  io.CancelRead();
  EXPECT_EQ(io.PollRead().status, ReadStatus::Failed);
  ASSERT_EQ(SocketSendSome(pair.peer, "later", 5), 5);
  std::uint8_t next[256] = {};
  ReadResult read = io.StartRead(pair.reader, next, sizeof next);
  // The data may or may not have arrived when the read starts, so both an immediate and a later
  // end are accepted.
  if (read.status == ReadStatus::UnderWay) read = Finish(io);
  ASSERT_EQ(read.status, ReadStatus::Done);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(next), read.bytes), "later");
}

TEST(OverlappedTransfer, EndsWhatIsUnderWayWhenDestroyed) {
  Pair pair;
  TestFile file("destroyed");
  std::uint8_t buffer[256] = {};
  {
    // The inner block destroys the transfer while the socket, the file and the buffer are still
    // alive, as operations under way require.
    OverlappedTransfer io;
    ASSERT_TRUE(io.OpenFile(file.path));
    EXPECT_EQ(io.StartRead(pair.reader, buffer, sizeof buffer).status, ReadStatus::UnderWay);
    EXPECT_EQ(io.StartWrite(0, Bytes("kept"), 4).status, WriteStatus::Done);
  }
  // The write was not waited for, so the full text is there only because the destructor waits for
  // it.
  EXPECT_EQ(file.Contents(), "kept");
}

TEST(OverlappedTransfer, MisuseIsAnsweredQuietly) {
  OverlappedTransfer io;
  EXPECT_EQ(io.PollRead().status, ReadStatus::Failed);
  // No file is open, so the write is refused at once and leaves nothing under way, which the wait
  // below confirms.
  EXPECT_EQ(io.StartWrite(0, Bytes("x"), 1).status, WriteStatus::OtherError);
  const WriteResult none = io.WaitWrite();
  EXPECT_EQ(none.status, WriteStatus::Done);
  EXPECT_EQ(none.bytes, 0u);
  std::uint64_t size = 0;
  EXPECT_FALSE(io.FileSize(size));
  // A missing file would be created, but a missing folder is not.
  EXPECT_FALSE(io.OpenFile(TemporaryFolder() + u"/no-such-folder-of-orrery/file"));
  std::uint8_t buffer[4];
  EXPECT_EQ(io.StartRead(kInvalidSocket, buffer, sizeof buffer).status, ReadStatus::Failed);
}

}  // namespace
}  // namespace platform
