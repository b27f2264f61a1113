// What the exchange asks of the calling thread: whose identity it runs under, why its last
// system call failed, its id, and a pause. No platform headers: tokens are opaque, codes plain.
#pragma once

#include <cstdint>

namespace os {

// The thread runs under the process's own identity again.
void revertToProcessIdentity();
// The thread runs under the identity of the access token `token`; false when that failed.
bool impersonateToken(void* token);

// The thread's last-error value, as the failed system call left it.
uint32_t lastSystemError();
// The last error said that every instance of the named pipe was busy.
bool isPipeBusyError(uint32_t error);

uint32_t currentThreadId();
void pauseFor(uint32_t milliseconds);

}  // namespace os
