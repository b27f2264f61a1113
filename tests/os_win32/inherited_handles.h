// Seen from inside a test child: the handles it was given by its parent. A handle inherited keeps
// its inherit flag, so the child's inheritable handles are what it inherited (the children that
// use this create none of their own before asking).
//
//   inheritedHandleReport()   "inheritable=3 pipes=1 foreignPipes=0"
//
// pipes: server ends of named pipes among them; foreignPipes: those of another pipe name than the
// child's standard input (its own listening endpoint), that is, another pool's endpoint.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace handle_census {

// The object name of a handle ("\Device\NamedPipe\FastCGI\app1"), or "" when it has none.
inline std::wstring objectName(HANDLE handle) {
  using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  static const Query query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  struct Name {
    USHORT length;
    USHORT room;
    PWSTR text;
  };
  alignas(8) unsigned char buffer[2048];
  ULONG needed = 0;
  constexpr int kObjectNameInformation = 1;
  if (!query || query(handle, kObjectNameInformation, buffer, sizeof buffer, &needed) != 0) return std::wstring();
  const Name* name = reinterpret_cast<const Name*>(buffer);
  return name->text ? std::wstring(name->text, name->length / sizeof(wchar_t)) : std::wstring();
}

inline bool isPipeServerEnd(HANDLE handle) {
  DWORD flags = 0;
  return ::GetFileType(handle) == FILE_TYPE_PIPE && ::GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr) &&
         (flags & PIPE_SERVER_END);
}

inline std::string inheritedHandleReport() {
  const std::wstring own = objectName(::GetStdHandle(STD_INPUT_HANDLE));
  int inheritable = 0, pipes = 0, foreignPipes = 0;
  // Handle values are multiples of four; a process of these tests holds far fewer than 16384.
  for (uintptr_t value = 4; value < 65536; value += 4) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!::GetHandleInformation(handle, &flags) || !(flags & HANDLE_FLAG_INHERIT)) continue;
    ++inheritable;
    if (!isPipeServerEnd(handle)) continue;
    ++pipes;
    if (objectName(handle) != own) ++foreignPipes;
  }
  return "inheritable=" + std::to_string(inheritable) + " pipes=" + std::to_string(pipes) +
         " foreignPipes=" + std::to_string(foreignPipes);
}

}  // namespace handle_census
