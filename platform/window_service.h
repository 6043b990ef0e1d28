// The window layer: the little the launcher's dialogs need of a window system. A dialog is made
// from a template (data), its logic receives events through DialogEvents, and the backend runs the
// modal loop and delivers those events, so the same dialog logic runs on every backend.
//
// Backends, chosen by the setting ORRERY_UI on first use of WindowService::Current():
//   "test"    deterministic, for unit tests (platform/window_test_backend.h): the test delivers
//             ticks and button presses and reads back what was shown, set and ended.
//   "none"    nothing visible; real timers; a message box writes "<title>: <text>" and a newline to
//             standard error and returns at once.
//   "console" a shown dialog writes its caption and texts to standard error and keeps one status
//             line up to date (in place on a terminal, at most about once a second otherwise);
//             an interrupt (Ctrl-C) while a dialog is shown is its cancel command; a message box
//             prints like "none" and, when standard input is a terminal, waits for Enter.
//   "gtk"     the desktop backend of Linux (platform/gtk/), where the build found GTK 3.
//   "win32"   the desktop backend of Windows (platform/win32window/): the program's own dialog
//             resources run by the system's dialog manager.
// Unset or any other value: the desktop backend when it is built and a display is present (always
// on Windows), else "console" when standard error is a terminal, else "none".
//
// Threads: every call is made from the one user-interface thread, except RequestWake, which any
// thread may make at any time. The dialog's events (DialogEvents) all arrive on the user-interface
// thread. No call throws. Handles that name no window (WindowHandle::None, a destroyed or unknown
// window) are accepted and ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// A window of the window service. None is no window.
enum class WindowHandle : std::uint32_t { None = 0 };

// Styles, in the values the desktop window systems use, so a native backend passes them through.
inline constexpr std::uint32_t kStylePopup = 0x80000000u;
inline constexpr std::uint32_t kStyleCaption = 0x00C00000u;  // title bar
inline constexpr std::uint32_t kStyleSystemMenu = 0x00080000u;
inline constexpr std::uint32_t kStyleVisible = 0x10000000u;
inline constexpr std::uint32_t kStyleBorder = 0x00800000u;
inline constexpr std::uint32_t kStyleGroup = 0x00020000u;
inline constexpr std::uint32_t kStyleTabStop = 0x00010000u;
inline constexpr std::uint32_t kDialogStyleModalFrame = 0x00000080u;
inline constexpr std::uint32_t kDialogStyleShellFont = 0x00000048u;  // font from the template
inline constexpr std::uint32_t kDialogStyleCentre = 0x00000800u;     // centred in the work area
inline constexpr std::uint32_t kExStyleWindowEdge = 0x00000100u;
inline constexpr std::uint32_t kExStyleAppWindow = 0x00040000u;
inline constexpr std::uint32_t kButtonStyleDefault = 0x00000001u;
inline constexpr std::uint32_t kStaticStyleCentre = 0x00000001u;

enum class ControlKind : std::uint8_t {
  PushButton,         // window class "BUTTON"
  DefaultPushButton,  // "BUTTON" with kButtonStyleDefault
  StaticText,         // "STATIC"; left-aligned unless kStaticStyleCentre
  ProgressBar,        // "msctls_progress32"
};

// One control; position and size in dialog units.
struct ControlTemplate {
  std::uint16_t id;
  ControlKind kind;
  const char16_t* text;  // never null; "" for none
  std::int16_t x, y, width, height;
  std::uint32_t style;
};

// A dialog resource; position and size in dialog units.
struct DialogTemplate {
  std::uint16_t id;
  std::uint16_t language;  // resource language id, e.g. 0x0809 English (United Kingdom)
  const char16_t* caption;
  std::int16_t x, y, width, height;
  const char16_t* fontName;
  std::uint16_t fontPoints;
  std::uint16_t fontWeight;
  std::uint32_t style;
  std::uint32_t exStyle;
  std::span<const ControlTemplate> controls;
};

// One image of an icon, width = height = size pixels, rows top to bottom. bitsPerPixel 32: pixels
// holds size*size*4 bytes B, G, R, A (straight alpha). bitsPerPixel 8: pixels holds size*size palette
// indices, palette 256 entries 0x00RRGGBB, and mask one byte per pixel, 0 where transparent.
struct IconImage {
  std::uint16_t size;
  std::uint8_t bitsPerPixel;
  const std::uint8_t* pixels;
  const std::uint32_t* palette;
  const std::uint8_t* mask;
};

// An icon resource: several images of one picture. A picture drawn on demand names the function
// that draws its pixels (once, however often it is called); whoever reads the pixels goes through
// Images(), so a program that never shows an icon never pays for drawing it.
struct IconResource {
  std::uint16_t id;
  std::span<const IconImage> images;
  void (*drawPixels)() = nullptr;

  std::span<const IconImage> Images() const {
    if (drawPixels != nullptr) drawPixels();
    return images;
  }
};
using IconHandle = const IconResource*;

// A change of a window's position, size or visibility that is about to take effect. The dialog's
// position-changing handler may edit it; the backend then applies what is left.
inline constexpr std::uint32_t kPositionShowWindow = 0x0040u;  // the change shows the window
inline constexpr std::uint32_t kPositionHideWindow = 0x0080u;  // the change hides the window
struct PendingPositionChange {
  std::uint32_t flags;
};

