// The module-wide settings: read from the registry root at load (registry_config.cpp), read-only
// afterwards by every layer.
#pragma once

#include <cstdint>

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
