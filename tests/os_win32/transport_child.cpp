// Test child for OS_SpawnChild: initialises the layer as an application would, then tells the
// first client of its inherited endpoint what it found, one line of name=value fields, and
// waits for that client to close.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "os_win32/os_fcgi.h"
#include "os_win32/transport_state.h"
#include "os_win32/unique_handles.h"

using transport::layer;

namespace {

constexpr DWORD kClientWaitMs = 30000;

// The standard handles as the start-up record shows them. A handle the parent gave as invalid
// shows as INVALID_HANDLE_VALUE or as null, depending on the system: both are no handle.
std::string handleState(HANDLE h) {
  return h == INVALID_HANDLE_VALUE || h == nullptr ? "invalid" : "valid";
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "(absent)";
}

std::string report(int initResult) {
  HANDLE acceptLock = layer.acceptLock.get();
  bool mutexUsable = acceptLock != nullptr && WaitForSingleObject(acceptLock, 0) == WAIT_OBJECT_0;
  if (mutexUsable) ReleaseMutex(acceptLock);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);
  return "init=" + std::to_string(initResult) + " listenType=" + std::to_string(layer.listenType) +
         " stdout=" + handleState(startup.hStdOutput) + " stderr=" + handleState(startup.hStdError) +
         " hidden=" + std::to_string((startup.dwFlags & STARTF_USESHOWWINDOW) && startup.wShowWindow == SW_HIDE) +
         " stdinIsListen=" + std::to_string(GetStdHandle(STD_INPUT_HANDLE) == layer.listenHandle) +
         " var=" + variable("FCGI_TEST_VAR") + " impersonate=" + std::to_string(layer.impersonationEnabled) +
         " acceptLock=" + std::to_string(reinterpret_cast<intptr_t>(acceptLock)) +
         " mutexUsable=" + std::to_string(mutexUsable) + "\n";
}

int acceptPipeClient() {
  win::UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  if (!ConnectNamedPipe(layer.listenHandle, &overlapped)) {
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      if (WaitForSingleObject(event.get(), kClientWaitMs) != WAIT_OBJECT_0) return -1;
    } else if (error != ERROR_PIPE_CONNECTED) {
      return -1;
    }
  }
  return transport::AllocateDescriptor(transport::KIND_PIPE_SYNC,
                                       reinterpret_cast<uint32_t>(layer.listenHandle), -1);
}

int acceptSocketClient() {
  SOCKET listening = reinterpret_cast<SOCKET>(layer.listenHandle);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listening, &readable);
  timeval wait{kClientWaitMs / 1000, 0};
  if (select(0, &readable, nullptr, nullptr, &wait) != 1) return -1;
  SOCKET client = accept(listening, nullptr, nullptr);
  if (client == INVALID_SOCKET) return -1;
  return transport::AllocateDescriptor(transport::KIND_SOCKET_SYNC, static_cast<uint32_t>(client), -1);
}

}  // namespace

int main() {
  int initResult = OS_LibInit(nullptr);
  std::string line = report(initResult);
  int client = layer.listenType == transport::KIND_PIPE_SYNC     ? acceptPipeClient()
               : layer.listenType == transport::KIND_SOCKET_SYNC ? acceptSocketClient()
                                                                 : -1;
  if (client < 0) return 2;
  if (OS_Write(client, &line[0], static_cast<int>(line.size())) != static_cast<int>(line.size())) return 3;
  char byte;
  while (OS_Read(client, &byte, 1) > 0) {
  }
  return 0;
}
