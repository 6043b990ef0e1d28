// The two dialogs while their connection tells them of changes: an ended request ends the dialog
// on its wake-up, without a tick, and nothing reaches a dialog that has ended.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "connection/server_connection.h"
#include "connection/test_peer.h"
#include "platform/clock.h"
#include "platform/sockets_for_test.h"
#include "platform/window_test_backend.h"
#include "ui/comm_dlg.h"
#include "ui/dialog_templates.h"
#include "ui/dialog_test_support.h"
#include "ui/download_dlg.h"

namespace {

using platform::TestWindowService;
using platform::WindowHandle;

// Fixture for both dialogs: a window service that runs a test's script inside DoModal, and a fake
// connection that passes changes on to its listener. The script gets the dialog's handle and
// delivers each tick and wake-up itself, so no real timer or message loop decides their order.
class WakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Stopwatch::Initialise();
    // Must be set before a dialog runs: FakeConnection ignores SetListener while notifies is
    // false, and then no Publish would reach the dialog.
    connection.notifies = true;
  }

  platform::ScopedTestWindowService service;
  FakeConnection connection;
};

// When the answer comes (before the run, or from another thread before the first tick) and what.
struct EarlyAnswer {
  bool beforeRun;
  std::uint32_t status;
};

class CommEarlyAnswerTest : public WakeTest, public ::testing::WithParamInterface<EarlyAnswer> {};

// Covers an answer stored before DoModal and one published by another thread before the first
// tick. In both cases a single wake-up must end the dialog with the status as its result and
// without ever showing it.
TEST_P(CommEarlyAnswerTest, EndsOnItsWakeUpWithoutATickAndUnseen) {
  const EarlyAnswer c = GetParam();
  if (c.beforeRun) connection.status = c.status;
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    if (!c.beforeRun) {
      // SetListener has already told the listener once by now; with the status still 0 that must
      // not leave a wake-up pending.
      EXPECT_FALSE(s.WakePending(dialog));
      std::thread worker([&] { connection.Publish(c.status); });
      worker.join();
    }
    // When the answer came before the run nobody calls Publish, so this wake-up stems from the
    // call SetListener makes at once.
    EXPECT_TRUE(s.Wake(dialog));
    EXPECT_TRUE(s.Find(dialog)->ended);
    EXPECT_FALSE(s.Tick(dialog, 0)) << "no tick reaches it any more";
  });
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), static_cast<int>(c.status));
  EXPECT_FALSE(service->LastDialog().everShown);
  EXPECT_FALSE(connection.Listened());
}

INSTANTIATE_TEST_SUITE_P(Answers, CommEarlyAnswerTest,
                         ::testing::Values(EarlyAnswer{true, 1}, EarlyAnswer{true, 2}, EarlyAnswer{false, 1},
                                           EarlyAnswer{false, 2}));

// The dialog shows itself on its 30th tick. Each of the first 29 ticks is paired with a wake-up
// here, so if wake-ups were counted too, the dialog would be visible by the 15th round.
TEST_F(WakeTest, CommWakeUpsCountNoTickTowardsShowing) {
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    for (int tick = 1; tick <= 29; ++tick) {
      // Asked for directly, since the status is still 0 and no end of the request would cause a
      // wake-up.
      s.RequestWake(dialog);
      EXPECT_TRUE(s.Wake(dialog));
      s.Tick(dialog, 0);
    }
    EXPECT_FALSE(s.Find(dialog)->visible) << "29 ticks and 29 wake-ups are 29 ticks";
    s.Tick(dialog, 0);
    EXPECT_TRUE(s.Find(dialog)->visible);
    connection.Publish(1);
    EXPECT_TRUE(s.Wake(dialog));
  });
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), 1);
}

// Places the answer between a tick's status read and the rest of that tick. The tick works with
// the old value 0 and shows the dialog; the wake-up left by Publish then ends it with 2.
TEST_F(WakeTest, CommAnAnswerDuringTheThirtiethTickShowsItThenEndsIt) {
  bool armed = false;
  connection.afterStatusRead = [&] {
    // The worker stores the answer just after the tick has read the status.
    if (!armed) return;
    // Disarmed before publishing: a status read made by the listener would run this hook again,
    // and a second Publish on this thread would lock listenerLock while it is already held.
    armed = false;
    connection.Publish(2);
  };
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    for (int tick = 1; tick <= 29; ++tick) s.Tick(dialog, 0);
    // Armed only now, so the 29 status reads before it pass without an answer.
    armed = true;
    s.Tick(dialog, 0);
    EXPECT_TRUE(s.Find(dialog)->visible);
    EXPECT_FALSE(s.Find(dialog)->ended) << "the tick read the status before the answer";
    EXPECT_TRUE(s.Wake(dialog));
    EXPECT_TRUE(s.Find(dialog)->ended);
  });
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), 2);
  EXPECT_TRUE(service->LastDialog().everShown);
}

