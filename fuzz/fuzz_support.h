// What the fuzz targets share: a reader that takes typed values off the fuzzer's bytes, and the
// check that turns a broken property into a crash, so the fuzzer keeps the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace fuzz_support
