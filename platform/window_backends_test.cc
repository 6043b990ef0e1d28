/*
 * Checks the rules the window backends share by running whole modal dialogs. Two tests run
 * RealtimeWindowService against the real clock, so they take actual milliseconds; the others use
 * TestWindowService, with a script that plays the user during RunModal or by calling the service
 * directly. A test with a dialog passes kDialog and a ScriptedEvents to RunModal, and a handler or
 * the script must call EndDialog, because its result is what RunModal returns. Without that call
 * the realtime loop would not finish.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/window_backends.h"
#include "platform/window_test_backend.h"

namespace platform {
namespace {

const ControlTemplate kControls[] = {
    {2, ControlKind::PushButton, u"Cancel", 10, 40, 50, 14, kStyleVisible},
    {20, ControlKind::StaticText, u"Label", 10, 10, 80, 8, kStyleVisible},
    {30, ControlKind::ProgressBar, u"", 10, 24, 80, 10, kStyleVisible},
};
const DialogTemplate kDialog = {1, 0x0809, u"Caption", 0, 0, 100, 60, u"MS Shell Dlg", 8, 400,
                                kStylePopup | kStyleCaption, 0, kControls};

// Dialog events built from lambdas, so each test states only what it handles.
struct ScriptedEvents final : DialogEvents {
  // The defaults are needed: calling an empty std::function throws, so an event that a test leaves
  // alone still needs something to call.
  std::function<int(WindowHandle)> init = [](WindowHandle) { return 1; };
  std::function<void(std::uint32_t)> timer = [](std::uint32_t) {};
  std::function<void(std::uint16_t)> command = [](std::uint16_t) {};
  std::function<void()> wake = [] {};
  bool mayShow = true;
  int positionChanges = 0;

  int OnInit(WindowHandle window) override { return init(window); }
  void OnTimer(std::uint32_t id) override { timer(id); }
  void OnCommand(std::uint16_t id) override { command(id); }
  void OnWake() override { wake(); }
  void OnPositionChanging(PendingPositionChange& change) override {
    ++positionChanges;
    // Clearing the show bit vetoes a showing. A hide carries kPositionHideWindow instead, so it
    // still goes through.
    if (!mayShow) change.flags &= ~kPositionShowWindow;
  }
};

TEST(RealtimeWindowServiceTest, DeliversEveryStartedTimerUntilTheDialogEnds) {
  RealtimeWindowService service;
  ScriptedEvents events;
  WindowHandle window = WindowHandle::None;
  int fast = 0;
  int slow = 0;
  events.init = [&](WindowHandle w) {
    // OnInit is where the handle first becomes known, and the timer handler needs it to end the
    // dialog.
    window = w;
    service.StartTimer(w, 0, 10);
    service.StartTimer(w, 1, 25);
    return 1;
  };
  events.timer = [&](std::uint32_t id) {
    if (id == 1) ++slow;
    // The loop serves the earliest due timer first, and the tenth tick of 10 ms falls well after
    // the 25 ms of timer 1, so slow has ticked at least once by then.
    if (id == 0 && ++fast == 10) service.EndDialog(window, 42);
  };
  EXPECT_EQ(service.RunModal(kDialog, WindowHandle::None, events), 42);
  EXPECT_EQ(fast, 10) << "nothing after the end";
  EXPECT_GE(slow, 1);
  EXPECT_EQ(service.Find(window), nullptr) << "the window is gone after the run";
}

TEST(RealtimeWindowServiceTest, ADialogEndedDuringInitialisationIsNeverShown) {
  RealtimeWindowService service;
  ScriptedEvents events;
  events.init = [&](WindowHandle w) {
    service.StartTimer(w, 0, 10);
    // OpenModal finds the window ended when OnInit returns and skips the first showing. The loop
    // tests ended before it looks at the timers, so no tick follows either.
    service.EndDialog(w, 7);
    return 1;
  };
  events.timer = [](std::uint32_t) { ADD_FAILURE() << "a tick after the end"; };
  EXPECT_EQ(service.RunModal(kDialog, WindowHandle::None, events), 7);
  EXPECT_EQ(events.positionChanges, 0);
}

TEST(WindowStoreTest, EveryShowingAsksTheDialogFirst) {
  TestWindowService service;
  ScriptedEvents events;
  events.mayShow = false;
  service.SetScript([&](TestWindowService& s, WindowHandle w) {
    EXPECT_FALSE(s.Find(w)->visible);
    s.ShowWindow(w, kShowCommandShow);
    EXPECT_FALSE(s.Find(w)->visible);
    // One refusal comes from the first showing that follows OnInit, the second from the call
    // above.
    EXPECT_EQ(s.Find(w)->showsSuppressed, 2u);
    events.mayShow = true;
    s.ShowWindow(w, kShowCommandShow);
    EXPECT_TRUE(s.Find(w)->visible);
    s.ShowWindow(w, kShowCommandHide);
    EXPECT_FALSE(s.Find(w)->visible);
    EXPECT_TRUE(s.Find(w)->everShown);
    s.EndDialog(w, 5);
  });
  EXPECT_EQ(service.RunModal(kDialog, WindowHandle::None, events), 5);
  // Two refused showings, one allowed showing and one hide make 4.
  EXPECT_EQ(events.positionChanges, 4);
}

TEST(WindowStoreTest, KeepsTextsInFixedBuffersAndIgnoresWhatNamesNoWindowOrControl) {
  TestWindowService service;
  ScriptedEvents events;
  service.SetScript([&](TestWindowService& s, WindowHandle w) {
    const std::u16string longText(400, u'x');
    s.SetControlText(w, 20, longText);
    EXPECT_EQ(s.Find(w)->FindControl(20)->Text(), std::u16string(kWindowTextUnits - 1, u'x'));
    s.SetCaption(w, u"New caption");
    EXPECT_EQ(std::u16string_view(s.Find(w)->caption), u"New caption");

    s.SetControlText(w, 99, u"nothing");
    s.SetControlText(WindowHandle::None, 20, u"nothing");
    s.SetControlText(static_cast<WindowHandle>(12345), 20, u"nothing");
    s.SetProgressRange(w, 20, 0, 10);  // a label has no range
    // Only the first call reached control 20, and the text copied from the template is not
    // counted.
    EXPECT_EQ(s.Find(w)->FindControl(20)->textSets, 1u);

    // Reversed bounds and negative positions are stored as given; whoever draws the bar has to
    // cope with them.
    s.SetProgressRange(w, 30, 0, -1);
    s.SetProgressPosition(w, 30, -2);
    EXPECT_EQ(s.Find(w)->FindControl(30)->rangeHigh, -1);
    EXPECT_EQ(s.Find(w)->FindControl(30)->position, -2);

    s.EndDialog(w, 3);
    s.EndDialog(w, 4);
  });
  EXPECT_EQ(service.RunModal(kDialog, WindowHandle::None, events), 3) << "the first result stands";
}

TEST(WindowStoreTest, AnInvisibleOwnerCannotBeShownOrEnded) {
  TestWindowService service;
  const WindowHandle owner = service.CreateInvisibleOwner(kDialog);
  ASSERT_NE(owner, WindowHandle::None);
  service.ShowWindow(owner, kShowCommandShow);
  service.EndDialog(owner, 1);
  EXPECT_FALSE(service.Find(owner)->visible);
  EXPECT_FALSE(service.Find(owner)->ended);
  service.DestroyWindow(owner);
  EXPECT_EQ(service.Find(owner), nullptr);
}

TEST(WindowStoreTest, TimersRestartByIdAndStopAtTheLimit) {
  TestWindowService service;
  ScriptedEvents events;
  service.SetScript([&](TestWindowService& s, WindowHandle w) {
    s.StartTimer(w, 0, 100);
    // Starting id 0 again reuses its slot, so the count stays 1 and the period is replaced.
    s.StartTimer(w, 0, 250);
    EXPECT_EQ(s.Find(w)->timerCount, 1u);
    EXPECT_EQ(s.Find(w)->FindTimer(0)->periodMs, 250u);
    // Ids 1 to 19 would bring the total to 20; starts beyond kMaxWindowTimers are dropped
    // silently.
    for (std::uint32_t id = 1; id < 20; ++id) s.StartTimer(w, id, 10);
    EXPECT_EQ(s.Find(w)->timerCount, kMaxWindowTimers);
    s.EndDialog(w, 1);
  });
  EXPECT_EQ(service.RunModal(kDialog, WindowHandle::None, events), 1);
}

}  // namespace
}  // namespace platform
