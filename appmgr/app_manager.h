// What the request path needs of the application manager.
#pragma once

#include <cstdint>

#include "appmgr/global_settings.h"
#include "appmgr/pool_counters.h"
#include "appmgr/routing_rules.h"

// A pool of the application table: a configured application or a per-script instance. Routing
// hands one to a request, which carries it to its end; no record leaves the table before the
// teardown (stopApplicationManager), which comes after the last request, so the pointer a request
// holds stays valid without a lock (a reload retires records, and keeps them).
struct Application;

// The application whose pool serves a translated path, or null, with the reason in `miss` when
// asked for. The path is handed back unchanged. May create a per-script instance and start its
// processes.
// A routed request counts as in flight at its pool until releaseRoute: a pool a reload retired
// is stopped once none is.
Application* route(char* path, RouteMiss* miss = nullptr);
void releaseRoute(Application* application);

// An explicit reload: the monitor reads the configuration again within a moment, as after a
// change under the configuration key (manager_lifecycle.cpp). Does nothing without a manager.
void requestReload();

// The bind path of a routed application: its requests' endpoint, the name of its pool in the log.
// The text lives until the teardown.
const char* bindPathOf(const Application& application);

// The dispatcher of a routed application's pool, for obtainConnection; null for no pool (null).
struct Dispatcher;
Dispatcher* dispatcherOf(Application* application);

// The pool of a bind path, found by its text (a walk of the table): for callers outside the
// request path, which know a pool by its name only (tests, tools). Null for no pool.
Application* poolOf(const char* bindPath);

// Pool operations of the exchange; neither waits for a lock nor reports anything.
void topUpPool(Application& application);
void growPool(Application& application);

// When the pool waits before starting processes again (its processes kept failing right after
// their start) and has none running: the seconds left, rounded up, for a Retry-After. 0 otherwise,
// and for no pool (null). Takes no lock.
uint32_t poolRetryAfterSeconds(const Application* application);

// Counts a request of the pool as served (FailureCause::None) or failed by `cause`, without a
// lock; nothing for no pool (null).
void countRequest(Application* application, FailureCause cause);

// The DocumentRoot of the pool: the document root as its application's system names it; null
// when it has none, and for no pool. The text lives until unload.
const char* poolDocumentRoot(const Application* application);

// The ActivityTimeout of the pool (the module-wide one for no pool), in seconds; 0 means none.
uint32_t poolActivityTimeout(const Application* application);

// For a caller that knows which process of a pool serves it (by process id): tell that one
// process to stop (it finishes what it does and ends), or end it at once. Neither end is
// reported or counted as a failure. False when the pool has no such process.
bool stopPoolProcess(Application& application, uint32_t processId);
bool killPoolProcess(Application& application, uint32_t processId);
