// The bookkeeping decisions of a process pool, free of the platform.
//
//   live processes, oldest first:  [p0 p1 p2 p3]   startServers 1
//   first reap with 4 > 1        : stamp p0..p3 with now
//   a reap after the timeout     : tell p0, p1, p2 to stop (n falls 4 -> 1), never p3
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_win32/bind_path.h"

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

// Each process of a pipe pool listens on an endpoint of its own, so that a connection always
// reaches the process it was meant for: the bind path, a backslash, the server's process id and a
// number of the server's own ("app1\1234.7", the pipe \\.\pipe\FastCGI\app1\1234.7). Two servers
// configured alike thus never share processes either.
inline constexpr size_t kLongestPipeName = 256;  // the system's bound, its \\.\pipe\ included
inline constexpr size_t kLongestEndpointSuffix = 22;  // "\", 10 digits, ".", 10 digits
inline constexpr size_t kLongestPipeBindPath =
    kLongestPipeName - (sizeof(transport::kPipeNamePrefix) - 1) - kLongestEndpointSuffix;
static_assert(kLongestPipeBindPath == 217, "a pipe bind path leaves room for any process's suffix");

// Whether a bind path that names a pipe leaves room for the suffix of every process's endpoint.
bool leavesRoomForProcessEndpoints(const char* bindPath);

// The endpoint of process `serial` of the server `serverId` on `bindPath`; false when it does not
// fit in `room` (terminator included) or in a pipe name.
bool processEndpointName(const char* bindPath, uint32_t serverId, uint32_t serial, char* out, size_t room);
