// The real-time window backends that need no toolkit: "none" (RealtimeWindowService) and
// "console" (ConsoleWindowService). Both run a modal loop that delivers each started timer about
// once per period; a late tick is not made up for, so ticks count deliveries, not time. The loop
// sleeps until the next timer is due or a wake-up is asked for, whichever comes first. With the
// setting ORRERY_UI_TRACE non-empty, each delivered tick writes "ui: tick <id>" and each delivered
// wake-up "ui: wake" as a line to standard error (for measurements; normal runs write neither).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/window_store.h"

namespace platform {

// The desktop backend lives in a module beside the executable (orrery-gtk.so on Linux), loaded only
// when it is wanted, so programs that run without a display never load the toolkit.

// The desktop backend's name ("gtk" on Linux), or null when this build has none or its module
// cannot be loaded. Loads the module on the first call.
const char* DesktopWindowBackendName();
// The desktop backend, made on the first call that finds a display. Null when no display is named
// (the module is then not loaded), when this build has none or its module cannot be loaded, or
// when the display cannot be used; then problem says why in a few words.
WindowService* OpenDesktopWindowService(std::string& problem);

// What the desktop backend's module hands the window service through its one entry.
struct DesktopBackend {
  const char* name;
  // As OpenDesktopWindowService, once the module is loaded.
  WindowService* (*open)(std::string& problem);
};
// The module's entry, exported with C linkage under the name kDesktopBackendEntry.
using DesktopBackendEntry = const DesktopBackend* (*)();
inline constexpr const char* kDesktopBackendEntry = "OrreryDesktopBackend";

class RealtimeWindowService : public WindowStore {
 public:
  RealtimeWindowService();
  int RunModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events) override;
  // One line "<caption>: <text>" on standard error; returns at once.
  int ShowMessageBox(WindowHandle owner, std::u16string_view caption, std::u16string_view text) override;

 protected:
  // Called at least every 20 ms while a modal loop runs. True asks for the cancel command of a
  // visible dialog.
  virtual bool CancelRequested();
  // Called at least every 20 ms while a modal loop runs, for work that waits on time.
  virtual void Idle(WindowState& window);

 private:
  bool trace_ = false;
};

class ConsoleWindowService : public RealtimeWindowService {
 public:
  // terminal: standard error is a terminal, so the status line is redrawn in place.
  explicit ConsoleWindowService(bool terminal);
  ~ConsoleWindowService() override;

  // Like "none", and with standard input a terminal it waits for Enter.
  int ShowMessageBox(WindowHandle owner, std::u16string_view caption, std::u16string_view text) override;

 protected:
  void Presented(WindowState& window, Change change) override;
  bool CancelRequested() override;
  void Idle(WindowState& window) override;

 private:
  static constexpr std::size_t kLineBytes = 1024;

  // The status line of the window: caption, texts and bar, as UTF-8 into line_.
  void Compose(const WindowState& window);
  void DrawLine(bool force);
  void FinishLine();

  const bool terminal_;
  WindowHandle lineOwner_ = WindowHandle::None;
  char line_[kLineBytes] = {};
  std::size_t lineBytes_ = 0;
  char written_[kLineBytes] = {};
  std::size_t writtenBytes_ = 0;
  bool lineOpen_ = false;  // on a terminal: the cursor stands at the end of the drawn line
  std::int64_t lastWriteNs_ = 0;
  int capturing_ = 0;
};

}  // namespace platform