inline constexpr int kShowCommandHide = 0;
inline constexpr int kShowCommandShow = 5;

// Command ids of the standard buttons; the cancel command also comes from Escape and a close request.
inline constexpr std::uint16_t kCommandOk = 1;
inline constexpr std::uint16_t kCommandCancel = 2;

// Result of DoModal-style runs when the window cannot be created.
inline constexpr int kModalCreateFailed = -1;

// The dialog logic's side. The backend calls these on the user-interface thread from inside
// RunModal, never after RunModal has returned.
class DialogEvents {
 public:
  // Once, after the window and its controls exist, before the loop and before the window may be
  // shown. The window is the dialog's handle for the calls below. A non-zero result asks the
  // backend to focus the first control.
  virtual int OnInit(WindowHandle window) = 0;
  // Each expiry of a timer the dialog started, with the timer's id.
  virtual void OnTimer(std::uint32_t timerId) = 0;
  // A button was pressed (its control id), or the cancel command (kCommandCancel) came from
  // Escape, a close request or, on the console, an interrupt.
  virtual void OnCommand(std::uint16_t commandId) = 0;
  // Before every change of the window's position or visibility takes effect, including each
  // ShowWindow and the modal loop's own first showing of the window.
  virtual void OnPositionChanging(PendingPositionChange& change) = 0;
  // A wake-up that some thread asked for with RequestWake. It means "look again", not "one more":
  // several requests may arrive as one wake-up.
  virtual void OnWake() = 0;

 protected:
  ~DialogEvents() = default;
};

class WindowService {
 public:
  // The process's backend, chosen on first use as described above.
  static WindowService& Current();
  // Replaces the backend for the rest of the process (tests); null returns to the chosen one. The
  // service is not owned.
  static void Override(WindowService* service);

  virtual ~WindowService() = default;

  // Creates the dialog from the template, owned by owner (None: no owner), calls OnInit, then
  // runs the modal loop. Right after OnInit the loop shows the window once through
  // OnPositionChanging (a change with kPositionShowWindow, as a modal loop does at its first idle
  // moment), unless the template's style already made it visible. Returns the result given to
  // EndDialog, or kModalCreateFailed when the window cannot be made (then no event is delivered).
  virtual int RunModal(const DialogTemplate& dialog, WindowHandle owner, DialogEvents& events) = 0;

  // Ends the modal loop of the window with result. The loop returns once the current event
  // handler has returned; no further event reaches the dialog. Later calls are ignored.
  virtual void EndDialog(WindowHandle window, int result) = 0;

  // A window that is created from the template and never shown: it owns dialogs and message
  // boxes. None when it cannot be made.
  virtual WindowHandle CreateInvisibleOwner(const DialogTemplate& dialog) = 0;
  virtual void DestroyWindow(WindowHandle window) = 0;

  virtual void SetCaption(WindowHandle window, std::u16string_view text) = 0;
  virtual void SetControlText(WindowHandle window, std::uint16_t controlId, std::u16string_view text) = 0;
  // big: the title-bar and task-switch icon; otherwise the small one.
  virtual void SetIcon(WindowHandle window, IconHandle icon, bool big) = 0;
  // A repeating timer with an id and a period in milliseconds; starting an id again restarts it.
  // Timers end with their window.
  virtual void StartTimer(WindowHandle window, std::uint32_t timerId, std::uint32_t periodMs) = 0;
  // kShowCommandShow or kShowCommandHide; goes through OnPositionChanging first.
  virtual void ShowWindow(WindowHandle window, int showCommand) = 0;

  // Asks for a wake-up of a modal dialog's window. Soon after, on the user-interface thread and
  // inside the window's modal loop (or a loop nested in it, such as a message box's), the dialog's
  // OnWake runs; never before OnInit has returned and the loop has begun, never after the dialog
  // has ended. This is the one call that any thread may make, at any time, also while the window
  // is being made, ended or destroyed. It returns without waiting for the user-interface thread or
  // for any event handler: it takes at most a short lock of the service's own, which the service
  // never holds while it calls a dialog. Requests that come while an earlier one has not yet been
  // delivered may be joined into that one delivery, so a burst of requests costs one wake-up. A
  // request for a window that has ended, no longer exists, never existed or is not a modal dialog
  // is ignored. (On a desktop that posts messages to windows this is one posted message per
  // delivery, which a destroyed window never receives.)
  virtual void RequestWake(WindowHandle window) = 0;

  // Progress bar range: two signed 32-bit bounds (low, high) and a position. A position outside
  // the range or a range with high <= low draws an empty or full bar; never a fault.
  virtual void SetProgressRange(WindowHandle window, std::uint16_t controlId, std::int32_t low,
                                std::int32_t high) = 0;
  virtual void SetProgressPosition(WindowHandle window, std::uint16_t controlId, std::int32_t position) = 0;

  // A modal box with one OK button, owned by owner, with caption and text. Returns kCommandOk
  // when it was closed.
  virtual int ShowMessageBox(WindowHandle owner, std::u16string_view caption, std::u16string_view text) = 0;
};

}  // namespace platform
