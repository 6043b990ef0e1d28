/*
 * Exercises the poller on connected Unix socket pairs: one end is registered, the other is written
 * to or closed, and the wait must report it under the right token. Zero timeouts check that
 * nothing is pending, while long ones only bound a failure.
 */
#include "platform/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  SocketHandle Near() const { return fds_[0]; }
  SocketHandle Far() const { return fds_[1]; }
  // Marks the descriptor as gone so that the destructor does not close the same number twice.
  void CloseFar() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(PollerTest, ReportsReadinessByTokenLevelTriggered) {
  Poller poller;
  ASSERT_TRUE(poller.IsValid());
  SocketPair pair;
  ASSERT_EQ(poller.Add(pair.Near(), 42, kPollReadable), 0);
  PollEvent events[4];
  EXPECT_EQ(poller.Wait(events, 4, 0), 0);

  ASSERT_EQ(write(static_cast<int>(pair.Far()), "ab", 2), 2);
  ASSERT_EQ(poller.Wait(events, 4, 1000), 1);
  EXPECT_EQ(events[0].token, 42u);
  EXPECT_TRUE(events[0].events & kPollReadable);
  // Not read yet: reported again.
  ASSERT_EQ(poller.Wait(events, 4, 0), 1);

  char buffer[2];
  ASSERT_EQ(read(static_cast<int>(pair.Near()), buffer, 2), 2);
  // With the two bytes read, the level has dropped and nothing is reported.
  EXPECT_EQ(poller.Wait(events, 4, 0), 0);

  ASSERT_EQ(poller.Modify(pair.Near(), 7, kPollWritable), 0);
  ASSERT_EQ(poller.Wait(events, 4, 0), 1);
  EXPECT_EQ(events[0].token, 7u);
  // Modify replaces token and interests together: an idle socket has room to send, so it is
  // writable at once.
  EXPECT_EQ(events[0].events & (kPollReadable | kPollWritable), kPollWritable);

  // With no interests the socket stays registered but silent, which is why the Remove below still
  // succeeds once and fails the second time.
  ASSERT_EQ(poller.Modify(pair.Near(), 7, 0), 0);
  EXPECT_EQ(poller.Wait(events, 4, 0), 0);
  ASSERT_EQ(poller.Remove(pair.Near()), 0);
  EXPECT_EQ(poller.Remove(pair.Near()), -1);
  EXPECT_EQ(poller.Add(pair.Near(), 1, kPollReadable), 0);
  // A socket can be registered once only; changing its token takes Modify.
  EXPECT_EQ(poller.Add(pair.Near(), 2, kPollReadable), -1);
}

TEST(PollerTest, ReportsAClosedPeerEvenWithoutInterests) {
  Poller poller;
  SocketPair pair;
  ASSERT_EQ(poller.Add(pair.Near(), 5, 0), 0);
  PollEvent events[4];
  EXPECT_EQ(poller.Wait(events, 4, 0), 0);
  pair.CloseFar();
  ASSERT_EQ(poller.Wait(events, 4, 1000), 1);
  EXPECT_EQ(events[0].token, 5u);
  EXPECT_TRUE(events[0].events & kPollHangup);
}

TEST(PollerTest, WakeFromAnotherThreadEndsAWait) {
  Poller poller;
  PollEvent events[4];
  const auto start = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    poller.Wake();
  });
  // The wake-up ends the wait but is not counted as an event, hence 0 long before the ten seconds
  // are over.
  EXPECT_EQ(poller.Wait(events, 4, 10000), 0);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Wakes before a wait count once; the one after it waits again.
  poller.Wake();
  poller.Wake();
  EXPECT_EQ(poller.Wait(events, 4, 1000), 0);
  EXPECT_EQ(poller.Wait(events, 4, 0), 0);
}

TEST(PollerTest, RaiseOpenFileLimitNeverLowersIt) {
  // Asking for 0 changes nothing, so this reads the current limit.
  const int now = RaiseOpenFileLimit(0);
  ASSERT_GT(now, 0);
  EXPECT_EQ(RaiseOpenFileLimit(now), now);
  // The hard limit may forbid one more, so the result may stay at the old value but not fall below
  // it.
  EXPECT_GE(RaiseOpenFileLimit(now + 1), now);
}

}  // namespace
}  // namespace platform
