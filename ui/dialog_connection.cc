/*
 * Passes the dialogs' calls on to the real connection, and turns its change notices into a wake-up
 * of one window between Start and Stop.
 */
#include "ui/dialog_connection.h"

#include "connection/server_connection.h"

std::uint32_t ServerConnectionPort::GetStatus() const { return connection_->GetStatus(); }

std::uint32_t ServerConnectionPort::GetFileSize() const { return connection_->GetFileSize(); }

std::uint32_t ServerConnectionPort::GetReceivedBytes() const { return connection_->GetReceivedBytes(); }

void ServerConnectionPort::Cancel() { connection_->Cancel(); }

void ServerConnectionPort::RequestPublicFile(PublicFileRequest& request, const char16_t* localPath, int streamed) {
  connection_->RequestPublicFile(request, localPath, streamed);
}

void ServerConnectionPort::RequestDownload(DownloadRequest& request, const char16_t* localPath) {
  connection_->RequestDownload(request, localPath);
}

void ServerConnectionPort::SetListener(ConnectionListener* listener) { connection_->SetListener(listener); }

void ServerConnectionPort::RemoveListener(ConnectionListener* listener) { connection_->RemoveListener(listener); }

void RequestEndWatch::Start(DialogConnection* connection, platform::WindowHandle window) {
  Stop();
  connection_ = connection;
  window_ = window;
  // Comes last because it may report an already ended request at once, and OnConnectionChanged
  // then reads both fields.
  connection_->SetListener(this);
}

void RequestEndWatch::Stop() {
  if (connection_ == nullptr) return;
  // Listening ends before the fields are cleared, as a notice on another thread would otherwise
  // find a null connection.
  connection_->RemoveListener(this);
  connection_ = nullptr;
  window_ = platform::WindowHandle::None;
}

void RequestEndWatch::OnConnectionChanged() {
  if (connection_->GetStatus() != 0) platform::WindowService::Current().RequestWake(window_);
}
