/*
 * Reduces each bind path to one comparable endpoint text and pairs the pools whose texts agree,
 * and finds the known name closest to a misspelled one by edit distance. The functions keep no
 * state between calls; sharedEndpoints relies on listeningEndpoint returning an empty text for a
 * path that listens nowhere.
 */
#include "appmgr/check/config_rules.h"

#include <algorithm>

#include "base/ascii.h"
#include "os_win32/bind_path.h"

namespace check {

std::string listeningEndpoint(const char* bindPath) {
  if (bindPath[0] == '\0') return "";
  // Port 0 means the path names no TCP port, so it is read as a pipe name below.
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
      // One pair per later pool: three pools on one port give (0,1) and (0,2), not (1,2).
      break;
    }
  }
  return shared;
}

namespace {

// Edits from `a` to `b`, letter case ignored, a swap of two neighbours counting as one.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  auto same = [&](size_t i, size_t j) { return base::asciiLower(a[i]) == base::asciiLower(b[j]); };
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(i - 1, j - 1) ? 0 : 1)});
      // A swap costs one edit beyond the prefixes before both letters: "Agrs" to "Args" is 1, not
      // 2.
      if (i > 1 && j > 1 && same(i - 1, j - 2) && same(i - 2, j - 1)) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::string nearMiss(std::string_view name, const std::vector<std::string>& known) {
  const size_t allowed = name.size() <= 4 ? 1 : 2;
  std::string nearest;
  // One above the allowance, so the strict comparison below rejects distant names and keeps the
  // first of equals.
  size_t best = allowed + 1;
  for (const std::string& candidate : known) {
    size_t distance = editDistance(name, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

}  // namespace check
