#include "os_win32/process_environment.h"

#include <windows.h>

#include <cstdlib>

namespace transport {

bool ReadProcessVariable(const char* name, std::string* value) {
  char small[256];
  SetLastError(ERROR_SUCCESS);
  DWORD needed = GetEnvironmentVariableA(name, small, sizeof small);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value->clear();
    return true;
  }
  if (needed < sizeof small) {
    value->assign(small, needed);
    return true;
  }
  std::string large(needed, '\0');
  DWORD written = GetEnvironmentVariableA(name, &large[0], needed);
  if (written == 0 || written >= needed) return false;
  large.resize(written);
  *value = std::move(large);
  return true;
}

void PutProcessEntry(const char* entry) { _putenv(entry); }

}  // namespace transport

namespace os {

EnvironmentSnapshot::EnvironmentSnapshot() noexcept : strings_(::GetEnvironmentStringsA()) {}

EnvironmentSnapshot::~EnvironmentSnapshot() {
  if (strings_) ::FreeEnvironmentStringsA(strings_);
}

bool setProcessVariable(const char* name, const char* value) noexcept {
  return ::SetEnvironmentVariableA(name, value) != 0;
}

}  // namespace os
