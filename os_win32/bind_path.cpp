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

}  // namespace transport
