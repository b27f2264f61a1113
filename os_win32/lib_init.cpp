// OS_LibInit and OS_LibShutdown: the layer's start and end in a process.
#include <cstdio>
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
  std::printf("<H2>OS_LibInit Failed CreateIoCompletionPort!  ERROR: %d</H2>\r\n\r\n",
              static_cast<int>(GetLastError()));
  std::fflush(stdout);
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

// A standard handle that the parent gave as INVALID_HANDLE_VALUE. Wine hands such a handle to
// the process as null, while its start-up record keeps the value the parent gave.
bool IsHandedOverInvalid(DWORD which, const STARTUPINFOA& startup, HANDLE given) {
  HANDLE handle = GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE) return true;
  return handle == nullptr && (startup.dwFlags & STARTF_USESTDHANDLES) && given == INVALID_HANDLE_VALUE;
}

// A process started by OS_SpawnChild has its listening endpoint as standard input and invalid
// standard output and error.
bool WasStartedOnListeningEndpoint() {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return IsHandedOverInvalid(STD_OUTPUT_HANDLE, startup, startup.hStdOutput) &&
         IsHandedOverInvalid(STD_ERROR_HANDLE, startup, startup.hStdError) &&
         input != INVALID_HANDLE_VALUE && input != nullptr;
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
