/*
 * Stores bytes between a write and a read position that run from 0 to the capacity and wrap by
 * splitting a copy in two. Write checks the free space before it touches anything, and Read is a
 * Peek followed by moving the read position. The running totals matter only when the positions
 * meet: equal totals mean empty, different ones full.
 */
#include "transport/ring_buffer.h"

#include <algorithm>
#include <cstring>

void RingBuffer::Init(std::uint32_t capacity) {
  capacity_ = capacity;
  writePos_ = kNoPosition;
  readPos_ = kNoPosition;
  totalWritten_ = 0;
  totalRead_ = 0;
  storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
}

void RingBuffer::Destroy() {
  storage_.reset();
  capacity_ = 0;
  writePos_ = kNoPosition;
  readPos_ = kNoPosition;
}

std::uint32_t RingBuffer::FreeSpace() const {
  if (writePos_ == kNoPosition) return capacity_;
  // The totals may wrap at 32 bits without harm, since they are only tested for equality and never
  // differ by more than the capacity.
  if (writePos_ == readPos_) return totalWritten_ == totalRead_ ? capacity_ : 0;
  if (writePos_ < readPos_) return readPos_ - writePos_;
  // With capacity 8, write position 6 and read position 4, 8 - (6 - 4) = 6 bytes are free.
  return capacity_ - (writePos_ - readPos_);
}

std::uint32_t RingBuffer::UsedSpace() const {
  if (writePos_ == kNoPosition) return 0;
  if (writePos_ == readPos_) return totalWritten_ == totalRead_ ? 0 : capacity_;
  if (writePos_ > readPos_) return writePos_ - readPos_;
  return capacity_ - (readPos_ - writePos_);
}

int RingBuffer::Write(const void* source, std::uint32_t count) {
  // Tested before the positions are set, so a refused first write leaves the buffer without
  // positions.
  if (count > FreeSpace()) return 0;
  if (writePos_ == kNoPosition) {
    writePos_ = 0;
    readPos_ = 0;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(source);
  // A position may stand at the very end; the next copy from there starts over at 0.
  const std::uint32_t first = std::min(count, capacity_ - writePos_);
  if (first > 0) std::memcpy(storage_.get() + writePos_, bytes, first);
  writePos_ += first;
  totalWritten_ += first;
  if (first == count) return 1;
  const std::uint32_t rest = count - first;
  std::memcpy(storage_.get(), bytes + first, rest);
  writePos_ = rest;
  totalWritten_ += rest;
  return 1;
}

std::uint32_t RingBuffer::Peek(void* destination, std::uint32_t count) const {
  if (readPos_ == kNoPosition) return 0;
  const std::uint32_t n = std::min(count, UsedSpace());
  if (n == 0) return 0;
  auto* out = static_cast<std::uint8_t*>(destination);
  // With the read position at the very end this is 0, and all bytes come from the start.
  const std::uint32_t first = std::min(n, capacity_ - readPos_);
  std::memcpy(out, storage_.get() + readPos_, first);
  if (first < n) std::memcpy(out + first, storage_.get(), n - first);
  return n;
}

std::uint32_t RingBuffer::Read(void* destination, std::uint32_t count) {
  const std::uint32_t n = Peek(destination, count);
  if (n == 0) return 0;
  const std::uint32_t first = std::min(n, capacity_ - readPos_);
  if (first == n) {
    readPos_ += n;
  } else {
    readPos_ = n - first;
  }
  totalRead_ += n;
  return n;
}

void RingBuffer::Reset() {
  writePos_ = kNoPosition;
  readPos_ = kNoPosition;
  totalWritten_ = 0;
  totalRead_ = 0;
}

std::optional<std::uint32_t> RingBuffer::WritePosition() const {
  if (writePos_ == kNoPosition) return std::nullopt;
  return writePos_;
}

std::optional<std::uint32_t> RingBuffer::ReadPosition() const {
  if (readPos_ == kNoPosition) return std::nullopt;
  return readPos_;
}
