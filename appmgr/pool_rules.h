// The bookkeeping decisions of a process pool, free of the platform.
//
//   live processes, oldest first:  [p0 p1 p2 p3]   startServers 1
//   first reap with 4 > 1        : stamp p0..p3 with now
//   a reap after the timeout     : tell p0, p1, p2 to stop (n falls 4 -> 1), never p3
#pragma once

#include <cstddef>
#include <cstdint>

// How many starts one spawn attempts: the increment when some are alive, else the start count.
inline uint32_t processesToStart(uint32_t serverCount, uint32_t startServers, uint32_t incrementServers) {
  return serverCount != 0 ? incrementServers : startServers;
}

enum class SurplusStep { Stamp, Signal, Keep };

// One surplus process seen at `now`: stamped the first time, told to stop once its stamp is
// older than `timeout` (0 = never). Unsigned 32-bit throughout.
SurplusStep surplusStep(uint32_t& surplusSince, uint32_t now, uint32_t timeout);

// Walks the live processes oldest first while more than `startServers` would remain; `stampOf(p)`
// gives a process's surplusSince, `signal(p)` tells it to stop.
template <typename It, typename StampOf, typename Signal>
void retireSurplus(It first, It last, uint32_t liveCount, uint32_t startServers, uint32_t timeout,
                   uint32_t now, StampOf stampOf, Signal signal) {
  uint32_t n = liveCount;
  for (It p = first; p != last && n > startServers; ++p) {
    if (surplusStep(stampOf(*p), now, timeout) == SurplusStep::Signal) {
      signal(*p);
      --n;
    }
  }
}

// The command line of a process: the executable (quoted when its path holds a blank), a blank,
// then the arguments. A per-script instance's argument is one path and is quoted as one argument;
// configured arguments are used as written. False when the line does not fit in `room` (terminator
// included) or a path cannot be quoted faithfully: a truncated line could start another program.
bool buildCommandLine(const char* appPath, const char* args, bool argsIsOnePath, char* out, size_t room);
