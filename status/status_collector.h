// The status page's snapshot, read from the application table.
//
//   status::Snapshot snapshot;
//   if (collectStatus(snapshot)) ... status::renderStatus(snapshot, format, page) ...
//
// The table is walked without a lock, as routing walks it; a pool's process list is read under
// its serversLock, which is held only while that one list is copied. No pool lock is taken.
#pragma once

#include <cstdint>

#include "status/status_model.h"

struct Application;
struct ServerProcess;

// The module's applications and their processes as they are now; without a manager (the module
// not loaded by a web server) no application. False when memory ran out.
[[nodiscard]] bool collectStatus(status::Snapshot& snapshot);

// What a pool and one of its processes count beyond the lists (requests served and failed by cause,
// connections, process starts and ends), copied into their status: the pool's without a lock, a
// process's while its pool's serversLock is held (status_counters.cpp).
void copyPoolCounters(const Application& application, status::PoolCounters& counters);
void copyProcessCounters(const ServerProcess& process, status::ProcessCounters& counters);
// When the pool's last request failed, as seen at `nowMs`.
void copyLastFailure(const Application& application, uint64_t nowMs, status::ApplicationStatus& row);
