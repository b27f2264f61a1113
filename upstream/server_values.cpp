#include "upstream/server_values.h"

namespace upstream {
namespace {

uint32_t secondsToMs(uint32_t seconds) {
  return (seconds > kLongestIntervalSeconds ? kLongestIntervalSeconds : seconds) * 1000u;
}

Settings over(const Settings& base, const ServerValues& values) {
  Settings settings = base;
  if (values.maxConnections) settings.maxConnections = *values.maxConnections;
  if (values.maxFails) settings.maxFails = *values.maxFails;
  if (values.failTimeout && *values.failTimeout != 0) settings.failTimeoutMs = secondsToMs(*values.failTimeout);
  if (values.healthInterval) settings.healthIntervalMs = secondsToMs(*values.healthInterval);
  return settings;
}

}  // namespace

Settings moduleServerSettings(const ServerValues& values) {
  Settings defaults;
  defaults.maxConnections = 0;
  defaults.maxFails = kDefaultMaxFails;
  defaults.failTimeoutMs = kDefaultFailTimeoutSeconds * 1000u;
  defaults.healthIntervalMs = kDefaultHealthIntervalSeconds * 1000u;
  return over(defaults, values);
}

Settings applicationServerSettings(const Settings& module, const ServerValues& values) { return over(module, values); }

}  // namespace upstream
