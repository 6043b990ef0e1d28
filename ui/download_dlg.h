// The download progress dialog: posts a request for one file when it initialises, then polls the
// connection every 100 ms and shows the file name, the kilobytes received out of the total, the
// average speed and a progress bar. While it runs it listens to the connection, and a wake-up at the
// end of the request ends it at once; the texts and the bar still change on the ticks only. DoModal
// answers 1 when the file is complete, 0 when the download
// failed or was cancelled, -1 when the window could not be created.
#pragma once

#include <cstdint>
#include <mutex>

#include "support/stopwatch.h"
#include "support/utf16.h"
#include "ui/dialog.h"
#include "ui/dialog_connection.h"

class ServerConnection;

// Average speed in bytes per second: bytes over seconds, truncated toward zero and kept modulo 2^32;
// 0 when the quotient is not finite (for example no time has passed).
std::uint32_t DownloadSpeed(std::uint32_t receivedBytes, float elapsedSeconds);

namespace Tesk {

class CDownloadDlg : public CDialog {
 public:
  // Downloads serverPath from the connection into localPath. With both secure texts (neither null)
  // it asks for a secure download; otherwise for a public file, streamed when streamed is 1.
  CDownloadDlg(const char16_t* localPath, const char16_t* serverPath, ServerConnection* connection,
               WindowHandle parent = WindowHandle::None, const char16_t* secureArg1 = nullptr,
               const char16_t* secureArg2 = nullptr, int streamed = 0);
  // The same over any DialogConnection, which it does not own.
  CDownloadDlg(const char16_t* localPath, const char16_t* serverPath, DialogConnection* connection,
               WindowHandle parent = WindowHandle::None, const char16_t* secureArg1 = nullptr,
               const char16_t* secureArg2 = nullptr, int streamed = 0);
  ~CDownloadDlg() override;

  // The dialog's own lock, so tests can hold it from another thread while a tick runs.
  std::mutex& LockForTest() { return m_lock; }

  // The stopwatch the speed is measured with, so tests can move its mark.
  Stopwatch& StopwatchForTest() { return m_stopwatch; }

 protected:
  void DoDataExchange() override;
  int OnInitDialog() override;
  void OnTimer(std::uint32_t timerId) override;
  void OnCommand(std::uint16_t commandId) override;
  void OnWake() override;

 private:
  // Ends the dialog with 1 when the status is 1 and 0 otherwise; nothing while it is 0.
  void EndOnStatus(std::uint32_t status);
  // Ends the dialog and stops listening to the connection.
  void End(int result);

  ServerConnectionPort m_port;
  platform::IconHandle m_hIcon;
  Stopwatch m_stopwatch;
  char16_t m_localPath[kMaxPathUnits];
  char16_t m_serverPath[kMaxPathUnits];
  char16_t m_secureArg1[kMaxPathUnits];
  char16_t m_secureArg2[kMaxPathUnits];
  std::int32_t m_secure;
  std::int32_t m_streamed;
  std::uint32_t m_totalBytes;
  std::uint32_t m_receivedBytes;
  DialogConnection* m_pConnection;
  std::mutex m_lock;
  CProgressCtrl m_progress;
  CStatic m_fileLabel;
  CStatic m_sizeLabel;
  CStatic m_speedLabel;
  RequestEndWatch m_watch;
};

}  // namespace Tesk
