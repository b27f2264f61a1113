// What a reload changes, decided on plain copies of two loaded tables, free of the platform.
//
//   in force:  php(A)  perl(B)  report(C)          loaded now:  php(A)  report(C')  ruby(D)
//   plan:      php kept, report changed (C retired, C' added), perl removed, ruby added
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "appmgr/registry_values.h"

namespace reload {

// Every setting of one configured application as the registry load made it, environment block
// included: two equal ones start the same processes and route alike.
struct AppSettings {
  std::string name, bindPath, appPath, args, documentRoot, environment;
  std::string servers;  // an application on other machines: what its servers were made from; else ""
  uint32_t filter = 0, startServers = 0, incrementServers = 0, maxServers = 0, timeout = 0;
  registry::DispatchSettings dispatch;
};

bool sameSettings(const AppSettings& a, const AppSettings& b);

// The variables a pool writes into its application's block for each process it starts (the
// numbers of that process's own handles): no setting of the application.
inline constexpr const char* kPerProcessVariables[] = {"_FCGI_SHUTDOWN_EVENT_", "_FCGI_MUTEX_"};

// The entries of an environment block ("A=1\0B=2\0\0") with their terminators, the block's own
// last one and the per-process variables left out; "" for null.
std::string environmentText(const char* block);

enum class Fate { Added, Changed, Kept };

struct Plan {
  std::vector<Fate> loaded;       // per application loaded now, in its order
  std::vector<bool> retired;      // per application in force: it leaves routing (changed or removed)
  uint32_t added = 0, changed = 0, removed = 0, kept = 0;
};

// Applications are matched by name, ignoring ASCII case as registry names do. One whose settings
// are equal is kept, unless it shares its bind path with an earlier application (whose pool then
// serves its requests) and that earlier one is not the same one kept: the pool it sends requests
// to would otherwise be a retired one, or another than a fresh load gives it.
Plan planReload(const std::vector<AppSettings>& inForce, const std::vector<AppSettings>& loaded);

}  // namespace reload
