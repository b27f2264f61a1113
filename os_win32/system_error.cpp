#include "os_win32/system_error.h"

#include <windows.h>

#include <cstring>

namespace os {
namespace {

// The system's text for `code` in `out` (default language), its trailing characters of `cut` taken
// off; `inserts` null leaves the text's inserts as they stand. False, and an empty text, when the
// system has none or it does not fit.
bool formatSystemText(uint32_t code, const DWORD_PTR* inserts, const char* cut, char* out, size_t room) {
  if (room == 0) return false;
  const DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | (inserts ? FORMAT_MESSAGE_ARGUMENT_ARRAY : FORMAT_MESSAGE_IGNORE_INSERTS);
  DWORD length = ::FormatMessageA(flags, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), out,
                                  static_cast<DWORD>(room),
                                  reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
  if (length >= room) length = 0;
  while (length > 0 && out[length - 1] != '\0' && std::strchr(cut, out[length - 1]) != nullptr) --length;
  out[length] = '\0';
  return length > 0;
}

}  // namespace

bool systemErrorText(uint32_t code, const char* subject, char* out, size_t room) noexcept {
  // Every insert a message may hold (%1 to %9) names the subject.
  DWORD_PTR inserts[9];
  for (DWORD_PTR& insert : inserts) insert = reinterpret_cast<DWORD_PTR>(subject ? subject : "");
  return formatSystemText(code, inserts, "\r\n .", out, room);
}

bool systemMessageText(uint32_t code, char* out, size_t room) noexcept {
  return formatSystemText(code, nullptr, "\r\n", out, room);
}

}  // namespace os
