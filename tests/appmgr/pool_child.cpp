// A minimal FastCGI application for the pool tests, in plain Win32.
//
//   pool_child.exe [arguments...] [stubborn] [exit=N]     APPMGR_PID_FOLDER=<folder> in its environment
//
// Writes "<folder>\<process id>.handles" with what it inherited ("inheritable=3 pipes=1
// foreignPipes=0", tests/os_win32/inherited_handles.h), then "<folder>\<process id>.pid" holding
// its argument count and first argument, so tests can find, count and check it (the folder comes
// from the environment because a per-script instance's only argument is its script path). With
// exit=N it then ends with exit code N. Otherwise it accepts
// on the listening pipe it inherits as standard input and answers every connection: a request of
// the module with an empty page, a bare record header with one end-request record. It ends when the event named by _FCGI_SHUTDOWN_EVENT_ is set; a stubborn
// child ignores that event and runs until it is terminated.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/os_win32/inherited_handles.h"

namespace {

HANDLE handleFromEnvironment(const char* name) {
  char value[32];
  DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  if (n == 0 || n >= sizeof value) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::strtol(value, nullptr, 10)));
}

// "<folder>\<process id>.<extension>" with `content`, written under a temporary name and renamed,
// so a reader never sees a half-written file.
void report(const char* extension, const std::string& content) {
  char folder[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("APPMGR_PID_FOLDER", folder, sizeof folder);
  if (n == 0 || n >= sizeof folder) return;
  char path[MAX_PATH + 32];
  std::snprintf(path, sizeof path, "%s\\%lu.%s", folder, GetCurrentProcessId(), extension);
  char temporary[MAX_PATH + 40];
  std::snprintf(temporary, sizeof temporary, "%s.tmp", path);
  HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileA(temporary, path);
}

void reportPid(int argc, char** argv) {
  report("handles", handle_census::inheritedHandleReport());
  report("pid", "argc=" + std::to_string(argc) + "\nargv1=" + (argc > 1 ? argv[1] : "") + "\n");
}

// Writes `count` bytes to the connected pipe and waits until they are written.
void writeAll(HANDLE pipe, HANDLE ioEvent, const unsigned char* bytes, DWORD count) {
  OVERLAPPED io{};
  io.hEvent = ioEvent;
  DWORD n = 0;
  if (!WriteFile(pipe, bytes, count, &n, &io) && GetLastError() == ERROR_IO_PENDING) GetOverlappedResult(pipe, &io, &n, TRUE);
}

// Reads what the client sent (one read is enough for these tests) and answers under its request
// id: a request as the module sends it (more than a bare record header) with a head of no body,
// "Content-type: text/plain", and the end-request record; a bare record header (the pool tests'
// own probe) with the end-request record alone.
void answer(HANDLE pipe, HANDLE ioEvent) {
  unsigned char buffer[4096];
  OVERLAPPED io{};
  io.hEvent = ioEvent;
  DWORD n = 0;
  if (!ReadFile(pipe, buffer, sizeof buffer, &n, &io) && GetLastError() == ERROR_IO_PENDING)
    GetOverlappedResult(pipe, &io, &n, TRUE);
  const unsigned char idHigh = n >= 4 ? buffer[2] : 0, idLow = n >= 4 ? buffer[3] : 1;
  static const char kHead[] = "Content-type: text/plain\r\n\r\n";
  const unsigned char headLength = sizeof kHead - 1;
  unsigned char output[8 + sizeof kHead] = {1, 6, idHigh, idLow, 0, headLength, 0, 0};
  std::memcpy(output + 8, kHead, headLength);
  if (n > 8) writeAll(pipe, ioEvent, output, 8 + headLength);
  const unsigned char endRequest[16] = {1, 3, idHigh, idLow, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  writeAll(pipe, ioEvent, endRequest, sizeof endRequest);
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
}

}  // namespace

int main(int argc, char** argv) {
  bool stubborn = false;
  const char* exitCode = nullptr;
  for (int i = 1; i < argc; ++i) {
    stubborn = stubborn || std::strcmp(argv[i], "stubborn") == 0;
    if (std::strncmp(argv[i], "exit=", 5) == 0) exitCode = argv[i] + 5;
  }
  reportPid(argc, argv);
  if (exitCode) return static_cast<int>(std::strtoul(exitCode, nullptr, 10));
  HANDLE pipe = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE shutdown = stubborn ? nullptr : handleFromEnvironment("_FCGI_SHUTDOWN_EVENT_");
  HANDLE connected = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ioEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (;;) {
    OVERLAPPED io{};
    io.hEvent = connected;
    ResetEvent(connected);
    bool ready = ConnectNamedPipe(pipe, &io) != 0;
    DWORD error = GetLastError();
    if (!ready && error == ERROR_PIPE_CONNECTED) ready = true;
    if (!ready && error != ERROR_IO_PENDING) {
      // Not a pipe we can accept on: wait to be told to stop.
      if (shutdown) WaitForSingleObject(shutdown, INFINITE);
      else Sleep(INFINITE);
      return 0;
    }
    if (!ready) {
      HANDLE waits[2] = {connected, shutdown};
      DWORD r = WaitForMultipleObjects(shutdown ? 2 : 1, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0) return 0;
      DWORD ignored;
      if (!GetOverlappedResult(pipe, &io, &ignored, FALSE)) {
        DisconnectNamedPipe(pipe);
        continue;
      }
    }
    answer(pipe, ioEvent);
    if (shutdown && WaitForSingleObject(shutdown, 0) == WAIT_OBJECT_0) return 0;
  }
}
