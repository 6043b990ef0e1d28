// The desktop window backend over GTK 3. Dialogs are real windows made from their templates:
// controls are placed from dialog units through the base units of the dialog font (the desktop's
// sans face at the template's size), centred in the work area, with the template's caption, texts
// and close box. Timers are main-loop timeouts, the modal loop is a nested main loop, a wake-up is
// an idle source that the asking thread adds to the main context (it names the window by its
// handle, so one that comes after the window is gone finds nothing to deliver to), and a window
// is shown only when the dialog's position-changing handler lets the show through, as on the
// other backends.
//
// When the connection to the display breaks, the open dialog hears its cancel command and its
// modal loop ends; from then on nothing more is drawn: dialogs run unseen with real timers and
// message boxes write "<title>: <text>" to standard error, as the "none" backend does.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/dialog_layout.h"
#include "platform/window_backends.h"

namespace platform::gtk {

class GtkWindowService final : public RealtimeWindowService {
 public:
  // The process's one GTK backend, made on the first call that finds a display (DISPLAY or
  // WAYLAND_DISPLAY set and the toolkit starts on it). Null when there is none; then problem says
  // why in a few words. Later calls answer the same. The process's locale is left as it is.
  static GtkWindowService* Open(std::string& problem);

  int RunModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events) override;
  WindowHandle CreateInvisibleOwner(const DialogTemplate& dialog) override;
  void SetCaption(WindowHandle window, std::u16string_view text) override;
  void SetControlText(WindowHandle window, std::uint16_t controlId, std::u16string_view text) override;
  void SetIcon(WindowHandle window, IconHandle icon, bool big) override;
  void StartTimer(WindowHandle window, std::uint32_t timerId, std::uint32_t periodMs) override;
  void SetProgressRange(WindowHandle window, std::uint16_t controlId, std::int32_t low,
                        std::int32_t high) override;
  void SetProgressPosition(WindowHandle window, std::uint16_t controlId, std::int32_t position) override;
  // A modal box of the caption, the text and one OK button, centred in the work area; OK, Escape
  // and a close request all close it.
  int ShowMessageBox(WindowHandle owner, std::u16string_view caption, std::u16string_view text) override;

  // True once the connection to the display broke.
  bool DisplayLost() const { return lost_; }

  // What tests look at: the toolkit's window and control widgets of a window while it exists,
  // the base units its controls were placed with, and the message box while one is shown.
  GtkWindow* NativeWindow(WindowHandle window) const;
  GtkWidget* NativeControl(WindowHandle window, std::uint16_t controlId) const;
  BaseUnits NativeUnits(WindowHandle window) const;
  struct MessageBoxWidgets {
    GtkWidget* window = nullptr;
    GtkWidget* text = nullptr;
    GtkWidget* ok = nullptr;
  };
  const MessageBoxWidgets& ShownMessageBox() const { return messageBox_; }

 protected:
  void Presented(WindowState& window, Change change) override;
  void WakeLoop(WindowHandle window) override;

 private:
  struct Native;
  class InitialFocus;

  GtkWindowService();

  Native* FindNative(WindowHandle window) const;
  // The window's toolkit widgets, made from its template on first use; null once the display is gone.
  Native* Ensure(WindowState& state);
  std::unique_ptr<Native> Build(const WindowState& state);
  void DestroyNative(WindowHandle window);
  void FocusFirstControl(WindowHandle window);
  void ApplyIcons(const WindowState& state, Native& native);
  void DrawBar(WindowHandle window, std::uint16_t controlId);
  GList* PixbufsOf(IconHandle icon);
  // The window's state when an input or timer event may still reach its dialog, else null.
  WindowState* Deliverable(WindowHandle window);
  void RunLoop(GMainLoop* loop);
  void Flush();
  void LoseDisplay();

  static gboolean OnTimeout(gpointer data);
  static gboolean OnWakeSource(gpointer data);
  static void OnClicked(GtkButton* button, gpointer data);
  static gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer data);
  static void OnLostDisplay();

  std::vector<std::unique_ptr<Native>> natives_;
  std::vector<std::pair<IconHandle, GList*>> pixbufs_;
  std::vector<GMainLoop*> loops_;  // the running modal loops, innermost last
  MessageBoxWidgets messageBox_;
  std::atomic<bool> lost_{false};  // read by threads that ask for wake-ups
};

}  // namespace platform::gtk
