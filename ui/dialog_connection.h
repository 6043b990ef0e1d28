// What the dialogs use of a server connection. The dialogs talk to it through this small
// interface, so their logic can be driven without a network; ServerConnectionPort forwards to the
// real connection.
#pragma once

#include <cstdint>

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

 private:
  ServerConnection* connection_;
};
