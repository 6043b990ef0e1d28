#include "ui/download_dlg.h"

#include <cmath>
#include <string_view>

#include "connection/request_records.h"
#include "support/text_format.h"
#include "ui/dialog_templates.h"
#include "ui/ui_text_table.h"

std::uint32_t DownloadSpeed(std::uint32_t receivedBytes, float elapsedSeconds) {
  const double quotient = static_cast<double>(receivedBytes) / static_cast<double>(elapsedSeconds);
  if (!std::isfinite(quotient)) return 0;
  // fmod is exact, so even a huge quotient wraps to the right 32-bit value.
  double wrapped = std::fmod(std::trunc(quotient), 4294967296.0);
  if (wrapped < 0) wrapped += 4294967296.0;
  return static_cast<std::uint32_t>(wrapped);
}

namespace Tesk {

namespace {

constexpr std::uint32_t kPollTimer = 0;
constexpr std::uint32_t kPollPeriodMs = 100;
constexpr std::size_t kLabelUnits = 64;
constexpr std::size_t kSecureArg1Units = 64;
constexpr std::size_t kSecureArg2Units = 32;

void CopyPath(char16_t (&destination)[kMaxPathUnits], const char16_t* source) {
  CopyTruncated(destination, kMaxPathUnits, source != nullptr ? std::u16string_view(source) : std::u16string_view());
}

// Copies at most `units` units into a fixed field that already holds zeros; a text that fills the
// field keeps no terminator there, as the record's layout allows.
void CopyField(char16_t* field, std::size_t units, const char16_t* source) {
  for (std::size_t i = 0; i < units && source[i] != u'\0'; ++i) field[i] = source[i];
}

// The file label: name and extension of a server path, without drive and folders (either slash
// separates folders).
void FileLabelOf(const char16_t* path, char16_t (&label)[kMaxPathUnits]) {
  std::u16string_view rest(path);
  if (rest.size() >= 2 && rest[1] == u':') rest.remove_prefix(2);
  const std::size_t separator = rest.find_last_of(u"\\/");
  if (separator != std::u16string_view::npos) rest.remove_prefix(separator + 1);
  const std::size_t dot = rest.find_last_of(u'.');
  const std::u16string_view name = dot == std::u16string_view::npos ? rest : rest.substr(0, dot);
  const std::u16string_view extension = dot == std::u16string_view::npos ? std::u16string_view() : rest.substr(dot);
  Format(label, u"%s%s", name, extension);
}

}  // namespace

CDownloadDlg::CDownloadDlg(const char16_t* localPath, const char16_t* serverPath, ServerConnection* connection,
                           WindowHandle parent, const char16_t* secureArg1, const char16_t* secureArg2,
                           int streamed)
    : CDownloadDlg(localPath, serverPath, static_cast<DialogConnection*>(nullptr), parent, secureArg1,
                   secureArg2, streamed) {
  m_port = ServerConnectionPort(connection);
  m_pConnection = &m_port;
}

CDownloadDlg::CDownloadDlg(const char16_t* localPath, const char16_t* serverPath, DialogConnection* connection,
                           WindowHandle parent, const char16_t* secureArg1, const char16_t* secureArg2,
                           int streamed)
    : CDialog(DownloadDialogTemplate(), parent),
      m_port(nullptr),
      m_localPath(),
      m_serverPath(),
      m_secureArg1(),
      m_secureArg2(),
      m_secure(0),
      m_streamed(streamed),
      m_totalBytes(0),
      m_receivedBytes(0),
      m_pConnection(connection) {
  m_hIcon = LoadAppIcon();
  CopyPath(m_localPath, localPath);
  CopyPath(m_serverPath, serverPath);
  // A secure download needs both texts; one alone is ignored.
  if (secureArg1 != nullptr && secureArg2 != nullptr) {
    m_secure = 1;
    CopyPath(m_secureArg1, secureArg1);
    CopyPath(m_secureArg2, secureArg2);
  }
}

CDownloadDlg::~CDownloadDlg() = default;

void CDownloadDlg::DoDataExchange() {
  CDialog::DoDataExchange();
  DDX_Control(GetSafeHwnd(), IDC_DOWNLOAD_PROGRESS, m_progress);
  DDX_Control(GetSafeHwnd(), IDC_DOWNLOAD_FILENAME, m_fileLabel);
  DDX_Control(GetSafeHwnd(), IDC_DOWNLOAD_SIZE, m_sizeLabel);
  DDX_Control(GetSafeHwnd(), IDC_DOWNLOAD_SPEED, m_speedLabel);
}

int CDownloadDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  const UiTextTable& texts = *GetUiTextTable();
  if (texts.IsLoaded()) {
    SetWindowText(texts.Lookup(kTextDownloadCaption));
    SetDlgItemText(platform::kCommandCancel, texts.Lookup(kTextCancel));
  }
  SetIcon(m_hIcon, true);
  SetIcon(m_hIcon, false);
  SetTimer(kPollTimer, kPollPeriodMs);

