#include "os_win32/system_folders.h"

#include <windows.h>

namespace os {

namespace {

// A folder name the system writes into room of MAX_PATH; "" when it does not.
template <typename Query>
std::string folderNamed(Query query) {
  char name[MAX_PATH + 1];
  UINT length = query(name, static_cast<UINT>(sizeof name));
  return length > 0 && length < sizeof name ? std::string(name, length) : std::string();
}

}  // namespace

SystemFolders loaderSystemFolders() {
  SystemFolders folders;
  folders.system = folderNamed([](char* out, UINT room) { return ::GetSystemDirectoryA(out, room); });
  folders.windows = folderNamed([](char* out, UINT room) { return ::GetWindowsDirectoryA(out, room); });
  folders.current = folderNamed([](char* out, UINT room) { return static_cast<UINT>(::GetCurrentDirectoryA(room, out)); });
  // The 16-bit system folder has no query of its own: it is "System" in the Windows folder.
  if (!folders.windows.empty()) folders.system16 = folders.windows + (folders.windows.back() == '\\' ? "" : "\\") + "System";
  return folders;
}

}  // namespace os
