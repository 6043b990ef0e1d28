// The communicating dialog: runs modally while one request is under way on a connection and ends
// with the request's status once it is no longer pending. It stays hidden for its first 30 timer
// ticks, so a server that answers quickly never shows a window. While it runs it listens to the
// connection, and a wake-up at the end of the request ends it at once, without waiting for a tick.
#pragma once

#include <cstdint>
#include <mutex>

#include "ui/dialog.h"
#include "ui/dialog_connection.h"

class ServerConnection;

namespace Tesk {

class CCommDlg : public CDialog {
 public:
  // DoModal results besides the status values 1 (done) and 2 (failed).
  static constexpr int kResultCancelled = 3;

  CCommDlg(ServerConnection* connection, WindowHandle parent = WindowHandle::None);
  // The same over any DialogConnection, which it does not own.
  CCommDlg(DialogConnection* connection, WindowHandle parent = WindowHandle::None);
  ~CCommDlg() override;

  // The dialog's own lock, so tests can hold it from another thread while a tick runs.
  std::mutex& LockForTest() { return m_lock; }

 protected:
  int OnInitDialog() override;
  void OnTimer(std::uint32_t timerId) override;
  void OnCommand(std::uint16_t commandId) override;
  void OnPositionChanging(platform::PendingPositionChange& change) override;
  void OnWake() override;

 private:
  // Ends the dialog and stops listening to the connection.
  void End(int result);
  // Ends the dialog with the status when the request has ended; answers whether it did.
  bool EndOnStatus();

  ServerConnectionPort m_port;
  platform::IconHandle m_hIcon;
  DialogConnection* m_pConnection;
  std::mutex m_lock;
  std::int32_t m_mayShow;
  std::uint32_t m_showCountdown;
  RequestEndWatch m_watch;
};

}  // namespace Tesk
