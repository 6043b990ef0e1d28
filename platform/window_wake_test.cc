// Wake-ups of modal dialogs, asked for from other threads, on the backends without a toolkit.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "platform/window_backends.h"
#include "platform/window_test_backend.h"

namespace platform {
namespace {

const ControlTemplate kControls[] = {
    {2, ControlKind::PushButton, u"Cancel", 10, 40, 50, 14, kStyleVisible},
};
const DialogTemplate kDialog = {1, 0x0809, u"Caption", 0, 0, 100, 60, u"MS Shell Dlg", 8, 400,
                                kStylePopup | kStyleCaption, 0, kControls};

// Each closure does nothing by default, so a test sets just the ones it needs. OnInit records the
// window before it calls init, so closures that run later can name the dialog through
// events.window. OnWake counts before it calls wake, so the count includes the delivery in
// progress.
struct WakeEvents final : DialogEvents {
  std::function<void(WindowHandle)> init = [](WindowHandle) {};
  std::function<void()> wake = [] {};
  std::function<void(std::uint32_t)> timer = [](std::uint32_t) {};
  WindowHandle window = WindowHandle::None;
  int wakes = 0;

  int OnInit(WindowHandle w) override {
    window = w;
    init(w);
    return 1;
  }
  void OnTimer(std::uint32_t id) override { timer(id); }
  void OnCommand(std::uint16_t) override {}
  void OnPositionChanging(PendingPositionChange&) override {}
  void OnWake() override {
    ++wakes;
    wake();
  }
};

TEST(WindowWakeTest, ABurstFromAnotherThreadIsOneWakeUp) {
  TestWindowService service;
  WakeEvents events;
  service.SetScript([&](TestWindowService& s, WindowHandle w) {
    EXPECT_FALSE(s.WakePending(w));
    std::thread asker([&] {
      for (int i = 0; i < 100000; ++i) s.RequestWake(w);
    });
    // Joining here puts all 100000 requests before the first delivery; one that came after it
    // would start a second wake-up and break the count of one.
    asker.join();
    EXPECT_TRUE(s.WakePending(w));
    EXPECT_TRUE(s.Wake(w));
    EXPECT_EQ(events.wakes, 1);
    EXPECT_FALSE(s.Wake(w)) << "the burst was joined into one wake-up";
    s.RequestWake(w);
    EXPECT_TRUE(s.Wake(w)) << "a request after the delivery brings another";
    EXPECT_EQ(events.wakes, 2);
    s.EndDialog(w, 1);
  });
  EXPECT_EQ(service.RunModal(kDialog, WindowHandle::None, events), 1);
}

TEST(WindowWakeTest, ARequestDuringInitialisationWaitsForTheLoop) {
  TestWindowService service;
  WakeEvents events;
  // The request is made while OnInit is still running and the script starts later, so a count of 0
  // there shows that the request was kept, not delivered at once.
  events.init = [&](WindowHandle w) { service.RequestWake(w); };
  service.SetScript([&](TestWindowService& s, WindowHandle w) {
    EXPECT_EQ(events.wakes, 0) << "nothing is delivered inside OnInit";
    EXPECT_TRUE(s.Wake(w));
    EXPECT_EQ(events.wakes, 1);
    s.EndDialog(w, 1);
  });
  EXPECT_EQ(service.RunModal(kDialog, WindowHandle::None, events), 1);
}

TEST(WindowWakeTest, NoWakeUpReachesAWindowThatEndedIsGoneOrIsNoDialog) {
  TestWindowService service;
  WakeEvents events;
  const WindowHandle owner = service.CreateInvisibleOwner(kDialog);
  service.SetScript([&](TestWindowService& s, WindowHandle w) {
    // These are no window, a window without dialog events, and a number this service has not
    // handed out; a request for any of them must leave nothing waiting.
    for (const WindowHandle other : {WindowHandle::None, owner, static_cast<WindowHandle>(54321)}) {
      s.RequestWake(other);
      EXPECT_FALSE(s.WakePending(other));
      EXPECT_FALSE(s.Wake(other));
    }
    s.RequestWake(w);
    s.EndDialog(w, 4);
    EXPECT_FALSE(s.WakePending(w)) << "a waiting wake-up goes with the end";
    s.RequestWake(w);
    EXPECT_FALSE(s.Wake(w));
  });
  EXPECT_EQ(service.RunModal(kDialog, WindowHandle::None, events), 4);
  // RunModal has destroyed the window by now, so the recorded handle names nothing and the late
  // request must be dropped.
  service.RequestWake(events.window);
  EXPECT_FALSE(service.WakePending(events.window));
  EXPECT_EQ(events.wakes, 0);
  service.DestroyWindow(owner);
}

// The two loops that sleep between events: each must wake for a request from another thread.
using MakeService = std::function<std::unique_ptr<RealtimeWindowService>()>;

class RealtimeWakeTest : public ::testing::TestWithParam<MakeService> {};

TEST_P(RealtimeWakeTest, ARequestFromAnotherThreadEndsADialogThatHasNoTick) {
  const std::unique_ptr<RealtimeWindowService> service = GetParam()();
  WakeEvents events;
  std::thread asker;
  int ticks = 0;
  events.init = [&](WindowHandle w) {
    // A timer far away, so only the wake-up can end the run.
    service->StartTimer(w, 0, 3'600'000);
    // The 30 ms pause gives the loop time to fall asleep, so the request has to interrupt a sleep
    // that would otherwise last up to an hour.
    asker = std::thread([&service, w] {
      SleepMilliseconds(30);
      service->RequestWake(w);
    });
  };
  events.timer = [&](std::uint32_t) { ++ticks; };
  events.wake = [&] { service->EndDialog(events.window, 9); };
  EXPECT_EQ(service->RunModal(kDialog, WindowHandle::None, events), 9);
  // Destroying a std::thread that is still joinable ends the program, so the join must come before
  // the scope closes.
  asker.join();
  EXPECT_EQ(events.wakes, 1);
  EXPECT_EQ(ticks, 0);
}

TEST_P(RealtimeWakeTest, NoRequestOfABurstIsLostAndNoneComesAfterTheEnd) {
  const std::unique_ptr<RealtimeWindowService> service = GetParam()();
  WakeEvents events;
  std::atomic<bool> last{false};
  std::thread asker;
  constexpr int kRequests = 200000;
  events.init = [&](WindowHandle w) {
    // Only a lost wake-up lets this timer end the run.
    service->StartTimer(w, 0, 20'000);
    // The request made after last is set either joins a wake-up still waiting or starts a new one;
    // both lead to an OnWake that reads true and ends the run with 1. The second burst goes on
    // while the dialog ends and after it is gone.
    asker = std::thread([&service, &last, w] {
      for (int i = 0; i < kRequests; ++i) service->RequestWake(w);
      last.store(true);
      service->RequestWake(w);
      for (int i = 0; i < kRequests; ++i) service->RequestWake(w);
    });
  };
  events.timer = [&](std::uint32_t) { service->EndDialog(events.window, -5); };
  events.wake = [&] {
    if (last.load()) service->EndDialog(events.window, 1);
  };
  EXPECT_EQ(service->RunModal(kDialog, WindowHandle::None, events), 1);
  // Taken before the join, while the asker may still be sending, so that the later comparison
  // would show a delivery after the end.
  const int delivered = events.wakes;
  asker.join();
  EXPECT_GE(delivered, 1);
  // A delivery uses up at least one request, and 200000 + 1 + 200000 makes 400001.
  EXPECT_LE(delivered, 2 * kRequests + 1);
  EXPECT_EQ(events.wakes, delivered) << "nothing after the end";
}

// The values are factories, so each test builds its own service and no window state carries over.
INSTANTIATE_TEST_SUITE_P(Backends, RealtimeWakeTest,
                         ::testing::Values([] { return std::make_unique<RealtimeWindowService>(); },
                                           [] { return std::unique_ptr<RealtimeWindowService>(
                                                    std::make_unique<ConsoleWindowService>(false)); }));

}  // namespace
}  // namespace platform
