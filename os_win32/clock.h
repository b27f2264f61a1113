// Time as the pools measure it: a millisecond tick for bounded waits, whole seconds since 1970
// for the surplus stamps.
#pragma once

#include <cstdint>

namespace os {

// Milliseconds since the system started; never wraps in the life of a process.
uint64_t tickCountMs() noexcept;

// The current time in whole seconds since 1970, cut to 32 bits.
uint32_t secondsSince1970() noexcept;

// A point a fixed time ahead, and what is left of the way to it.
class Deadline {
 public:
  explicit Deadline(uint32_t fromNowMs) noexcept : at_(tickCountMs() + fromNowMs) {}
  // Milliseconds left, 0 once it has passed.
  uint32_t remainingMs() const noexcept {
    uint64_t now = tickCountMs();
    return now < at_ ? static_cast<uint32_t>(at_ - now) : 0;
  }

 private:
  uint64_t at_;
};

}  // namespace os
