#include "upstream/fresh_waits.h"

namespace upstream {

int FreshWaits::open(uint64_t nowMs) {
  for (size_t i = 0; i < kSlots; ++i)
    if (openedAtMs_[i] == 0) {
      openedAtMs_[i] = nowMs == 0 ? 1 : nowMs;
      return static_cast<int>(i);
    }
  ++overflow_;
  return kNoSlot;
}

void FreshWaits::close(int slot) {
  if (slot >= 0 && static_cast<size_t>(slot) < kSlots)
    openedAtMs_[slot] = 0;
  else if (overflow_ > 0)
    --overflow_;
}

bool FreshWaits::anyWaitedFor(uint64_t nowMs, uint32_t ms) const {
  if (overflow_ > 0) return true;
  for (uint64_t opened : openedAtMs_)
    if (opened != 0 && nowMs - opened >= ms) return true;
  return false;
}

}  // namespace upstream
