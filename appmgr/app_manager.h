// What the request path needs of the application manager.
#pragma once

#include <cstdint>

#include "appmgr/registry_values.h"

// Module-wide values read from the registry root at load; read-only afterwards.
struct GlobalSettings {
  uint32_t impersonate = 0;
  uint32_t startServers = 0;
  uint32_t incrementServers = 0;
  uint32_t maxServers = 0;
  uint32_t timeout = 0;
  int32_t maxPostData = 0;
  bool stderrToClient = false;   // the application's error stream goes to the client, as its output
  int customVarCount = 0;
  const char* customVarNames[registry::kMaxCustomVars] = {};
  char customVarBuffer[registry::kListRoom] = {};
};

extern GlobalSettings globalSettings;

// The bind path of the application that serves a translated path, or null. The path is handed
// back unchanged. May create a per-script instance and start its processes.
const char* route(char* path);

// Pool operations of the exchange; neither waits for a lock nor reports anything.
void topUpPool(const char* bindPath);
void growPool(const char* bindPath);
