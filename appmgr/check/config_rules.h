// The check's rules over a whole configuration, free of the platform: which pools would listen on
// the same endpoint, and which known value name a misspelled one was probably meant to be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// The endpoint a pool listens on, as one comparable text: "pipe:" and the pipe's full name in
// lower case (pipe names ignore case), or "tcp:" and the port (a port is one endpoint whichever
// local address listens); "" for a bind path that listens nowhere (a template's empty one, or a
// TCP bind path naming another machine, which only connects).
std::string listeningEndpoint(const char* bindPath);

struct PoolProgram {
  std::string bindPath, appPath, args;
};

// Two pools of the list on one endpoint, by their places in it (first < second). `sameProgram`:
// both start the same executable (its path compared ignoring case) with the same arguments, so
// that whichever pool's process takes a request answers it alike.
struct SharedEndpoint {
  size_t first = 0, second = 0;
  bool sameProgram = false;
};
// Each later pool paired with the first one that listens on its endpoint.
std::vector<SharedEndpoint> sharedEndpoints(const std::vector<PoolProgram>& pools);

// The name of `known` nearest to `name` (letter case ignored), when it is a near miss: at most one
// edit (a letter added, dropped, changed, or two neighbours swapped) for a name of 4 characters or
// fewer, two for a longer one. "" when none is that near; the first of equally near names wins.
std::string nearMiss(std::string_view name, const std::vector<std::string>& known);

}  // namespace check
