/*
 * Keeps a window onto the file, the blockLength_ bytes that begin at blockStart_, and moves
 * position_ on as bytes are handed out. Both ways of reading look for position_ in that window and
 * call Refill when it lies outside. An allocated block_ is the sign of an open object, so reads
 * before OpenForRead or after Close return 0.
 */
#include "support/buffered_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "support/file_utils.h"

BufferedFile::~BufferedFile() { Close(); }

void BufferedFile::SetBlockSize(std::uint32_t size) {
  // Refill reads blockSize_ bytes into block_, so the size must stay the one the block was
  // allocated with.
  if (block_) return;
  blockSize_ = std::max(size, kDefaultBlockSize);
}

int BufferedFile::OpenForRead(const char16_t* path) {
  Close();
  if (FileExists(path) == 0) return 0;
  if (!file_.Open(path, u"rb")) return 0;
  block_.reset(new (std::nothrow) std::uint8_t[blockSize_]);
  if (!block_) {
    file_.Close();
    return 0;
  }
  position_ = 0;
  blockStart_ = 0;
  // An empty window forces a refill on the first read; a reopened object would otherwise take the
  // previous file's window for its own.
  blockLength_ = 0;
  refills_ = 0;
  return 1;
}

bool BufferedFile::Refill() {
  ++refills_;
  blockStart_ = position_;
  blockLength_ = 0;
  if (file_.Seek(position_)) blockLength_ = static_cast<std::uint32_t>(file_.Read(block_.get(), blockSize_));
  return blockLength_ != 0;
}

std::uint32_t BufferedFile::Read(void* destination, std::uint32_t count) {
  if (destination == nullptr || !block_) return 0;
  // Positions are 32-bit; a read never wraps one round to the start of the file.
  count = std::min(count, std::numeric_limits<std::uint32_t>::max() - position_);
  if (blockLength_ == 0) Refill();
  auto* out = static_cast<std::uint8_t*>(destination);
  std::uint32_t total = 0;
  while (count != 0) {
    // This wraps when position_ is before blockStart_, so the offset means something only together
    // with the first test below.
    const std::uint32_t offset = position_ - blockStart_;
    if (position_ >= blockStart_ && offset < blockLength_) {
      const std::uint32_t k = std::min(count, blockLength_ - offset);
      std::memcpy(out, block_.get() + offset, k);
      out += k;
      position_ += k;
      total += k;
      count -= k;
    }
    // Testing count first saves a refill when a read ends exactly at the block's end.
    if (count == 0 || !Refill()) break;
  }
  return total;
}

std::uint32_t BufferedFile::ReadInPlace(const std::uint8_t** data, std::uint32_t count) {
  if (data == nullptr) return 0;
  *data = nullptr;
  if (!block_) return 0;
  count = std::min(count, std::numeric_limits<std::uint32_t>::max() - position_);
  if (count == 0) return 0;
  if (blockLength_ == 0) Refill();
  std::uint32_t offset = position_ - blockStart_;
  if (position_ < blockStart_ || offset >= blockLength_) {
    if (!Refill()) return 0;
    offset = 0;
  }
  const std::uint32_t k = std::min(count, blockLength_ - offset);
  *data = block_.get() + offset;
  position_ += k;
  return k;
}

void BufferedFile::Close() {
  file_.Close();
  block_.reset();
}
