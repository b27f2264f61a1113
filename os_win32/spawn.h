// The module's own way of starting a pool's process (OS_SpawnChild is the exported one): within
// os_win32/ only, since it speaks in the platform's types.
#pragma once

#include "os_win32/transport_state.h"

namespace transport {

inline constexpr size_t kMostHandedHandles = 2;

// Starts `commandLine` on the listening descriptor `listenFd` (its standard input) with the
// environment block `environment`, inheriting that endpoint and the `handedCount` handles of
// `handed` (inheritable ones) and nothing else, in the module's job object: created in it where
// the system can, else created suspended and placed in it before it runs; one that cannot join
// the job is ended unstarted.
// False, with the thread's last error set, when no process runs; the caller owns the handles
// of `processInfo` otherwise.
bool SpawnChildInJob(char* commandLine, int listenFd, char* environment, const HANDLE* handed, size_t handedCount,
                     PROCESS_INFORMATION* processInfo);

}  // namespace transport
