// A connection for the desktop backends' dialog tests whose request stays pending: it counts the
// status reads (one per tick that gets the dialog's lock) and, for downloads, receives 256 KiB of a
// 4 MiB file per read. Test code only.
#pragma once

#include <atomic>
#include <cstdint>

#include "connection/request_records.h"
#include "ui/dialog_connection.h"

class PendingConnection final : public DialogConnection {
 public:
  std::uint32_t GetStatus() const override {
    ++statusReads;
    return 0;
  }
  std::uint32_t GetFileSize() const override { return 4u << 20; }
  std::uint32_t GetReceivedBytes() const override {
    const std::uint32_t bytes = static_cast<std::uint32_t>(statusReads.load()) * (256u << 10);
    return bytes < (4u << 20) ? bytes : (4u << 20);
  }
  void Cancel() override { ++cancels; }
  void RequestPublicFile(PublicFileRequest&, const char16_t*, int) override { ++requests; }
  void RequestDownload(DownloadRequest&, const char16_t*) override { ++requests; }

  mutable std::atomic<int> statusReads{0};
  int cancels = 0;
  int requests = 0;
};
