/*
 * Runs the communicating dialog against a scripted window service, with ticks and button presses
 * delivered by hand so that no real time passes. A test stores its script first, and DoModal then
 * runs it on the open dialog. The script changes the status in the fake connection between ticks,
 * and DoModal's result shows what ended the dialog. Where a test cares, the connection's counters
 * also show whether the status was read or the request cancelled.
 */
#include "ui/comm_dlg.h"

#include <gtest/gtest.h>

#include "platform/window_test_backend.h"
#include "ui/dialog_templates.h"
#include "ui/dialog_test_support.h"
#include "ui/ui_text_table.h"

namespace {

using platform::TestWindowService;
using platform::WindowHandle;

// GoogleTest builds a new fixture for each test, so counters and status start afresh. The dialogs
// are locals of the test bodies and go before the connection, which they point to but do not own.
class CommDialogTest : public ::testing::Test {
 protected:
  platform::ScopedTestWindowService service;
  FakeConnection connection;
};

TEST_F(CommDialogTest, StartsHiddenWithItsResourceTextsIconsAndTimer) {
  bool checked = false;
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    const platform::WindowState* state = s.Find(dialog);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->visible);
    // OnInitDialog has already set m_mayShow to 0, so OnPositionChanging strips the show flag from
    // this request: it is counted, but the window stays hidden.
    EXPECT_EQ(state->showRequests, 1u) << "the modal loop's own first showing";
    EXPECT_EQ(state->showsSuppressed, 1u);
    EXPECT_EQ(std::u16string_view(state->caption), u"Quenby");
    EXPECT_EQ(state->FindControl(1015)->Text(), u"Communicating with server");
    EXPECT_EQ(state->FindControl(2)->Text(), u"Cancel");
    EXPECT_EQ(state->bigIcon, LoadAppIcon());
    EXPECT_EQ(state->smallIcon, LoadAppIcon());
    const platform::TimerState* timer = state->FindTimer(0);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->periodMs, 100u);
    EXPECT_EQ(state->source->id, IDD_COMM_DIALOG);
    // A failed ASSERT leaves only the lambda, so this flag proves that the script got to its end.
    checked = true;
  });
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), TestWindowService::kScriptReturnedEarly);
  EXPECT_TRUE(checked);
}

// The tick on which the status leaves 0, the status, and whether the window ever showed.
struct StatusCase {
  int tick;
  std::uint32_t status;
  bool shown;
};

class CommDialogStatusTest : public CommDialogTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CommDialogStatusTest, EndsWithTheStatusOnTheTickThatSeesIt) {
  const StatusCase c = GetParam();
  int delivered = 0;
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    for (int tick = 1; tick <= 60; ++tick) {
      // The worker stores the status between two ticks.
      if (tick == c.tick) connection.status = c.status;
      if (!s.Tick(dialog, 0)) break;
      ++delivered;
      const bool ended = s.Find(dialog)->ended;
      EXPECT_EQ(ended, tick >= c.tick) << "tick " << tick;
      // The countdown starts at 30 and drops by one per tick: tick 29 leaves 1 and the window
      // hidden, tick 30 reaches 0 and shows it.
      EXPECT_EQ(s.Find(dialog)->visible, tick >= 30) << "tick " << tick;
      if (ended) break;
    }
  });
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), static_cast<int>(c.status));
  EXPECT_EQ(delivered, c.tick);
  EXPECT_EQ(service->LastDialog().everShown, c.shown);
  EXPECT_EQ(connection.cancels, 0);
}

// Ticks 29, 30 and 31 straddle the end of the countdown. Status 3 equals kResultCancelled, yet
// comes back like any other nonzero status.
INSTANTIATE_TEST_SUITE_P(Ticks, CommDialogStatusTest,
                         ::testing::Values(StatusCase{1, 1, false}, StatusCase{10, 2, false},
                                           StatusCase{29, 1, false},
                                           // shown and ended in the same tick: show comes first
                                           StatusCase{30, 1, true}, StatusCase{31, 2, true},
                                           StatusCase{45, 3, true}));

