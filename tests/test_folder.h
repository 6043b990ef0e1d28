// A private folder under the temporary folder for one test, removed with everything in it when the
// test ends. Test code only.
#pragma once

#include <atomic>
#include <random>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "support/utf16.h"

class TestFolder {
 public:
  TestFolder() {
    static std::atomic<int> serial{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      const std::u16string candidate =
          platform::TemporaryFolder() + u"/orrery-launcher-" +
          FromUtf8(std::to_string(platform::MonotonicNanoseconds()) + "-" + std::to_string(random()) + "-" +
                   std::to_string(serial++));
      if (platform::CreateFolder(candidate) == platform::FileError::None) root_ = candidate;
    }
  }
  ~TestFolder() {
    if (root_.empty()) return;
    platform::ChildProcess remove;
    if (remove.Start("/bin/rm", {"-rf", ToUtf8(root_)}, {}, "", nullptr)) remove.Wait(60000);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  bool Ready() const { return !root_.empty(); }
  const std::u16string& Root() const { return root_; }
  std::string RootUtf8() const { return ToUtf8(root_); }
  std::u16string Path(std::u16string_view name) const { return root_ + u"/" + std::u16string(name); }
  std::string PathUtf8(std::u16string_view name) const { return ToUtf8(Path(name)); }

  // Makes a folder (its parent must exist) and answers its path.
  std::u16string Folder(std::u16string_view name) const {
    const std::u16string path = Path(name);
    platform::CreateFolder(path);
    return path;
  }

  // Writes bytes as the whole content of a file and answers its path.
  std::u16string WriteFile(std::u16string_view name, std::string_view bytes) const {
    const std::u16string path = Path(name);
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
};
