#include "os_win32/calling_thread.h"

#include <windows.h>

namespace os {

void revertToProcessIdentity() { RevertToSelf(); }

bool impersonateToken(void* token) { return ImpersonateLoggedOnUser(static_cast<HANDLE>(token)) != 0; }

uint32_t lastSystemError() { return GetLastError(); }

bool isPipeBusyError(uint32_t error) { return error == ERROR_PIPE_BUSY; }

uint32_t currentThreadId() { return GetCurrentThreadId(); }

void pauseFor(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace os
