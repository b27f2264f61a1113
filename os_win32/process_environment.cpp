#include "os_win32/process_environment.h"

#include <windows.h>

#include <cstdlib>

namespace transport {

bool ReadProcessVariable(const char* name, base::ByteBuffer* value) {
  // The first call with a small buffer tells the size; a value that grew meanwhile is asked again.
  DWORD room = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!value->resize(room)) return false;
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableA(name, value->chars(), room);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (length < room) return value->resize(length);  // the terminator stays behind the value
    room = length;
  }
  return false;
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
