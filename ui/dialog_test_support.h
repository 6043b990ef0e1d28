// Test doubles for the dialog tests: a connection whose status and sizes the test sets directly
// (and that, when told to, tells its listener as the real one does), and a lock held by another
// thread. Test code only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "connection/request_records.h"
#include "ui/dialog_connection.h"

class FakeConnection final : public DialogConnection {
 public:
  std::uint32_t GetStatus() const override {
    ++statusReads;
    const std::uint32_t value = status.load();
    if (afterStatusRead) afterStatusRead();
    return value;
  }
  std::uint32_t GetFileSize() const override { return fileSize.load(); }
  std::uint32_t GetReceivedBytes() const override { return receivedBytes.load(); }
  void Cancel() override { ++cancels; }
  void RequestPublicFile(PublicFileRequest& request, const char16_t* path, int streamedFlag) override {
    ++publicRequests;
    publicRequest = request;
    localPath = path;
    streamed = streamedFlag;
  }
  void RequestDownload(DownloadRequest& request, const char16_t* path) override {
    ++secureRequests;
    downloadRequest = request;
    localPath = path;
  }
  // With notifies set, as ServerConnection: the listener is told at once and at each Publish.
  void SetListener(ConnectionListener* party) override {
    if (!notifies) return;
    std::lock_guard<std::mutex> hold(listenerLock);
    listener = party;
    if (listener != nullptr) listener->OnConnectionChanged();
  }
  void RemoveListener(ConnectionListener* party) override {
    std::lock_guard<std::mutex> hold(listenerLock);
    if (listener == party) listener = nullptr;
  }
  // Stores the status, then tells the listener, as the worker does.
  void Publish(std::uint32_t newStatus) {
    status = newStatus;
    Publish();
  }
  // Tells the listener of a change of the sizes.
  void Publish() {
    std::lock_guard<std::mutex> hold(listenerLock);
    if (listener != nullptr) listener->OnConnectionChanged();
  }
  bool Listened() {
    std::lock_guard<std::mutex> hold(listenerLock);
    return listener != nullptr;
  }

  bool notifies = false;
  // Runs after each status read, on the reading thread, as a worker that stores right then.
  std::function<void()> afterStatusRead;
  std::atomic<std::uint32_t> status{0};
  std::atomic<std::uint32_t> fileSize{0};
  std::atomic<std::uint32_t> receivedBytes{0};
  mutable std::atomic<int> statusReads{0};
  int cancels = 0;
  int publicRequests = 0;
  int secureRequests = 0;
  PublicFileRequest publicRequest;
  DownloadRequest downloadRequest;
  std::u16string localPath;
  int streamed = -1;

 private:
  std::mutex listenerLock;
  ConnectionListener* listener = nullptr;
};

// Holds the mutex from a second thread for the object's lifetime, as a thread that owns the lock
// would; the dialog's try-lock then fails without waiting.
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(std::mutex& mutex)
      : holder_([this, &mutex] {
          std::lock_guard<std::mutex> hold(mutex);
          held_.store(true);
          while (!release_.load()) std::this_thread::yield();
        }) {
    while (!held_.load()) std::this_thread::yield();
  }
  ~LockHeldElsewhere() {
    release_.store(true);
    holder_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread holder_;
};
