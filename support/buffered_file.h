// Reads a file through one block buffer of its own: a read is served from the block and the block
// is refilled, beginning exactly at the next byte wanted, whenever the bytes asked for lie outside
// it. Offsets are 32-bit: files of 2 GiB and more are outside its design. One object belongs to
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/file_system.h"

class BufferedFile {
 public:
  static constexpr std::uint32_t kDefaultBlockSize = 65536;

  BufferedFile() = default;
  ~BufferedFile();
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Sets the bytes per refill, at least kDefaultBlockSize; counts only before OpenForRead.
  void SetBlockSize(std::uint32_t size);
  // Opens an existing file (not a folder) for reading and allocates the block. 1 opened, 0 not.
  int OpenForRead(const char16_t* path);
  // Copies up to count bytes from the position on; fewer at the end of the file (or on a read
  // error), 0 there. A null destination reads nothing.
  std::uint32_t Read(void* destination, std::uint32_t count);
  // Like Read without the copy: data points at up to count bytes from the position on inside the
  // block, valid until the next call on the object. Returns their number, which stops at the end
  // of the block (so fewer than count is no sign of the end); 0 at the end, data then null.
  std::uint32_t ReadInPlace(const std::uint8_t** data, std::uint32_t count);
  // Closes the file and releases the block; harmless when closed.
  void Close();

  std::uint32_t BlockSize() const { return blockSize_; }
  std::uint32_t BlockStart() const { return blockStart_; }
  std::uint32_t BlockLength() const { return blockLength_; }
  std::uint32_t Position() const { return position_; }
  // Refills since the open: what a test counts to see the block follow the reader.
  std::uint32_t RefillCount() const { return refills_; }

 private:
  // Reads the block from the position on; false when nothing could be read.
  bool Refill();

  platform::FileStream file_;
  std::uint32_t blockSize_ = kDefaultBlockSize;
  std::unique_ptr<std::uint8_t[]> block_;
  std::uint32_t blockStart_ = 0;
  std::uint32_t blockLength_ = 0;
  std::uint32_t position_ = 0;
  std::uint32_t refills_ = 0;
};
