#include "os_win32/system_error.h"

#include <windows.h>

namespace os {

bool systemErrorText(uint32_t code, const char* subject, char* out, size_t room) noexcept {
  if (room == 0) return false;
  // Every insert a message may hold (%1 to %9) names the subject.
  DWORD_PTR inserts[9];
  for (DWORD_PTR& insert : inserts) insert = reinterpret_cast<DWORD_PTR>(subject ? subject : "");
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, code,
                                  MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), out, static_cast<DWORD>(room),
                                  reinterpret_cast<va_list*>(inserts));
  if (length >= room) length = 0;
  while (length > 0 && (out[length - 1] == '\r' || out[length - 1] == '\n' || out[length - 1] == ' ' ||
                        out[length - 1] == '.'))
    --length;
  out[length] = '\0';
  return length > 0;
}

}  // namespace os
