// OS_LibInit and OS_LibShutdown: the layer's start and end in a process.
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/process_environment.h"
#include "os_win32/transport_state.h"
#include "os_win32/unique_handles.h"

namespace transport {
namespace {

// A handle number handed over in a variable of the environment, written in decimal.
bool ReadHandleVariable(const char* name, HANDLE* handle) {
  base::ByteBuffer text;
  if (!ReadProcessVariable(name, &text)) return false;
  *handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::strtol(text.chars(), nullptr, 10)));
  return true;
}

void TakeImpersonationFromEnvironment() {
  base::ByteBuffer value;
  if (layer.impersonationEnabled || !ReadProcessVariable("_FCGI_NTAUTH_IMPERSONATE_", &value)) return;
  layer.impersonationEnabled = std::strtol(value.chars(), nullptr, 10) != 0;
}

bool StartWindowsSockets() {
  WSADATA data;
  int error = WSAStartup(MAKEWORD(2, 0), &data);
  if (error == 0) return true;
  base::logLine(base::LogLevel::Error, "Error starting Windows Sockets.  Error: %d", error);
  return false;
}

bool CreateCompletionPort() {
  if (layer.completionPort) return true;
  layer.completionPort.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (layer.completionPort) return true;
  base::logLine(base::LogLevel::Error, "OS_LibInit: the completion port could not be made (error %lu)",
                static_cast<unsigned long>(GetLastError()));
  return false;
}

bool StartShutdownWatcher() {
  HANDLE event;
  if (!ReadHandleVariable("_FCGI_SHUTDOWN_EVENT_", &event)) return true;
  win::UniqueHandle watcher(CreateThread(nullptr, 0, ShutdownWatcher, event, 0, nullptr));
  return watcher.valid();
}

// The accept mutex that the parent handed over replaces any earlier one. -1 names no mutex as 0
// does: as a handle it would be this process, which is never signalled while it runs.
void TakeAcceptLockFromEnvironment() {
  HANDLE mutex;
  if (!ReadHandleVariable("_FCGI_MUTEX_", &mutex)) return;
  if (mutex == INVALID_HANDLE_VALUE) mutex = nullptr;
  if (mutex != layer.acceptLock.get()) layer.acceptLock.reset(mutex);
}

// A standard handle the process was not given: null (no handle) or INVALID_HANDLE_VALUE. Which of
// the two a child sees for a handle its parent gave as invalid differs between systems, and the
// start-up record need not keep the parent's value either, so both count alike.
bool IsAbsentHandle(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

// What can be a listening endpoint: the server end of a named pipe, or a socket, which the system
// reports as a file of the pipe type that is no named pipe. (Whether an inherited socket listens
// cannot be asked everywhere: some systems do not know a socket they did not open as one.)
bool CanBeListeningEndpoint(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_PIPE) return false;
  DWORD flags = 0;
  if (GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr)) return (flags & PIPE_SERVER_END) != 0;
  return true;
}

// A process started by OS_SpawnChild, or by any web server that starts FastCGI applications the
// same way, has its listening endpoint as standard input and no standard output or error.
bool WasStartedOnListeningEndpoint() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return IsAbsentHandle(GetStdHandle(STD_OUTPUT_HANDLE)) && IsAbsentHandle(GetStdHandle(STD_ERROR_HANDLE)) &&
         !IsAbsentHandle(input) && CanBeListeningEndpoint(input);
}

// The endpoint becomes an inheritable duplicate that replaces the standard input handle; as the
// process's standard input it lives as long as the process.
bool TakeInheritedEndpoint() {
  HANDLE process = GetCurrentProcess();
  HANDLE inherited = GetStdHandle(STD_INPUT_HANDLE);
  win::UniqueFile listen;
  if (!DuplicateHandle(process, inherited, process, listen.put(), 0, TRUE, DUPLICATE_SAME_ACCESS)) return false;
  if (!SetStdHandle(STD_INPUT_HANDLE, listen.get())) return false;
  CloseHandle(inherited);  // replaced by the duplicate
  layer.listenHandle = listen.release();
  DWORD mode = PIPE_READMODE_BYTE | PIPE_WAIT;
  if (SetNamedPipeHandleState(layer.listenHandle, &mode, nullptr, nullptr)) {
    layer.listenType = KIND_PIPE_SYNC;
    layer.connectEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  } else {
    layer.listenType = KIND_SOCKET_SYNC;
  }
  return true;
}

}  // namespace
}  // namespace transport

using namespace transport;

int OS_LibInit(int stdioFds[3]) {
  if (layer.layerInitialized) return 0;
  if (!layer.layerRunning) InitializeCriticalSection(&layer.tableLock);
  layer.layerRunning = true;
  TakeImpersonationFromEnvironment();
  if (!StartWindowsSockets()) return -1;
  if (!CreateCompletionPort()) return -1;
  if (!StartShutdownWatcher()) return -1;
  TakeAcceptLockFromEnvironment();
  if (WasStartedOnListeningEndpoint() && !TakeInheritedEndpoint()) return -1;
  if (stdioFds == nullptr) {
    layer.layerInitialized = true;
    return 0;
  }
  return initStandardDescriptors(stdioFds);
}

int OS_LibShutdown(void) {
  // A second shutdown (or one without a start) would delete the lock and close the handles again.
  if (!layer.layerRunning) return SOCKET_ERROR;
  layer.layerRunning = false;
  layer.completionPort.reset();
  layer.stdinCompletionPort.reset();
  if (layer.acceptLock) {
    ReleaseMutex(layer.acceptLock.get());
    layer.acceptLock.reset();
  }
  if (layer.savedStdin != INVALID_HANDLE_VALUE) {
    DisconnectNamedPipe(layer.listenHandle);
    CancelIo(layer.listenHandle);
    if (layer.impersonationEnabled) RevertToSelf();
  }
  DeleteCriticalSection(&layer.tableLock);
  return WSACleanup();
}