// How the dialog ends before the answer comes, and its result.
struct EarlyEnd {
  bool byCancel;
  int result;
};

class CommLateAnswerTest : public WakeTest, public ::testing::WithParamInterface<EarlyEnd> {};

// Once the dialog has ended, by cancel (result 3) or by a tick that read status 1, it no longer
// listens. A later Publish and even a wake-up requested by hand must leave both the dialog and its
// result alone.
TEST_P(CommLateAnswerTest, AnAnswerAfterTheEndReachesNobody) {
  const EarlyEnd c = GetParam();
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    for (int tick = 1; tick <= 30; ++tick) s.Tick(dialog, 0);
    if (c.byCancel) {
      EXPECT_TRUE(s.Press(dialog, platform::kCommandCancel));
    } else {
      connection.status = 1;  // stored without a word, so only the next tick sees it
      s.Tick(dialog, 0);
    }
    ASSERT_TRUE(s.Find(dialog)->ended);
    EXPECT_FALSE(connection.Listened());
    // Differs from the first status, so a dialog that took it up would answer 2 instead of 3 or 1.
    connection.Publish(2);
    EXPECT_FALSE(s.WakePending(dialog));
    s.RequestWake(dialog);
    EXPECT_FALSE(s.Wake(dialog));
  });
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), c.result) << "the first end stands";
  connection.Publish(1);
  // Cancelling this dialog only stops the waiting; unlike the download dialog it does not call
  // Cancel on the connection.
  EXPECT_EQ(connection.cancels, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, CommLateAnswerTest, ::testing::Values(EarlyEnd{true, 3}, EarlyEnd{false, 1}));

// A status that ends the download and the result DoModal gives for it: 1 for status 1, 0 for the
// others.
struct DownloadEnd {
  std::uint32_t status;
  int result;
};

class DownloadWakeTest : public WakeTest, public ::testing::WithParamInterface<DownloadEnd> {};

TEST_P(DownloadWakeTest, TheEndOfTheDownloadEndsItAtOnceWithTheLastTicksTexts) {
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    connection.fileSize = 8192;
    connection.receivedBytes = 4096;
    s.Tick(dialog, 0);
    // The second tick is needed because a tick shows what the one before it read: the first writes
    // \"0 / 0 Kb\", this one \"4 / 8 Kb\".
    s.Tick(dialog, 0);
    const std::u16string size(s.Find(dialog)->FindControl(IDC_DOWNLOAD_SIZE)->Text());
    // The text alone would not reveal a rewrite: a wake-up that ran the tick's code would write
    // \"4 / 8 Kb\" once more, so the number of writes is compared too.
    const std::uint32_t sets = s.Find(dialog)->FindControl(IDC_DOWNLOAD_SIZE)->textSets;
    connection.receivedBytes = 8192;
    std::thread worker([&] {
      connection.Publish();
      connection.Publish(GetParam().status);
    });
    worker.join();
    EXPECT_TRUE(s.Wake(dialog));
    EXPECT_TRUE(s.Find(dialog)->ended);
    EXPECT_EQ(s.Find(dialog)->FindControl(IDC_DOWNLOAD_SIZE)->Text(), size);
    EXPECT_EQ(s.Find(dialog)->FindControl(IDC_DOWNLOAD_SIZE)->textSets, sets) << "texts change on ticks only";
  });
  Tesk::CDownloadDlg dialog(u"local", u"file.bin", &connection);
  EXPECT_EQ(dialog.DoModal(), GetParam().result);
  EXPECT_FALSE(connection.Listened());
}

INSTANTIATE_TEST_SUITE_P(Statuses, DownloadWakeTest,
                         ::testing::Values(DownloadEnd{1, 1}, DownloadEnd{2, 0}, DownloadEnd{3, 0}));

TEST_F(WakeTest, DownloadWakeUpsWhileItRunsChangeNothing) {
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    connection.fileSize = 8192;
    connection.receivedBytes = 4096;
    s.Tick(dialog, 0);
    const std::uint32_t sets = s.Find(dialog)->FindControl(IDC_DOWNLOAD_SIZE)->textSets;
    connection.Publish();
    EXPECT_FALSE(s.WakePending(dialog)) << "new sizes alone wake nobody";
    s.RequestWake(dialog);
    EXPECT_TRUE(s.Wake(dialog));
    EXPECT_FALSE(s.Find(dialog)->ended);
    EXPECT_EQ(s.Find(dialog)->FindControl(IDC_DOWNLOAD_SIZE)->textSets, sets);
    // The only tick so far set the bar to the 0 bytes known before it and then read 4096; a
    // wake-up that moved the bar would show 4096 here.
    EXPECT_EQ(s.Find(dialog)->FindControl(IDC_DOWNLOAD_PROGRESS)->position, 0);
    // Stored without telling the listener, so it is the tick that ends the dialog.
    connection.status = 1;
    s.Tick(dialog, 0);
  });
  Tesk::CDownloadDlg dialog(u"local", u"file.bin", &connection);
  EXPECT_EQ(dialog.DoModal(), 1);
}

