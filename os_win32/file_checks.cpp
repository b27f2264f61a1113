#include "os_win32/file_checks.h"

#include <windows.h>

namespace os {

bool pathExists(const char* path) noexcept { return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool isExistingFile(const char* path) noexcept {
  DWORD attributes = ::GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace os
