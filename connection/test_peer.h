// A scripted update server for the connection's tests: it listens on one loopback address and runs
// a script for each connection it accepts, one connection at a time, on its own thread. Scripts
// read and write frames or raw bytes, so a test can produce any fault at an exact point.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/text_encoding.h"
#include "platform/socket.h"

namespace testpeer {

// 127.0.1.<last> in network byte order.
inline std::uint32_t LoopbackAddress(std::uint8_t last) {
  const std::uint8_t bytes[4] = {127, 0, 1, last};
  std::uint32_t address = 0;
  std::memcpy(&address, bytes, 4);
  return address;
}

struct Frame {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> payload;
};

// One accepted connection (blocking socket; every wait has a time limit).
class PeerSocket {
 public:
  explicit PeerSocket(platform::SocketHandle socket) : socket_(socket) {}
  ~PeerSocket() { Close(); }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  bool ReadExact(void* buffer, std::size_t count, int timeoutMs = 5000) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
      if (socket_ == platform::kInvalidSocket) return false;
      if (platform::WaitReadable(socket_, timeoutMs) != 1) return false;
      const int n = platform::SocketReadSome(socket_, out, static_cast<int>(count));
      if (n <= 0) return false;
      out += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool ReadFrame(Frame& frame, int timeoutMs = 5000) {
    std::uint8_t header[4];
    if (!ReadExact(header, 4, timeoutMs)) return false;
    const std::uint16_t length = static_cast<std::uint16_t>(header[0] | (header[1] << 8));
    frame.type = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
    frame.payload.assign(length, 0);
    return length == 0 || ReadExact(frame.payload.data(), length, timeoutMs);
  }

  bool SendRaw(const void* bytes, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
      if (socket_ == platform::kInvalidSocket) return false;
      const int n = platform::SocketSendSome(socket_, in, static_cast<int>(count));
      if (n <= 0) return false;
      in += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // A frame with any length field, so a test can announce more than it sends.
  bool SendFrame(std::uint16_t type, const void* payload, std::uint16_t length) {
    std::vector<std::uint8_t> bytes(4 + length);
    bytes[0] = static_cast<std::uint8_t>(length & 0xFF);
    bytes[1] = static_cast<std::uint8_t>(length >> 8);
    bytes[2] = static_cast<std::uint8_t>(type & 0xFF);
    bytes[3] = static_cast<std::uint8_t>(type >> 8);
    if (length != 0) std::memcpy(bytes.data() + 4, payload, length);
    return SendRaw(bytes.data(), bytes.size());
  }

  bool SendWords(std::uint16_t type, std::uint32_t first, std::uint32_t second) {
    std::uint8_t payload[8];
    std::memcpy(payload, &first, 4);
    std::memcpy(payload + 4, &second, 4);
    return SendFrame(type, payload, 8);
  }

  // Waits until the client closes its side; false when it did not within the time limit.
  bool WaitClosed(int timeoutMs = 5000) {
    std::uint8_t scratch[4096];
    for (;;) {
      if (platform::WaitReadable(socket_, timeoutMs) != 1) return false;
      const int n = platform::SocketReadSome(socket_, scratch, sizeof scratch);
      if (n <= 0) return true;
    }
  }

  void Close() {
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
  }

 private:
  platform::SocketHandle socket_;
};

using Script = std::function<void(PeerSocket& socket, int index)>;

// Listens on 127.0.1.<last> at a port of the system's choosing.
class TestPeer {
 public:
  explicit TestPeer(std::uint8_t last, std::uint16_t port = 0) : address_(LoopbackAddress(last)) {
    Listen(port);
  }
  ~TestPeer() { Stop(); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  bool Listening() const { return listener_ != platform::kInvalidSocket; }
  std::uint32_t Address() const { return address_; }
  std::uint16_t Port() const { return port_; }
  int Connections() const { return connections_.load(); }

  void Start(Script script) {
    script_ = std::move(script);
    thread_ = std::thread([this] { Serve(); });
  }

  // Ends the thread (after the script of the current connection returns) and stops listening, so
  // that later connects to the port are refused.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    platform::CloseSocket(listener_);
    listener_ = platform::kInvalidSocket;
  }

  bool Stopping() const { return stop_.load(); }

 private:
  void Listen(std::uint16_t port) {
    listener_ = platform::ListenTcp(address_, port, 16);
    if (listener_ != platform::kInvalidSocket) {
      std::uint32_t ignored = 0;
      platform::GetLocalAddress(listener_, &ignored, &port_);
    }
  }

  void Serve() {
    while (!stop_.load()) {
      if (platform::WaitReadable(listener_, 10) != 1) continue;
      const platform::SocketHandle accepted = platform::AcceptConnection(listener_, nullptr, nullptr);
      if (accepted == platform::kInvalidSocket) continue;
      PeerSocket socket(accepted);
      const int index = connections_.fetch_add(1);
      script_(socket, index);
    }
  }

