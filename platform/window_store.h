// The bookkeeping every window backend shares: the windows that exist, their texts, icons, timers,
// progress bars, visibility and modal result, and the wake-ups that other threads asked for. A backend derives from WindowStore, runs its own
// modal loop and is told of every visible change through Presented. Texts are kept in fixed
// buffers made when a window is created, so setting a text or a bar allocates nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/window_service.h"

namespace platform {

// Units kept of a caption or control text, terminator included; longer texts are cut.
inline constexpr std::size_t kWindowTextUnits = 260;
inline constexpr std::size_t kMaxWindowTimers = 8;

struct ControlState {
  std::uint16_t id = 0;
  ControlKind kind = ControlKind::StaticText;
  std::uint32_t style = 0;
  char16_t text[kWindowTextUnits] = {};
  std::int32_t rangeLow = 0;
  std::int32_t rangeHigh = 100;  // a new bar's range, as desktop progress bars start
  std::int32_t position = 0;
  std::uint32_t textSets = 0;  // SetControlText calls, for tests
  std::u16string_view Text() const { return text; }
};

struct TimerState {
  std::uint32_t id = 0;
  std::uint32_t periodMs = 0;
  std::int64_t dueNs = 0;  // when the real-time loops next deliver it
};

struct WindowState {
  WindowHandle handle = WindowHandle::None;
  const DialogTemplate* source = nullptr;
  WindowHandle owner = WindowHandle::None;
  DialogEvents* events = nullptr;  // null for an invisible owner window
  bool ownerOnly = false;          // an invisible owner: never shown
  bool visible = false;
  bool everShown = false;
  bool ended = false;
  int result = 0;
  char16_t caption[kWindowTextUnits] = {};
  IconHandle bigIcon = nullptr;
  IconHandle smallIcon = nullptr;
  TimerState timers[kMaxWindowTimers];
  std::size_t timerCount = 0;
  std::uint32_t showRequests = 0;     // changes that asked to show the window
  std::uint32_t showsSuppressed = 0;  // of those, the ones the dialog's handler turned down
  std::vector<ControlState> controls;

  ControlState* FindControl(std::uint16_t id);
  const ControlState* FindControl(std::uint16_t id) const;
  const TimerState* FindTimer(std::uint32_t id) const;
};

class WindowStore : public WindowService {
 public:
  void EndDialog(WindowHandle window, int result) override;
  WindowHandle CreateInvisibleOwner(const DialogTemplate& dialog) override;
  void DestroyWindow(WindowHandle window) override;
  void SetCaption(WindowHandle window, std::u16string_view text) override;
  void SetControlText(WindowHandle window, std::uint16_t controlId, std::u16string_view text) override;
  void SetIcon(WindowHandle window, IconHandle icon, bool big) override;
  void StartTimer(WindowHandle window, std::uint32_t timerId, std::uint32_t periodMs) override;
  void ShowWindow(WindowHandle window, int showCommand) override;
  void SetProgressRange(WindowHandle window, std::uint16_t controlId, std::int32_t low,
                        std::int32_t high) override;
  void SetProgressPosition(WindowHandle window, std::uint16_t controlId, std::int32_t position) override;
  // Any thread. A modal window may be woken from just before its OnInit until it ends; at most one
  // wake-up per window waits at a time, and further requests join it.
  void RequestWake(WindowHandle window) override;

  // The window's state while it exists, else null.
  WindowState* Find(WindowHandle window);
  const WindowState* Find(WindowHandle window) const;

 protected:
  // What a backend is told after the state changed.
  enum class Change { Shown, Hidden, Text, Progress, Ended, Destroyed };
  virtual void Presented(WindowState& window, Change change);

  // The first half of a modal run: makes the window, calls OnInit and lets the loop's first
  // showing through OnPositionChanging. Null when the window cannot be made.
  WindowState* OpenModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events);
  // The last half: destroys the window and answers its result.
  int CloseModal(WindowState& window);
  // Asks the dialog about showing (true) or hiding the window, then applies what is left.
  void ChangeVisibility(WindowState& window, bool show);

  // Told, on the thread that asked and with the store's wake lock held, that a wake-up of the
  // window now waits where none waited before. The base wakes WaitForWake; a backend whose loop
  // sleeps elsewhere wakes that loop too. It must not block or call back into the store.
  virtual void WakeLoop(WindowHandle window);
  // User-interface thread: whether a wake-up of the window waits.
  bool WakeWaits(WindowHandle window) const;
  // User-interface thread: sleeps at most nanoseconds, less when a wake-up of the window waits.
  void WaitForWake(WindowHandle window, std::int64_t nanoseconds);
  // User-interface thread: takes the window's waiting wake-up and, when the dialog may still hear
  // events, calls its OnWake. Answers whether OnWake ran.
  bool DeliverWake(WindowHandle window);

  // Window creation fails while this is set (the test backend's FailNextCreate).
  bool failCreate_ = false;

 private:
  WindowState& Add(const DialogTemplate& dialog, WindowHandle owner, DialogEvents* events);

  struct Wakeable {
    WindowHandle handle;
    bool waiting;
  };
  // Stops wake-ups of the window: it ended or is destroyed.
  void StopWakes(WindowHandle window);
  // With wakeLock_ held.
  Wakeable* FindWakeable(WindowHandle window);

  std::vector<std::unique_ptr<WindowState>> windows_;
  std::uint32_t nextHandle_ = 1;

  // The modal windows that may be woken, shared with the threads that ask.
  mutable std::mutex wakeLock_;
  std::condition_variable wakeSignal_;
  std::vector<Wakeable> wakeable_;
};

}  // namespace platform
