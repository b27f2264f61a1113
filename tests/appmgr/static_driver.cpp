// A process linked against fastcgi.dll, as a FastCGI application is: the module must not start its
// manager here. Writes "FCGI_INTERFACE=<value>" to its standard error stream and ends.
#include <windows.h>

#include <cstdio>

#include "os_win32/os_fcgi.h"

int main() {
  // A reference that makes the loader map the module before main.
  volatile auto linked = &OS_IsFcgi;
  (void)linked;
  char value[64] = {};
  GetEnvironmentVariableA("FCGI_INTERFACE", value, sizeof value);
  std::fprintf(stderr, "FCGI_INTERFACE=%s\n", value);
  return GetModuleHandleA("fastcgi.dll") ? 0 : 3;
}
