// A fixed-capacity circular byte queue. Writes are all-or-nothing; reads and peeks return what is
// there, up to the count asked. When the read and write positions meet, the two running byte
// counts tell an empty buffer from a full one. One thread at a time; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

class RingBuffer {
 public:
  RingBuffer() = default;
  explicit RingBuffer(std::uint32_t capacity) { Init(capacity); }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Sets the capacity, empties the buffer and allocates the storage (once; it never grows).
  // The capacity must be below 0xFFFFFFFF.
  void Init(std::uint32_t capacity);
  // Frees the storage; the capacity becomes 0 and the buffer empty.
  void Destroy();

  // Bytes that a write can still take, and bytes waiting to be read; they add up to the capacity.
  std::uint32_t FreeSpace() const;
  std::uint32_t UsedSpace() const;

  // Stores all count bytes and returns 1, or stores nothing and returns 0 when they do not fit.
  int Write(const void* source, std::uint32_t count);
  // Copies out up to count bytes in the order written and consumes them. Returns the bytes copied.
  std::uint32_t Read(void* destination, std::uint32_t count);
  // As Read, but consumes nothing.
  std::uint32_t Peek(void* destination, std::uint32_t count) const;

  // Empties the buffer; the storage stays and its bytes are not cleared.
  void Reset();

  std::uint32_t Capacity() const { return capacity_; }
  // The positions (offsets 0 to capacity inclusive), or none before the first write after
  // creation or a reset.
  std::optional<std::uint32_t> WritePosition() const;
  std::optional<std::uint32_t> ReadPosition() const;

 private:
  static constexpr std::uint32_t kNoPosition = 0xFFFFFFFFu;

  std::uint32_t capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::uint32_t writePos_ = kNoPosition;
  std::uint32_t readPos_ = kNoPosition;
  std::uint32_t totalWritten_ = 0;
  std::uint32_t totalRead_ = 0;
};
