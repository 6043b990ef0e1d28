// The framework-style dialog base over the platform's window service. A dialog class derives from
// CDialog and overrides the handlers it needs; the overrides are its event table, and everything it
// does not override gets the base dialog's handling. The same dialog runs on every backend.
#pragma once

#include <cstdint>

#include "platform/window_service.h"

using platform::WindowHandle;

// The application's main window: dialogs made without a parent and message boxes are owned by it.
// None until the application sets one.
WindowHandle GetMainWindow();
void SetMainWindow(WindowHandle window);

class CDialog : private platform::DialogEvents {
 public:
  // Prepares a dialog from the template with the given parent; None means the main window.
  explicit CDialog(const platform::DialogTemplate& dialogTemplate, WindowHandle parent = WindowHandle::None);
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Runs the dialog modally: its result from EndDialog, or -1 when the window cannot be created.
  int DoModal();

  // Creates the dialog modeless as an invisible window that is never shown (an owner for other
  // windows) and runs its initialisation hook. Returns 1 when the window exists, 0 when it could
  // not be made.
  int Create();
  // Destroys a window made with Create; nothing when there is none.
  void DestroyWindow();

  // The dialog's window while it exists, else None.
  WindowHandle GetSafeHwnd() const { return m_hWnd; }

 protected:
  // Initialisation hook: the base binds the controls (DoDataExchange) and answers 1, asking for
  // the focus on the first control.
  virtual int OnInitDialog();
  // Control binding; the base binds nothing.
  virtual void DoDataExchange();
  // Timer expiry; the base does nothing.
  void OnTimer(std::uint32_t timerId) override;
  // A button or the cancel command; the base ends the dialog with 1 for OK and 2 for Cancel.
  void OnCommand(std::uint16_t commandId) override;
  // A position or visibility change about to take effect; the base lets it through unchanged.
  void OnPositionChanging(platform::PendingPositionChange& change) override;
  // A wake-up asked for with the window service's RequestWake; the base does nothing.
  void OnWake() override;

  void EndDialog(int result);
  void SetWindowText(const char16_t* text);
  void SetDlgItemText(std::uint16_t controlId, const char16_t* text);
  void SetIcon(platform::IconHandle icon, bool big);
  void SetTimer(std::uint32_t timerId, std::uint32_t periodMs);
  void ShowWindow(int showCommand);

 private:
  int OnInit(WindowHandle window) final;

  const platform::DialogTemplate& m_template;
  WindowHandle m_parent;
  WindowHandle m_hWnd = WindowHandle::None;
  bool m_modeless = false;
};

// A control of a dialog, bound by id once the dialog's window exists (DDX_Control).
class CDialogControl {
 public:
  void Bind(WindowHandle dialog, std::uint16_t controlId) {
    m_dialog = dialog;
    m_id = controlId;
  }

 protected:
  WindowHandle m_dialog = WindowHandle::None;
  std::uint16_t m_id = 0;
};

class CStatic : public CDialogControl {
 public:
  void SetWindowText(const char16_t* text);
};

class CProgressCtrl : public CDialogControl {
 public:
  void SetRange32(std::int32_t low, std::int32_t high);
  void SetPos(std::int32_t position);
};

void DDX_Control(WindowHandle dialog, std::uint16_t controlId, CDialogControl& control);
