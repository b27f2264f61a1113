// The module entry.
#include <windows.h>

#include "appmgr/manager_lifecycle.h"

// A web server loads the module dynamically (the reserved argument is null). A FastCGI application
// process that links against the module for its FCGX_ and OS_ calls loads it statically; running
// the manager there would make every application read the registry and start pools of its own.
//
// The manager's monitor thread runs in this module's code, so the module is pinned: it is never
// unmapped while the process lives, and the teardown runs at process end.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    ::DisableThreadLibraryCalls(instance);
    if (reserved != nullptr) return TRUE;
    HMODULE pinned = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&DllMain), &pinned);
    startApplicationManager();
  } else if (reason == DLL_PROCESS_DETACH) {
    stopApplicationManager(reserved != nullptr);
  }
  return TRUE;
}