// Runs a real worker against a ticking dialog: 2^30 / 4096 = 262144 size changes, then one status.
// Either a tick or the final wake-up may see the status first, and both ways must end with result
// 1 and no wake-up left over.
TEST_F(WakeTest, DownloadAGibibyteOfProgressWakesItOnceAtTheEnd) {
  constexpr std::uint32_t kBlock = 4096;
  constexpr std::uint32_t kFile = 1u << 30;
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    std::atomic<bool> done{false};
    connection.fileSize = kFile;
    std::thread worker([&] {
      // The counter stops at 2^30 + 4096, which still fits in 32 bits, so the loop cannot wrap
      // round.
      for (std::uint32_t at = kBlock; at <= kFile; at += kBlock) {
        connection.receivedBytes = at;
        connection.Publish();
      }
      connection.Publish(1);
      done.store(true);
    });
    // The dialog ticks while the data comes, as it would.
    int ticks = 0;
    while (!done.load()) {
      EXPECT_TRUE(s.Tick(dialog, 0) || s.Find(dialog)->ended);
      if (++ticks % 64 == 0) std::this_thread::yield();
      if (s.Find(dialog)->ended) break;
    }
    // Joined on both ways out of the loop, because the worker uses done, a local of this script.
    worker.join();
    // Reached when the worker set done before a tick read the final status; the wake-up from its
    // last Publish must then still be pending.
    if (!s.Find(dialog)->ended) {
      EXPECT_TRUE(s.WakePending(dialog));
      EXPECT_TRUE(s.Wake(dialog));
    }
    EXPECT_TRUE(s.Find(dialog)->ended);
    EXPECT_FALSE(s.WakePending(dialog));
    EXPECT_FALSE(s.Wake(dialog));
  });
  Tesk::CDownloadDlg dialog(u"local", u"big.bin", &connection);
  EXPECT_EQ(dialog.DoModal(), 1);
}

// Cancel withdraws the request and removes the listener before the dialog ends, so the failure
// status the worker stores afterwards finds nobody to tell.
TEST_F(WakeTest, DownloadCancelStopsListeningBeforeTheWorkerStoresItsEnd) {
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    s.Tick(dialog, 0);
    EXPECT_TRUE(s.Press(dialog, platform::kCommandCancel));
    EXPECT_FALSE(connection.Listened());
    std::thread worker([&] { connection.Publish(2); });
    worker.join();
    EXPECT_FALSE(s.WakePending(dialog));
  });
  Tesk::CDownloadDlg dialog(u"local", u"file.bin", &connection);
  EXPECT_EQ(dialog.DoModal(), 0);
  EXPECT_EQ(connection.cancels, 1);
}

// Uses a real ServerConnection and a peer that answers late. The dialog is cancelled first and its
// connection destroyed next, while the dialog object still exists, so the dialog must have stopped
// listening by the time DoModal returns.
TEST_F(WakeTest, CommCancelledThenItsConnectionGoesWhileTheAnswerIsOnTheWay) {
  testpeer::TestPeer peer(70);
  ASSERT_TRUE(peer.Listening());
  peer.Start([&](testpeer::PeerSocket& socket, int) {
    testpeer::Frame frame;
    if (!socket.ReadFrame(frame)) return;
    // Leaves time for the ticks and the cancel; an answer seen by a tick would end the dialog with
    // its own status instead of 3.
    platform::SleepMilliseconds(30);
    const std::uint32_t crc = 0x1234;
    socket.SendFrame(kMsgCrc, &crc, 4);
    socket.WaitClosed(2000);
  });
  auto real = std::make_unique<ServerConnection>(peer.Address(), peer.Port());
  real->RequestCrc(u"x");
  Tesk::CCommDlg dialog(real.get());
  // Kept outside the script so that wake-ups for this window can still be checked after DoModal
  // has returned.
  WindowHandle window = WindowHandle::None;
  service->SetScript([&](TestWindowService& s, WindowHandle w) {
    window = w;
    for (int tick = 1; tick <= 30; ++tick) s.Tick(w, 0);
    EXPECT_TRUE(s.Press(w, platform::kCommandCancel));
  });
  EXPECT_EQ(dialog.DoModal(), 3);
  // The worker goes on with the request nobody waits for; the connection goes meanwhile.
  real.reset();
  EXPECT_FALSE(service->WakePending(window));
  EXPECT_FALSE(service->Wake(window));
  peer.Stop();
}

}  // namespace
