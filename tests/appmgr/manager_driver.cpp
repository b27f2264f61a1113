// Runs the application manager in a process of its own, so tests can read what it writes to the
// standard error stream and watch what it leaves behind when that process ends.
//
//   manager_driver.exe dll  <key>             LoadLibrary("fastcgi.dll") as a web server does, then
//                                             FreeLibrary, and end: the teardown runs at process end
//   manager_driver.exe core <key> <bind path> start the manager, growPool and topUpPool once, wait for
//                                             a child to report itself, stop
//
// <key> is a key under HKEY_CURRENT_USER that stands in for HKEY_LOCAL_MACHINE. Before it ends the
// driver writes "FCGI_INTERFACE=<value>" to its standard error stream.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/manager_lifecycle.h"

namespace {

bool redirectMachineKey(const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, key);
  RegCloseKey(key);
  return true;
}

void reportInterface() {
  char value[64] = {};
  GetEnvironmentVariableA("FCGI_INTERFACE", value, sizeof value);
  std::fprintf(stderr, "FCGI_INTERFACE=%s\n", value);
  std::fflush(stderr);
}

// Waits (bounded) until a pool_child of the test has reported itself in APPMGR_PID_FOLDER, so that
// the stop finds a running process however slowly a loaded machine starts it.
void waitForAChildReport() {
  char folder[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("APPMGR_PID_FOLDER", folder, sizeof folder);
  if (n == 0 || n + 8 >= sizeof folder) return;
  char pattern[MAX_PATH + 8];
  std::snprintf(pattern, sizeof pattern, "%s\\*.pid", folder);
  for (int waited = 0; waited < 30000; waited += 50, Sleep(50)) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    FindClose(search);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !redirectMachineKey(argv[2])) return 2;
  if (std::strcmp(argv[1], "dll") == 0) {
    HMODULE module = LoadLibraryA("fastcgi.dll");
    if (!module) return 3;
    reportInterface();
    // The module stays mapped: its monitor goes on running after this.
    FreeLibrary(module);
    Sleep(200);
    return 0;
  }
  if (std::strcmp(argv[1], "core") == 0 && argc > 3) {
    startApplicationManager();
    // The monitor's first pass runs right after the load; while it holds the pool's lock a grow or
    // top-up would return at once. Let it go by.
    for (int waited = 0; waited < 20000 && currentManager()->completedPasses.load() == 0; waited += 10) Sleep(10);
    growPool(argv[3]);
    topUpPool(argv[3]);
    waitForAChildReport();
    reportInterface();
    stopApplicationManager();
    return 0;
  }
  return 2;
}
