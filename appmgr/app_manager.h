// What the request path needs of the application manager.
#pragma once

#include <cstdint>

#include "appmgr/pool_counters.h"
#include "appmgr/registry_values.h"
#include "appmgr/restart_guard.h"

inline constexpr uint32_t kDefaultStopTimeoutSeconds = 30;

// Module-wide values read from the registry root at load; read-only afterwards.
struct GlobalSettings {
  uint32_t impersonate = 0;
  uint32_t startServers = 0;
  uint32_t incrementServers = 0;
  uint32_t maxServers = 0;
  uint32_t timeout = 0;
  int32_t maxPostData = 0;
  bool stderrToClient = false;   // the application's error stream goes to the client, as its output
  // StopTimeout: how long, in seconds, the host's requests in flight may take to finish once the
  // server stops, before the pools are stopped (FCGIStopTimeout hands it to the host).
  uint32_t stopTimeoutSeconds = kDefaultStopTimeoutSeconds;
  RestartPolicy restartPolicy;
  registry::DispatchSettings dispatch;  // keeping connections, the queue, time limits, MaxRequests
  int customVarCount = 0;
  const char* customVarNames[registry::kMaxCustomVars] = {};
  char customVarBuffer[registry::kListRoom] = {};
};

extern GlobalSettings globalSettings;

// Why a path routes to no application: no application maps it, the script a template maps does
// not exist (nothing to serve: a 404 for the client), or anything else (memory, a path too long).
enum class RouteMiss { None, NoApplication, NoScript, Other };

// The bind path of the application that serves a translated path, or null, with the reason in
// `miss` when asked for. The path is handed back unchanged. May create a per-script instance and
// start its processes.
const char* route(char* path, RouteMiss* miss = nullptr);

// Pool operations of the exchange; neither waits for a lock nor reports anything.
void topUpPool(const char* bindPath);
void growPool(const char* bindPath);

// When the pool of `bindPath` waits before starting processes again (its processes kept failing
// right after their start) and has none running: the seconds left, rounded up, for a Retry-After.
// 0 otherwise, and for an unknown bind path. Takes no lock.
uint32_t poolRetryAfterSeconds(const char* bindPath);

// Counts a request of the pool of `bindPath` as served (FailureCause::None) or failed by `cause`,
// without a lock; nothing for a bind path of no pool.
void countRequest(const char* bindPath, FailureCause cause);

// The DocumentRoot of the pool of `bindPath`: the document root as its application's system names
// it; null when it has none, and for a bind path of no pool. The text lives until unload.
const char* poolDocumentRoot(const char* bindPath);

// The ActivityTimeout of the pool of `bindPath` (the module-wide one for a bind path of no pool), in
// seconds; 0 means none.
uint32_t poolActivityTimeout(const char* bindPath);

// For a caller that knows which process of a pool serves it (by process id): tell that one
// process to stop (it finishes what it does and ends), or end it at once. Neither end is
// reported or counted as a failure. False when the pool has no such process.
bool stopPoolProcess(const char* bindPath, uint32_t processId);
bool killPoolProcess(const char* bindPath, uint32_t processId);
