// Where a driver cuts its byte stream into reads: the input starts with a count byte and that many
// read sizes (0 takes all that is offered), used in turn; the rest of the input is the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
