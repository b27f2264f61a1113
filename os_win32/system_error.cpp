#include "os_win32/system_error.h"

#include <windows.h>

namespace os {

bool systemErrorText(uint32_t code, char* out, size_t room) noexcept {
  if (room == 0) return false;
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), out, static_cast<DWORD>(room), nullptr);
  if (length >= room) length = static_cast<DWORD>(room - 1);
  while (length > 0 && (out[length - 1] == '\r' || out[length - 1] == '\n' || out[length - 1] == ' ' ||
                        out[length - 1] == '.'))
    --length;
  out[length] = '\0';
  return length > 0;
}

}  // namespace os
