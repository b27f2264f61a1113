// The pool's operations on its processes: start, reap, retire, kill, and the monitor and the
// unload over every pool. Functions that need the pool's lock held take its holder.
#pragma once

#include <cstdint>

#include "appmgr/application.h"
#include "os_win32/sync.h"

// Sets up the application's dispatcher with the application as its pool, before it is in the table.
void setUpDispatcher(Application& application);
// Every record is made before its process starts, and the process is linked as soon as it runs:
// a start that fails half way leaves nothing behind and no process untracked.
// Each takes the pool's lock held (poolLock), as its caller shows.
int spawnServers(Application& application, const os::MutexLock& poolHeld);
// Whether the executable is there: without it no start is attempted ("%s is not executable").
bool isExecutablePresent(const Application& application);
void reapServers(Application& application, const os::MutexLock& poolHeld);
void signalShutdown(Application& application, const os::MutexLock& poolHeld);
// With `processEnding`, the processes' end watches are left: the thread pool's threads are gone,
// so waiting for a watch's callback would never return, and none can run any more.
void killServers(Application& application, const os::MutexLock& poolHeld, bool processEnding = false);
// Grows the pool by its increment, or tops it up to StartServers; neither waits for the pool's
// lock. The grow says whether it held the lock (false: another thread is changing the pool, and
// nothing was done).
bool growPoolOf(Application& application);
void topUpPoolOf(Application& application);
// One process of the pool, found by its id: told to stop (its shutdown event), or ended at once.
// Either is an end the module asked for. False when the pool has no such process. Any thread;
// the pool's list is walked under serversLock.
bool tellServerToStop(Application& application, uint32_t processId);
// The same on a process the caller holds (a request on its connection keeps it from being freed).
void tellProcessToStop(Application& application, ServerProcess& process);
void endProcessNow(Application& application, ServerProcess& process);
bool killServer(Application& application, uint32_t processId);
// A process presumed hung: told to stop, then ended once a short grace has passed unless it has
// ended by then. The caller does not wait for either.
void endProcessAfterGrace(Application& application, ServerProcess& process);
bool endServerAfterGrace(Application& application, uint32_t processId);
// The process `processId` of a TCP pool has answered a request (a pipe pool's process is marked
// on its lease).
void noteServerAnswered(Application& application, uint32_t processId);
// Whether requests may be sent to the pool's shared endpoint (a TCP port, or the pipe of a program
// started by other means). A TCP pool whose processes the module starts is connected to only
// while one of them runs: before that, or after its port was refused, whatever listens there is
// another program. Tops the pool up once when none runs.
bool mayUseSharedEndpoint(Application& application);
// A TCP pool a reload put in place of one on the same port, with no process yet because a process
// of that one held the port (it ends once its requests are done) and no start tried since.
bool waitsForPort(const Application& application);
// Seconds until the pool starts processes again after failures in a row, while it has none that
// runs; 0 when it is not waiting. Without a lock.
uint32_t retryAfterSeconds(const Application& application, uint64_t nowMs);
// One reap over every pool; a pool a reload retired is stopped there once no request is in flight.
void monitorPass(ApplicationManager& manager);
// Whether a retired pool is still to be stopped or has processes not yet reaped.
bool hasRetiredPoolsRunning(const ApplicationManager& manager);
// How long the unload waits, for all pools together, for request threads still holding pools; an
// abandoned lock counts as taken.
inline constexpr uint32_t kUnloadPoolWaitMs = 30000;
// The unload of every pool: told to stop, then ended. The pools' locks are waited for up to
// `poolWaitMs` in all; false when a pool's could not be had: its processes were ended without it,
// and a thread may still be inside the pool, so no record may be freed.
bool stopAll(ApplicationManager& manager, bool processEnding = false, uint32_t poolWaitMs = kUnloadPoolWaitMs);

