// Runs the application manager in a process of its own, so tests can read what it writes to the
// standard error stream and watch what it leaves behind when that process ends.
//
//   manager_driver.exe dll  <key> [children]  LoadLibrary("fastcgi.dll") as a web server does, wait
//                                             for that many children to report themselves (default
//                                             0), FreeLibrary, and end: the teardown runs at process
//                                             end
//   manager_driver.exe core <key> <bind path> [children]
//                                             start the manager, growPool and topUpPool once, wait
//                                             for that many children to report themselves (default
//                                             1), stop
//
// <key> is a key under HKEY_LOCAL_MACHINE that stands in for it (a test's PrivateRegistry path()).
// Before it ends the driver writes "FCGI_INTERFACE=<value>" to its standard error stream.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/registry_config.h"
#include "appmgr/server_pool.h"
#include "appmgr/manager_lifecycle.h"
#include "tests/support/poll_until.h"

namespace {

bool redirectMachineKey(const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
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

// The pid files pool_child processes of the test have written in APPMGR_PID_FOLDER.
size_t childReports() {
  char folder[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("APPMGR_PID_FOLDER", folder, sizeof folder);
  if (n == 0 || n + 8 >= sizeof folder) return 0;
  char pattern[MAX_PATH + 8];
  std::snprintf(pattern, sizeof pattern, "%s\\*.pid", folder);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  do ++count;
  while (FindNextFileA(search, &found));
  FindClose(search);
  return count;
}

// Waits (bounded) until `count` pool_child processes of the test have reported themselves, so that
// the stop finds them running however slowly a loaded machine starts them.
void waitForChildReports(size_t count) {
  fcgitest::pollUntil([&] { return childReports() >= count; }, fcgitest::kGenerousWaitMs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !redirectMachineKey(argv[2])) return 2;
  if (std::strcmp(argv[1], "dll") == 0) {
    HMODULE module = LoadLibraryA("fastcgi.dll");
    if (!module) return 3;
    waitForChildReports(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0);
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
    fcgitest::pollUntil([] { return currentManager()->completedPasses.load() != 0; }, fcgitest::kGenerousWaitMs);
    if (Application* pool = poolOf(argv[3])) {
      growPool(*pool);
      topUpPool(*pool);
    }
    waitForChildReports(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1);
    reportInterface();
    stopApplicationManager();
    return 0;
  }
  return 2;
}
