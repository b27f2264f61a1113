// Allocation that reports failure as a result, never as an exception.
//
//   auto record = base::tryMake<Record>(args...);   null when memory ran out
//   base::ByteBuffer bytes;                          grows by doubling; every growth is a bool
//   if (!bytes.append(p, n)) return false;           the buffer is unchanged after a failure
//
// Code that the module's C entry points reach allocates only through these (or through the
// text helpers of base/text.h), so that a failed allocation is a value the caller acts on and no
// exception ever leaves an extern "C" function. Everything goes through the replaceable global
// operator new (nothrow form), so a test that replaces it can make any allocation fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace base {

template <typename T, typename... Args>
[[nodiscard]] std::unique_ptr<T> tryMake(Args&&... args) {
  return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

// Raw bytes from the nothrow operator new; null when memory ran out.
[[nodiscard]] inline void* tryAllocate(size_t size) { return ::operator new(size, std::nothrow); }
inline void releaseAllocation(void* bytes) { ::operator delete(bytes); }

// A growable byte buffer whose growth reports failure instead of throwing.
class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  ~ByteBuffer() { releaseAllocation(bytes_); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      releaseAllocation(bytes_);
      bytes_ = std::exchange(other.bytes_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }

  uint8_t* data() noexcept { return bytes_; }
  const uint8_t* data() const noexcept { return bytes_; }
  char* chars() noexcept { return reinterpret_cast<char*>(bytes_); }
  const char* chars() const noexcept { return reinterpret_cast<const char*>(bytes_); }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  // Room for at least `capacity` bytes; false (buffer unchanged) when memory ran out.
  [[nodiscard]] bool reserve(size_t capacity) noexcept {
    if (capacity <= capacity_) return true;
    auto* larger = static_cast<uint8_t*>(tryAllocate(capacity));
    if (!larger) return false;
    if (size_ > 0) std::memcpy(larger, bytes_, size_);
    releaseAllocation(bytes_);
    bytes_ = larger;
    capacity_ = capacity;
    return true;
  }

  [[nodiscard]] bool append(const void* bytes, size_t count) noexcept {
    if (count == 0) return true;
    if (count > SIZE_MAX - size_ || !growFor(size_ + count)) return false;
    std::memcpy(bytes_ + size_, bytes, count);
    size_ += count;
    return true;
  }
  [[nodiscard]] bool append(char c) noexcept { return append(&c, 1); }

  // Sets the size; bytes added are zero. False (unchanged) when memory ran out.
  [[nodiscard]] bool resize(size_t size) noexcept {
    if (size > size_) {
      if (!growFor(size)) return false;
      std::memset(bytes_ + size_, 0, size - size_);
    }
    size_ = size;
    return true;
  }

  // Keeps the memory for the next use.
  void clear() noexcept { size_ = 0; }
  // Gives the memory back.
  void reset() noexcept {
    releaseAllocation(bytes_);
    bytes_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  bool growFor(size_t needed) noexcept {
    if (needed <= capacity_) return true;
    size_t next = capacity_ < 64 ? 64 : capacity_;
    while (next < needed) next = next > SIZE_MAX / 2 ? needed : next * 2;
    return reserve(next);
  }

  uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace base
