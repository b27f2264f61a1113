// How the drivers take their input apart, all from the front, so that a seed can be written by
// hand (fuzz/make_seeds.py) and the drivers build with any compiler (tests/fuzz replays the seeds
// in the 32-bit Windows build too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Fields taken in turn; once the input is used up every field reads as zero or empty.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  bool flag() { return (byte() & 1) != 0; }
  // A little-endian number of sizeof(T) bytes.
  template <typename T>
  T number() {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= uint64_t{byte()} << (8 * i);
    return static_cast<T>(value);
  }
  // A text of a length byte's length (at most `most`), then that many bytes.
  std::string text(size_t most = 255) {
    size_t length = byte();
    if (length > most) length = most;
    return take(length);
  }
  std::string take(size_t length) {
    if (length > size_) length = size_;
    std::string bytes(reinterpret_cast<const char*>(data_), length);
    data_ += length, size_ -= length;
    return bytes;
  }
  std::string rest() { return take(size_); }
  size_t left() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Where a driver cuts its byte stream into reads: a count byte and that many read sizes (0 takes
// all that is offered), used in turn; the rest of the input is the stream.
class ReadCuts {
 public:
  // Takes the cut description from the front of data/size and leaves the stream there.
  ReadCuts(const uint8_t*& data, size_t& size) {
    if (size == 0) return;
    size_t count = data[0] % 16;
    ++data, --size;
    for (; count > 0 && size > 0; --count, ++data, --size) sizes_.push_back(data[0]);
  }
  // The length of the next read when `offered` bytes could be taken; never 0 while offered > 0.
  size_t next(size_t offered) {
    size_t want = sizes_.empty() ? 0 : sizes_[turn_++ % sizes_.size()];
    return want == 0 || want > offered ? offered : want;
  }

 private:
  std::vector<uint8_t> sizes_;
  size_t turn_ = 0;
};
