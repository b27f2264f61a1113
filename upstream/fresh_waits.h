// The fresh connections to one server that wait for the first byte of their answer, each with the
// time it was opened. A server with a fixed number of workers, each held by one kept connection
// (php-fpm's children), leaves a new connection in its listen queue until a kept one closes: one
// that waits long tells the group to close the connections coming back instead of keeping them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upstream {

class FreshWaits {
 public:
  static constexpr size_t kSlots = 32;
  static constexpr int kNoSlot = -1;

  // A slot for a connection opened at `nowMs`; kNoSlot when every slot is taken (such a
  // connection counts as one that has waited long, until it is answered).
  int open(uint64_t nowMs);
  // The connection of `slot` has its first answer byte, or is given back.
  void close(int slot);
  // Whether a connection has waited at least `ms`.
  bool anyWaitedFor(uint64_t nowMs, uint32_t ms) const;

 private:
  uint64_t openedAtMs_[kSlots] = {};  // 0: free
  uint32_t overflow_ = 0;             // connections without a slot
};

}  // namespace upstream