  char16_t label[kMaxPathUnits];
  FileLabelOf(m_serverPath, label);
  m_fileLabel.SetWindowText(label);
  m_sizeLabel.SetWindowText(u"");
  m_speedLabel.SetWindowText(u"");

  m_stopwatch.Start();
  if (m_secure == 1) {
    DownloadRequest request;
    request.kind = DownloadSecure;
    request.offset = 0;
    CopyField(request.name, kMaxPathUnits, m_serverPath);
    CopyField(request.SecureArg1, kSecureArg1Units, m_secureArg1);
    CopyField(request.SecureArg2, kSecureArg2Units, m_secureArg2);
    m_pConnection->RequestDownload(request, m_localPath);
  } else {
    PublicFileRequest request{};
    CopyField(request.name, kMaxPathUnits, m_serverPath);
    request.offset = 0;
    m_pConnection->RequestPublicFile(request, m_localPath, m_streamed);
  }
  // Only after posting: until then the status is the previous request's.
  m_watch.Start(m_pConnection, GetSafeHwnd());
  return 1;
}

void CDownloadDlg::OnTimer(std::uint32_t timerId) {
  if (timerId != kPollTimer || !m_lock.try_lock()) {
    CDialog::OnTimer(timerId);
    return;
  }
  // The labels and the bar show what the previous tick read; the range below is always current.
  char16_t label[kLabelUnits];
  Format(label, u"%d / %d Kb", m_receivedBytes >> 10, m_totalBytes >> 10);
  m_sizeLabel.SetWindowText(label);
  const std::uint32_t speed = DownloadSpeed(m_receivedBytes, m_stopwatch.ElapsedSeconds());
  Format(label, u"%d Kb/s", speed >> 10);
  m_speedLabel.SetWindowText(label);
  m_progress.SetPos(static_cast<std::int32_t>(m_receivedBytes));

  m_totalBytes = m_pConnection->GetFileSize();
  m_receivedBytes = m_pConnection->GetReceivedBytes();
  m_progress.SetRange32(0, static_cast<std::int32_t>(m_totalBytes));
  EndOnStatus(m_pConnection->GetStatus());
  m_lock.unlock();
  CDialog::OnTimer(timerId);
}

// What a tick does with the status; the texts and the bar wait for the next tick.
void CDownloadDlg::OnWake() {
  if (!m_lock.try_lock()) return;
  EndOnStatus(m_pConnection->GetStatus());
  m_lock.unlock();
}

void CDownloadDlg::EndOnStatus(std::uint32_t status) {
  if (status != 0) End(status == 1 ? 1 : 0);
}

void CDownloadDlg::End(int result) {
  m_watch.Stop();
  EndDialog(result);
}

void CDownloadDlg::OnCommand(std::uint16_t commandId) {
  if (commandId == platform::kCommandCancel) {
    m_pConnection->Cancel();
    End(0);
    return;
  }
  CDialog::OnCommand(commandId);
}

}  // namespace Tesk
