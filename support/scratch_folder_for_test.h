// A private folder under the temporary folder for one test, removed with everything in it when the
// test ends. Header only and built on the platform layer alone, so the tests of every folder can use
// it. Test code only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "support/utf16.h"

class ScratchFolder {
 public:
  ScratchFolder() {
    static std::atomic<int> serial{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      const std::u16string candidate =
          platform::TemporaryFolder() + u"/orrery-test-" +
          FromUtf8(std::to_string(platform::MonotonicNanoseconds()) + "-" + std::to_string(random()) +
                             "-" + std::to_string(serial++));
      if (platform::CreateFolder(candidate) == platform::FileError::None) root_ = candidate;
    }
  }

  // What the test named through File and Folder goes one by one; whatever else is left (made by a
  // program under test, or named through Path) goes with the whole tree.
  ~ScratchFolder() {
    if (root_.empty()) return;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) platform::RemoveFile(*it);
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) platform::RemoveFolder(*it);
    if (platform::RemoveFolder(root_) == platform::FileError::None) return;
    // The system's own tree removal: cmd's rd on Windows, where it exists (rd takes a "/" for a
    // switch), else rm. Wine would run Linux's rm too, but rm cannot read a Windows path.
    std::string backslashed = RootUtf8();
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    platform::ChildProcess remove;
    if (remove.Start("C:\\windows\\system32\\cmd.exe", {"/c", "rd", "/s", "/q", backslashed}, {}, "", nullptr) ||
        remove.Start("/bin/rm", {"-rf", RootUtf8()}, {}, "", nullptr)) {
      remove.Wait(60000);
    }
  }

  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool Ready() const { return !root_.empty(); }
  const std::u16string& Root() const { return root_; }
  std::string RootUtf8() const { return ToUtf8(root_); }

  // The path of an entry of the folder; nothing is made.
  std::u16string Path(std::u16string_view name) const { return root_ + u"/" + std::u16string(name); }
  std::string PathUtf8(std::u16string_view name) const { return ToUtf8(Path(name)); }

  // The path of a file in the folder, removed at the end whether or not the test made it.
  std::u16string File(std::u16string_view name) {
    files_.push_back(Path(name));
    return files_.back();
  }

  // Makes a folder in the folder (its parent must exist) and answers its path.
  std::u16string Folder(std::u16string_view name) {
    folders_.push_back(Path(name));
    platform::CreateFolder(folders_.back());
    return folders_.back();
  }

  // Writes bytes as the whole content of a file of the folder and answers its path.
  std::u16string WriteFile(std::u16string_view name, std::string_view bytes) {
    const std::u16string path = File(name);
    WriteAll(path, bytes);
    return path;
  }

  static bool WriteAll(std::u16string_view path, std::string_view bytes) {
    platform::FileStream stream;
    return stream.Open(path, u"wb") && stream.Write(bytes.data(), bytes.size()) == bytes.size() && stream.Flush();
  }

  static std::string ReadAll(std::u16string_view path) {
    platform::FileStream stream;
    std::string content;
    if (!stream.Open(path, u"rb")) return content;
    char chunk[65536];
    for (std::size_t n; (n = stream.Read(chunk, sizeof chunk)) != 0;) content.append(chunk, n);
    return content;
  }

 private:
  std::u16string root_;
  std::vector<std::u16string> files_;
  std::vector<std::u16string> folders_;
};

// Bytes that differ from one offset to the next and repeat only after a long stretch.
inline std::string PatternBytes(std::size_t count, std::uint32_t seed = 1) {
  std::string bytes(count, '\0');
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}
