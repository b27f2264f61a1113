#include "os_win32/bind_path.h"

#include <cstdlib>
#include <cstring>

namespace transport {

uint16_t ParseBindPort(const char* bindPath) {
  const char* colon = std::strchr(bindPath, ':');
  if (!colon || colon[1] == '\0') return 0;
  char digits[6] = {};
  std::strncpy(digits, colon + 1, 5);
  return static_cast<uint16_t>(std::atoi(digits));
}

std::string BuildPipeName(const char* bindPath) { return std::string(kPipeNamePrefix) + bindPath; }

std::string ConnectHostOf(const char* bindPath) {
  const char* colon = std::strchr(bindPath, ':');
  std::string host = colon ? std::string(bindPath, colon) : std::string(bindPath);
  return host.empty() ? std::string("localhost") : host;
}

bool IsListenHostAllowed(const char* bindPath) {
  return bindPath[0] == ':' || std::strncmp(bindPath, "localhost", 9) == 0;
}

bool ListensOnAllAddresses(const char* bindPath) { return bindPath[0] == ':'; }

}  // namespace transport
