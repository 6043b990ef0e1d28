#include "ui/comm_dlg.h"

#include "ui/dialog_templates.h"
#include "ui/ui_text_table.h"

namespace Tesk {

namespace {

constexpr std::uint32_t kPollTimer = 0;
constexpr std::uint32_t kPollPeriodMs = 100;
constexpr std::uint32_t kTicksBeforeShowing = 30;

}  // namespace

CCommDlg::CCommDlg(ServerConnection* connection, WindowHandle parent)
    : CDialog(CommDialogTemplate(), parent),
      m_port(connection),
      m_hIcon(LoadAppIcon()),
      m_pConnection(&m_port),
      m_mayShow(1),
      m_showCountdown(kTicksBeforeShowing) {}

CCommDlg::CCommDlg(DialogConnection* connection, WindowHandle parent)
    : CDialog(CommDialogTemplate(), parent),
      m_port(nullptr),
      m_hIcon(LoadAppIcon()),
      m_pConnection(connection),
      m_mayShow(1),
      m_showCountdown(kTicksBeforeShowing) {}

CCommDlg::~CCommDlg() = default;

int CCommDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  const UiTextTable& texts = *GetUiTextTable();
  if (texts.IsLoaded()) {
    SetWindowText(texts.Lookup(kTextCommCaption));
    SetDlgItemText(IDC_COMM_TEXT, texts.Lookup(kTextCommLabel));
    SetDlgItemText(platform::kCommandCancel, texts.Lookup(kTextCancel));
  }
  SetIcon(m_hIcon, true);
  SetIcon(m_hIcon, false);
  SetTimer(kPollTimer, kPollPeriodMs);
  // From here until the countdown runs out, every attempt to show the window is turned down.
  m_mayShow = 0;
  m_watch.Start(m_pConnection, GetSafeHwnd());
  return 1;
}

void CCommDlg::OnTimer(std::uint32_t timerId) {
  if (timerId != kPollTimer) {
    CDialog::OnTimer(timerId);
    return;
  }
  if (m_showCountdown > 0) {
    --m_showCountdown;
    if (m_showCountdown == 0) {
      m_mayShow = 1;
      ShowWindow(platform::kShowCommandShow);
    }
  }
  if (EndOnStatus()) return;
  CDialog::OnTimer(timerId);
}

// What a tick does with the status, without counting down.
void CCommDlg::OnWake() { EndOnStatus(); }

bool CCommDlg::EndOnStatus() {
  // Never wait for the lock: a look that cannot have it is simply lost.
  if (!m_lock.try_lock()) return false;
  const std::uint32_t status = m_pConnection->GetStatus();
  m_lock.unlock();
  if (status == 0) return false;
  End(static_cast<int>(status));
  return true;
}

void CCommDlg::End(int result) {
  m_watch.Stop();
  EndDialog(result);
}

void CCommDlg::OnCommand(std::uint16_t commandId) {
  // Cancel leaves the request to the worker thread: only the wait ends.
  if (commandId == platform::kCommandCancel) {
    End(kResultCancelled);
    return;
  }
  CDialog::OnCommand(commandId);
}

void CCommDlg::OnPositionChanging(platform::PendingPositionChange& change) {
  if (m_mayShow == 0) change.flags &= ~platform::kPositionShowWindow;
  CDialog::OnPositionChanging(change);
}

}  // namespace Tesk
