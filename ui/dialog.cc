/*
 * Gives dialog classes a window by handing their calls to the current window service, with m_hWnd
 * naming the window. A modal run passes the dialog itself as the receiver of events, and OnInit
 * stores the handle before the initialisation hook, so the hook can already set texts and timers.
 * Create takes these two steps itself and marks the dialog modeless; DestroyWindow acts on that
 * mark and leaves modal windows to the service.
 */
#include "ui/dialog.h"

namespace {

WindowHandle mainWindow = WindowHandle::None;

platform::WindowService& Service() { return platform::WindowService::Current(); }

}  // namespace

WindowHandle GetMainWindow() { return mainWindow; }

void SetMainWindow(WindowHandle window) { mainWindow = window; }

CDialog::CDialog(const platform::DialogTemplate& dialogTemplate, WindowHandle parent)
    : m_template(dialogTemplate), m_parent(parent) {}

CDialog::~CDialog() { DestroyWindow(); }

int CDialog::DoModal() {
  // Looked up on each run, so a main window set after the dialog was constructed still becomes its
  // owner.
  const WindowHandle owner = m_parent != WindowHandle::None ? m_parent : GetMainWindow();
  const int result = Service().RunModal(m_template, owner, *this);
  // Create refuses to work while a handle is held, so the ended run must not leave one behind.
  m_hWnd = WindowHandle::None;
  return result;
}

int CDialog::Create() {
  if (m_hWnd != WindowHandle::None) return 0;
  m_hWnd = Service().CreateInvisibleOwner(m_template);
  if (m_hWnd == WindowHandle::None) return 0;
  m_modeless = true;
  OnInitDialog();
  return 1;
}

void CDialog::DestroyWindow() {
  if (!m_modeless) return;
  Service().DestroyWindow(m_hWnd);
  // Must come before m_hWnd is cleared, or the comparison would no longer recognise the main
  // window.
  if (GetMainWindow() == m_hWnd) SetMainWindow(WindowHandle::None);
  m_hWnd = WindowHandle::None;
  m_modeless = false;
}

int CDialog::OnInit(WindowHandle window) {
  m_hWnd = window;
  return OnInitDialog();
}

int CDialog::OnInitDialog() {
  DoDataExchange();
  return 1;
}

void CDialog::DoDataExchange() {}

void CDialog::OnTimer(std::uint32_t) {}

void CDialog::OnCommand(std::uint16_t commandId) {
  if (commandId == platform::kCommandOk) EndDialog(platform::kCommandOk);
  if (commandId == platform::kCommandCancel) EndDialog(platform::kCommandCancel);
}

void CDialog::OnPositionChanging(platform::PendingPositionChange&) {}

void CDialog::OnWake() {}

void CDialog::EndDialog(int result) { Service().EndDialog(m_hWnd, result); }

void CDialog::SetWindowText(const char16_t* text) { Service().SetCaption(m_hWnd, text != nullptr ? text : u""); }

void CDialog::SetDlgItemText(std::uint16_t controlId, const char16_t* text) {
  Service().SetControlText(m_hWnd, controlId, text != nullptr ? text : u"");
}

void CDialog::SetIcon(platform::IconHandle icon, bool big) { Service().SetIcon(m_hWnd, icon, big); }

void CDialog::SetTimer(std::uint32_t timerId, std::uint32_t periodMs) { Service().StartTimer(m_hWnd, timerId, periodMs); }

void CDialog::ShowWindow(int showCommand) { Service().ShowWindow(m_hWnd, showCommand); }

void CStatic::SetWindowText(const char16_t* text) {
  Service().SetControlText(m_dialog, m_id, text != nullptr ? text : u"");
}

void CProgressCtrl::SetRange32(std::int32_t low, std::int32_t high) { Service().SetProgressRange(m_dialog, m_id, low, high); }

void CProgressCtrl::SetPos(std::int32_t position) { Service().SetProgressPosition(m_dialog, m_id, position); }

// Stores the pair of window and id without looking the control up, so a control has to be bound
// again for each new window.
void DDX_Control(WindowHandle dialog, std::uint16_t controlId, CDialogControl& control) {
  control.Bind(dialog, controlId);
}
