#include "platform/debug_output_for_test.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace platform {

// The channel's reader side: a shared buffer that holds the writer's process id and its text,
// handed over with two events. Each writer waits for the buffer to be free, fills it and signals
// the data; the reader thread takes every text and frees the buffer again. The named mutex keeps
// the captures of the session's processes apart: two readers would take each other's texts.
struct DebugOutputCapture::Channel {
  HANDLE turn = nullptr;
  HANDLE bufferReady = nullptr;
  HANDLE dataReady = nullptr;
  HANDLE mapping = nullptr;
  const char* view = nullptr;
  std::atomic<bool> stop{false};
  std::thread reader;
  std::string texts;

  void Read() {
    SetEvent(bufferReady);
    for (;;) {
      if (WaitForSingleObject(dataReady, 20) == WAIT_OBJECT_0) {
        DWORD writer = 0;
        std::memcpy(&writer, view, sizeof writer);
        if (writer == GetCurrentProcessId()) {
          texts.append(view + sizeof writer, strnlen(view + sizeof writer, 4096 - sizeof writer));
        }
        SetEvent(bufferReady);
      } else if (stop.load()) {
        // A writer signals its data before its call returns, so after the body nothing is left
        // once a wait runs out.
        return;
      }
    }
  }

  void Close() {
    if (view != nullptr) UnmapViewOfFile(view);
    view = nullptr;
    for (HANDLE* handle : {&mapping, &dataReady, &bufferReady}) {
      if (*handle != nullptr) CloseHandle(*handle);
      *handle = nullptr;
    }
    if (turn != nullptr) {
      ReleaseMutex(turn);
      CloseHandle(turn);
      turn = nullptr;
    }
  }
};

DebugOutputCapture::DebugOutputCapture() : channel_(std::make_unique<Channel>()) {
  Channel& c = *channel_;
  c.turn = CreateMutexW(nullptr, FALSE, L"OrreryDebugOutputCapture");
  if (c.turn == nullptr) return;
  const DWORD waited = WaitForSingleObject(c.turn, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(c.turn);
    c.turn = nullptr;
    return;
  }
  c.bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
  c.dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
  c.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
  if (c.mapping != nullptr) c.view = static_cast<const char*>(MapViewOfFile(c.mapping, FILE_MAP_READ, 0, 0, 4096));
  if (c.bufferReady == nullptr || c.dataReady == nullptr || c.view == nullptr) {
    c.Close();
    return;
  }
  c.reader = std::thread([&c] { c.Read(); });
}

DebugOutputCapture::~DebugOutputCapture() { Finish(); }

bool DebugOutputCapture::Ready() const { return channel_->reader.joinable(); }

std::string DebugOutputCapture::Finish() {
  Channel& c = *channel_;
  if (!c.reader.joinable()) return {};
  c.stop.store(true);
  c.reader.join();
  c.Close();
  return std::move(c.texts);
}

}  // namespace platform
