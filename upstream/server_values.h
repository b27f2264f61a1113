// The values that govern an application's servers, module-wide and per application subkey:
//
//   MaxConnections  0   connections per server, busy and kept; 0: no bound but the server's own
//                       FCGI_MAX_CONNS
//   MaxFails        1   failures in a row within FailTimeout that take a server out; 0: never
//   FailTimeout     10  seconds: the window of those failures, and how long a server stays out
//                       before one request (or a health check) probes it; 0 takes the default
//   HealthInterval  10  seconds between two FCGI_GET_VALUES checks of each server; 0: no checks
//
// An application takes its own value where one counts, else the module-wide one.
#pragma once

#include <cstdint>
#include <optional>

#include "upstream/balancer.h"

namespace upstream {

struct ServerValues {
  std::optional<uint32_t> maxConnections, maxFails, failTimeout, healthInterval;
};

inline constexpr uint32_t kDefaultMaxFails = 1;
inline constexpr uint32_t kDefaultFailTimeoutSeconds = 10;
inline constexpr uint32_t kDefaultHealthIntervalSeconds = 10;
inline constexpr uint32_t kLongestIntervalSeconds = 86400;  // longer values are taken as a day

Settings moduleServerSettings(const ServerValues& values);
Settings applicationServerSettings(const Settings& module, const ServerValues& values);

}  // namespace upstream
