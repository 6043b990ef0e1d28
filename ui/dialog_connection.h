// What the dialogs use of a server connection. The dialogs talk to it through this small
// interface, so their logic can be driven without a network; ServerConnectionPort forwards to the
// real connection.
#pragma once

#include <cstdint>

#include "connection/connection_listener.h"
#include "platform/window_service.h"

class ServerConnection;
struct PublicFileRequest;
struct DownloadRequest;

class DialogConnection {
 public:
  // Each read is one atomic 32-bit load, safe against the connection's worker thread.
  virtual std::uint32_t GetStatus() const = 0;
  virtual std::uint32_t GetFileSize() const = 0;
  virtual std::uint32_t GetReceivedBytes() const = 0;
  virtual void Cancel() = 0;
  virtual void RequestPublicFile(PublicFileRequest& request, const char16_t* localPath, int streamed) = 0;
  virtual void RequestDownload(DownloadRequest& request, const char16_t* localPath) = 0;
  // As ServerConnection::SetListener and RemoveListener. A connection that tells nobody of its
  // changes keeps these as they are, and its dialogs then see an answer on their next tick.
  virtual void SetListener(ConnectionListener*) {}
  virtual void RemoveListener(ConnectionListener*) {}

 protected:
  ~DialogConnection() = default;
};

// Forwards every call to a ServerConnection, which it does not own.
class ServerConnectionPort final : public DialogConnection {
 public:
  explicit ServerConnectionPort(ServerConnection* connection) : connection_(connection) {}

  std::uint32_t GetStatus() const override;
  std::uint32_t GetFileSize() const override;
  std::uint32_t GetReceivedBytes() const override;
  void Cancel() override;
  void RequestPublicFile(PublicFileRequest& request, const char16_t* localPath, int streamed) override;
  void RequestDownload(DownloadRequest& request, const char16_t* localPath) override;
  void SetListener(ConnectionListener* listener) override;
  void RemoveListener(ConnectionListener* listener) override;

 private:
  ServerConnection* connection_;
};

// Wakes a dialog's window (WindowService::RequestWake) once its connection's request has ended,
// that is once the status is no longer 0, so the dialog need not wait for its next tick. Changes
// of the sizes alone wake nobody: a download would otherwise wake its dialog for every block.
class RequestEndWatch final : private ConnectionListener {
 public:
  RequestEndWatch() = default;
  ~RequestEndWatch() { Stop(); }
  RequestEndWatch(const RequestEndWatch&) = delete;
  RequestEndWatch& operator=(const RequestEndWatch&) = delete;

  // Starts listening to the connection for the window (a request that ended before is heard of at
  // once, see ServerConnection::SetListener). Stops an earlier watch first.
  void Start(DialogConnection* connection, platform::WindowHandle window);
  // Stops listening; from its return on nothing wakes the window through this watch. Repeatable.
  void Stop();

 private:
  // On the thread that changed the connection.
  void OnConnectionChanged() override;

  DialogConnection* connection_ = nullptr;
  platform::WindowHandle window_ = platform::WindowHandle::None;
};
