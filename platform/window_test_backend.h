// The deterministic window backend for unit tests. Nothing is drawn and no time passes by itself:
// while a modal dialog runs, the test's script delivers timer ticks, button presses and the
// wake-ups that other threads asked for, and reads
// back the dialog's texts, bars, icons, timers, visibility and result. Install it with
// WindowService::Override (ScopedTestWindowService does both).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/window_store.h"

namespace platform {

class TestWindowService : public WindowStore {
 public:
  // What RunModal answers when the script returned without the dialog having ended.
  static constexpr int kScriptReturnedEarly = -1000;

  // Runs inside RunModal, after OnInit and the loop's first showing, with the dialog's window. When
  // it returns the modal run is over.
  using Script = std::function<void(TestWindowService& service, WindowHandle dialog)>;

  // The script for every following modal run; without one a modal run returns at once.
  void SetScript(Script script) { script_ = std::move(script); }
  // The next window creation (modal or owner) fails.
  void FailNextCreate() { failCreate_ = true; }

  // Delivers a tick of the timer id to the dialog, whether or not it started such a timer. Answers
  // false, delivering nothing, when the window does not exist or has ended.
  bool Tick(WindowHandle dialog, std::uint32_t timerId);
  // Presses the button the way a user can: only when the window is visible, has not ended and has a
  // button with that id. Answers whether the press reached the dialog.
  bool Press(WindowHandle dialog, std::uint16_t buttonId);

  // Delivers the dialog's waiting wake-up (RequestWake), as its modal loop would. Answers false,
  // delivering nothing, when none waits or the window does not exist or has ended.
  bool Wake(WindowHandle dialog) { return DeliverWake(dialog); }
  // Whether a wake-up of the dialog waits; any number of requests since the last delivery is one.
  bool WakePending(WindowHandle dialog) const { return WakeWaits(dialog); }

  // A copy of the last modal dialog's state as it was when its run ended.
  const WindowState& LastDialog() const { return last_; }
  int ModalRuns() const { return modalRuns_; }

  struct ShownMessage {
    WindowHandle owner;
    std::u16string caption;
    std::u16string text;
  };
  const std::vector<ShownMessage>& Messages() const { return messages_; }

  int RunModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events) override;
  int ShowMessageBox(WindowHandle owner, std::u16string_view caption, std::u16string_view text) override;

 private:
  Script script_;
  WindowState last_;
  int modalRuns_ = 0;
  std::vector<ShownMessage> messages_;
};

// Installs a fresh TestWindowService for the lifetime of the object.
class ScopedTestWindowService {
 public:
  ScopedTestWindowService() { WindowService::Override(&service_); }
  ~ScopedTestWindowService() { WindowService::Override(nullptr); }
  ScopedTestWindowService(const ScopedTestWindowService&) = delete;
  ScopedTestWindowService& operator=(const ScopedTestWindowService&) = delete;
  TestWindowService* operator->() { return &service_; }
  TestWindowService& operator*() { return service_; }

 private:
  TestWindowService service_;
};

}  // namespace platform
