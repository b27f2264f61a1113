/*
 * Reduces a bind path to one comparable endpoint text and pairs the pools whose texts are equal.
 * It works on strings alone, opening no pipe or port.
 */
#include "appmgr/check/config_rules.h"

#include "base/ascii.h"
#include "os_win32/bind_path.h"

namespace check {

std::string listeningEndpoint(const char* bindPath) {
  if (bindPath[0] == '\0') return "";
  uint16_t port = transport::ParseBindPort(bindPath);
  if (port != 0) return transport::IsListenHostAllowed(bindPath) ? "tcp:" + std::to_string(port) : "";
  std::string name = "pipe:" + transport::BuildPipeName(bindPath);
  for (char& c : name) c = base::asciiLower(c);
  return name;
}

std::vector<SharedEndpoint> sharedEndpoints(const std::vector<PoolProgram>& pools) {
  std::vector<SharedEndpoint> shared;
  for (size_t later = 1; later < pools.size(); ++later) {
    std::string endpoint = listeningEndpoint(pools[later].bindPath.c_str());
    if (endpoint.empty()) continue;
    for (size_t first = 0; first < later; ++first) {
      if (listeningEndpoint(pools[first].bindPath.c_str()) != endpoint) continue;
      bool same = base::equalIgnoringAsciiCase(pools[first].appPath, pools[later].appPath) &&
                  pools[first].args == pools[later].args;
      shared.push_back({first, later, same});
      // Stopping at the first match gives a later pool one pair at most: with pools 0, 1 and 2 on
      // one endpoint the result is (0,1) and (0,2), without (1,2).
      break;
    }
  }
  return shared;
}

}  // namespace check
