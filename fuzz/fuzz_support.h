// What the fuzz targets share: a reader that takes typed values off the fuzzer's bytes, and the
// check that turns a broken property into a crash, so the fuzzer keeps the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) ::fuzz_support::PropertyFailed(#condition, __FILE__, __LINE__); \
  } while (0)

namespace fuzz_support {

[[noreturn]] inline void PropertyFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

// Reads values from the front of the input; past its end every value is zero and every piece empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }
  std::size_t Left() const { return size_ - at_; }

  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
  std::uint32_t U32() {
    const std::uint32_t low = U16();
    return low | (static_cast<std::uint32_t>(U16()) << 16);
  }
  bool Bit() { return (Byte() & 1) != 0; }

  // Up to count bytes.
  std::string_view Bytes(std::size_t count) {
    const std::size_t n = count < Left() ? count : Left();
    const std::string_view piece(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return piece;
  }
  // A piece whose length comes first (one byte, or two when the first is 255).
  std::string_view Piece() {
    std::size_t length = Byte();
    if (length == 255) length = U16();
    return Bytes(length);
  }
  std::string_view Rest() { return Bytes(Left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The bytes as UTF-16LE units; an odd last byte is dropped.
inline std::u16string Units(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return units;
}

// A frame in wire form: 16-bit length, 16-bit type, payload (cut to what the length field holds).
inline std::string Frame(std::uint16_t type, std::string_view payload) {
  const std::size_t length = payload.size() < 0xFFFF ? payload.size() : 0xFFFF;
  std::string frame = {static_cast<char>(length & 0xFF), static_cast<char>(length >> 8),
                       static_cast<char>(type & 0xFF), static_cast<char>(type >> 8)};
  frame.append(payload.substr(0, length));
  return frame;
}

// A fresh folder for the files of this process, on a memory file system where there is one (the
// code under test flushes its files to the disk), removed when the process ends normally.
inline std::filesystem::path MakeScratchFolder(const char* tag) {
  namespace fs = std::filesystem;
  static std::vector<fs::path>* const made = [] {
    auto* folders = new std::vector<fs::path>();
    std::atexit([] {
      for (const fs::path& folder : *made) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
      }
    });
    return folders;
  }();
  std::error_code error;
  const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string name = (base / (std::string("orrery-fuzz-") + tag + "-XXXXXX")).string();
  if (mkdtemp(name.data()) == nullptr) std::abort();
  made->push_back(name);
  return name;
}

}  // namespace fuzz_support