  std::uint32_t address_;
  std::uint16_t port_ = 0;
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  Script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

// A port on 127.0.1.<last> where nothing listens: connects to it are refused.
inline std::uint16_t RefusingPort(std::uint8_t last) {
  const platform::SocketHandle s = platform::ListenTcp(LoopbackAddress(last), 0, 1);
  std::uint32_t ignored = 0;
  std::uint16_t port = 0;
  platform::GetLocalAddress(s, &ignored, &port);
  platform::CloseSocket(s);
  return port;
}

// A fresh folder under the temporary folder, removed with the files the test names in it.
class TempFolder {
 public:
  explicit TempFolder(const std::u16string& tag) {
    const auto stamp = static_cast<unsigned long long>(platform::MonotonicNanoseconds());
    const std::string name = "orrery-connection-" + std::to_string(stamp);
    path_ = platform::TemporaryFolder() + u"/" + tag + u"-" + std::u16string(name.begin(), name.end());
    platform::CreateFolder(path_);
  }
  ~TempFolder() {
    for (const std::u16string& file : files_) platform::RemoveFile(file);
    platform::RemoveFolder(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::u16string& Path() const { return path_; }
  std::u16string File(const std::u16string& name) {
    files_.push_back(path_ + u"/" + name);
    return files_.back();
  }

 private:
  std::u16string path_;
  std::vector<std::u16string> files_;
};

inline bool WriteWholeFile(const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
  platform::FileStream file;
  if (!file.Open(path, u"wb")) return false;
  const bool written = file.Write(bytes.data(), bytes.size()) == bytes.size();
  return file.Flush() && written;
}

inline std::vector<std::uint8_t> ReadWholeFile(const std::u16string& path) {
  std::vector<std::uint8_t> bytes;
  platform::FileStream file;
  if (!file.Open(path, u"rb")) return bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const std::size_t n = file.Read(buffer, sizeof buffer);
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (n < sizeof buffer) break;
  }
  return bytes;
}

inline std::string ReadText(const std::u16string& path) {
  const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Bytes that differ from offset to offset, so that a misplaced chunk shows.
inline std::vector<std::uint8_t> PatternBytes(std::size_t count, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> bytes(count);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

// Polls until the condition holds or the time runs out; answers the condition's last value.
template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs = 10000) {
  const std::int64_t end = platform::MonotonicNanoseconds() + std::int64_t{timeoutMs} * 1000000;
  while (!condition()) {
    if (platform::MonotonicNanoseconds() > end) return condition();
    platform::SleepMilliseconds(1);
  }
  return true;
}

// A small tmpfs for the disk space cases; only root may mount one.
class SmallVolume {
 public:
  SmallVolume(TempFolder& folder, const char* size) : path_(folder.Path() + u"/volume") {
    platform::CreateFolder(path_);
    mounted_ = Run("/bin/mount", {"-t", "tmpfs", "-o", std::string("size=") + size, "tmpfs",
                                  platform::ToUtf8(path_)});
  }
  ~SmallVolume() {
    if (mounted_) Run("/bin/umount", {platform::ToUtf8(path_)});
    platform::RemoveFolder(path_);
  }
  bool Mounted() const { return mounted_; }
  std::u16string File(const char16_t* name) const { return path_ + u"/" + name; }

 private:
  static bool Run(const std::string& program, const std::vector<std::string>& arguments) {
    platform::ChildProcess child;
    std::string error;
    if (!child.Start(program, arguments, {}, "", &error)) return false;
    return child.Wait(10000) == 0;
  }

  std::u16string path_;
  bool mounted_ = false;
};

// The test program keeps its key container and registry files in a private folder, never in the
// user's own: every connection opens the key container.
class PrivateSettings {
 public:
  PrivateSettings() {
    const auto stamp = static_cast<unsigned long long>(platform::MonotonicNanoseconds());
    const std::string name = "orrery-connection-settings-" + std::to_string(stamp);
    folder_ = platform::TemporaryFolder() + u"/" + std::u16string(name.begin(), name.end());
    platform::CreateFolder(folder_);
    platform::CreateFolder(folder_ + u"/registry");
    platform::SetEnvironmentValue("ORRERY_KEY_DIR", platform::ToUtf8(folder_ + u"/keys").c_str());
    platform::SetEnvironmentValue("ORRERY_REGISTRY_DIR", platform::ToUtf8(folder_ + u"/registry").c_str());
  }
  ~PrivateSettings() {
    platform::RemoveFile(folder_ + u"/keys/Tesk Key Container.key");
    platform::RemoveFolder(folder_ + u"/keys");
    for (const char16_t* hive : {u"HKEY_LOCAL_MACHINE.reg", u"HKEY_CURRENT_USER.reg"}) {
      platform::RemoveFile(folder_ + u"/registry/" + hive);
      platform::RemoveFile(folder_ + u"/registry/" + hive + u".lock");
    }
    platform::RemoveFolder(folder_ + u"/registry");
    platform::RemoveFolder(folder_);
  }
  PrivateSettings(const PrivateSettings&) = delete;
  PrivateSettings& operator=(const PrivateSettings&) = delete;

  const std::u16string& Folder() const { return folder_; }

 private:
  std::u16string folder_;
};

inline PrivateSettings privateSettings;

}  // namespace testpeer
