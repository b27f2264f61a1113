// The status page's snapshot, read from the application table.
//
//   status::Snapshot snapshot;
//   if (collectStatus(snapshot)) ... status::renderStatus(snapshot, format, page) ...
//
// The table is walked without a lock, as routing walks it; a pool's process list is read under
// its serversLock, which is held only while that one list is copied. No pool lock is taken.
#pragma once

#include <cstdint>

#include "appmgr/status_model.h"

struct Application;
struct ApplicationManager;
struct ServerProcess;

// The module's applications and their processes as they are now; without a manager (the module
// not loaded by a web server) no application. False when memory ran out.
[[nodiscard]] bool collectStatus(status::Snapshot& snapshot);
[[nodiscard]] bool collectStatusOf(ApplicationManager& manager, uint64_t nowMs, uint64_t uptimeMs,
                                   status::Snapshot& snapshot);

// The request counters of a pool and of one of its processes, copied into their status (the pool's
// without a lock; a process's while its pool's serversLock is held).
void copyPoolCounters(const Application& application, status::PoolCounters& counters);
void copyProcessCounters(const ServerProcess& process, status::ProcessCounters& counters);