TEST_F(CommDialogTest, TicksOfAnotherTimerNeitherCountNorReadTheStatus) {
  connection.status = 1;
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    // A hundred ticks would more than use up the countdown if they counted, and status 1 would end
    // the dialog if it were read.
    for (int i = 0; i < 100; ++i) s.Tick(dialog, 7);
    EXPECT_FALSE(s.Find(dialog)->ended);
    EXPECT_EQ(connection.statusReads, 0);
    // Back to pending, or the first tick of timer 0 would end the dialog before the countdown
    // could be checked.
    connection.status = 0;
    for (int i = 0; i < 29; ++i) s.Tick(dialog, 0);
    EXPECT_FALSE(s.Find(dialog)->visible) << "ticks of timer 7 must not count towards showing";
    s.Tick(dialog, 0);
    EXPECT_TRUE(s.Find(dialog)->visible);
    s.Tick(dialog, 1);
    connection.status = 2;
    s.Tick(dialog, 0);
  });
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), 2);
}

TEST_F(CommDialogTest, CancelIsOutOfReachWhileHiddenAndEndsWithThreeOnceShown) {
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    for (int i = 0; i < 29; ++i) {
      s.Tick(dialog, 0);
      EXPECT_FALSE(s.Press(dialog, 2));
    }
    s.Tick(dialog, 0);
    EXPECT_TRUE(s.Press(dialog, 2));
  });
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), 3);
  EXPECT_EQ(connection.cancels, 0) << "the request goes on in the worker";
  // The status is still 0, so the result 3 can only come from the button.
  EXPECT_EQ(connection.status.load(), 0u);
}

TEST_F(CommDialogTest, ATickThatCannotTakeTheLockIsLostButStillCountsDown) {
  // Built before the script, which needs the dialog's lock.
  Tesk::CCommDlg dialog(&connection);
  connection.status = 1;
  service->SetScript([&](TestWindowService& s, WindowHandle window) {
    {
      LockHeldElsewhere held(dialog.LockForTest());
      for (int i = 0; i < 30; ++i) s.Tick(window, 0);
      EXPECT_FALSE(s.Find(window)->ended);
      EXPECT_TRUE(s.Find(window)->visible);
      EXPECT_EQ(connection.statusReads, 0);
    }
    // The lock is free again after the inner block, so this tick reads the waiting status 1 and
    // ends the dialog.
    s.Tick(window, 0);
  });
  EXPECT_EQ(dialog.DoModal(), 1);
}

TEST_F(CommDialogTest, ALoadedTextTableReplacesCaptionLabelAndButton) {
  static const char16_t* const texts[] = {u"Caption", u"Label", u"Abort"};
  static const char16_t* const cancelText[] = {u"Abort"};
  // The table is shared beyond this test, so a copy is kept to put back at the end.
  UiTextTable saved = *GetUiTextTable();
  GetUiTextTable()->ranges[0] = UiTextRange{1, texts, 86, 2, texts};
  GetUiTextTable()->ranges[1] = UiTextRange{1, cancelText, 69, 1, cancelText};
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    const platform::WindowState* state = s.Find(dialog);
    EXPECT_EQ(std::u16string_view(state->caption), u"Caption");
    EXPECT_EQ(state->FindControl(1015)->Text(), u"Label");
    EXPECT_EQ(state->FindControl(2)->Text(), u"Abort");
  });
  Tesk::CCommDlg dialog(&connection);
  dialog.DoModal();
  *GetUiTextTable() = saved;
}

TEST_F(CommDialogTest, AnswersMinusOneWhenTheWindowCannotBeMade) {
  // With status 1, a dialog that ran would answer 1 at its first tick, so -1 cannot be mistaken
  // for it.
  connection.status = 1;
  service->FailNextCreate();
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), -1);
  EXPECT_EQ(connection.statusReads, 0);
}

TEST_F(CommDialogTest, IsOwnedByTheMainWindowWithoutAParent) {
  const WindowHandle owner = service->CreateInvisibleOwner(HiddenAppDialogTemplate());
  SetMainWindow(owner);
  connection.status = 1;
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    EXPECT_EQ(s.Find(dialog)->owner, owner);
    s.Tick(dialog, 0);
  });
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), 1);
  // The main window is not part of the fixture, so it is cleared here to keep this test's handle
  // from later ones.
  SetMainWindow(WindowHandle::None);
}

}  // namespace
