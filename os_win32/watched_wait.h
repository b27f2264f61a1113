// One wait of a transfer, cut into slices when a watch asks to be consulted while it lasts.
// No platform headers: the waiting itself is the caller's.
#pragma once

#include <cstdint>

#include "os_win32/clock.h"
#include "os_win32/sync.h"
#include "os_win32/timed_io.h"

namespace os {

enum class WaitEnd { Ready, TimedOut, GivenUp };

// Waits at most `timeoutMs` (kNoTimeLimit: no limit) with `waitFor(ms)`, which returns true once
// the awaited thing is there within `ms` (or has failed: the caller tells the two apart). Without
// a watch, or for a limit no longer than a slice, that is one call of waitFor; otherwise calls of
// at most the watch's slice, the watch asked after each one that ended empty.
template <typename WaitFor>
WaitEnd waitWatched(uint32_t timeoutMs, const WaitWatch* watch, WaitFor waitFor) {
  if (!watch || !watch->stillWanted || (timeoutMs != kNoTimeLimit && timeoutMs <= watch->sliceMs))
    return waitFor(timeoutMs) ? WaitEnd::Ready : WaitEnd::TimedOut;
  const uint64_t start = tickCountMs();
  for (;;) {
    uint32_t slice = watch->sliceMs != 0 ? watch->sliceMs : 1;
    if (timeoutMs != kNoTimeLimit) {
      const uint64_t spent = tickCountMs() - start;
      if (spent >= timeoutMs) return WaitEnd::TimedOut;
      if (timeoutMs - spent < slice) slice = static_cast<uint32_t>(timeoutMs - spent);
    }
    if (waitFor(slice)) return WaitEnd::Ready;
    if (!watch->stillWanted(watch->context)) return WaitEnd::GivenUp;
  }
}

}  // namespace os
