// What the dispatcher and the exchange ask of a connection to an application beyond OS_Read and
// OS_Write: transfers with a time limit, a wait for one pipe endpoint, and what a failed call's
// error says about the connection. No platform headers.
//
//   int n = os::readWithin(fd, buffer, size, 5000);   bytes, 0 at the end, -1 failed, os::kTimedOut
//   os::writeAllWithin(fd, bytes, count, 5000)        Sent::All, Failed, TimedOut, Refused
//   os::probeIdleConnection(fd)                       Quiet, Closed or HasBytes, without waiting
//   os::waitForPipeEndpoint("app1\\1234.7", 500)      an instance of that pipe takes a connection
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_win32/sync.h"

namespace os {

inline constexpr int kTimedOut = -2;

// One read that waits at most `timeoutMs` for bytes: the count read, 0 once the other end has closed
// the connection, -1 when the read failed (the thread's last error says why), kTimedOut when no
// byte came in time. A read given up on is cancelled; the connection is then only fit to be closed.
// Descriptors other than the module's pipe and socket connections are read without a limit.
int readWithin(int fd, void* buffer, int count, uint32_t timeoutMs);

// Refused: nothing went, as the first write failed when it was asked for (a pipe whose other end
// had closed it before); Failed: a write failed while under way, perhaps after some bytes.
enum class Sent { All, Failed, TimedOut, Refused };
// Writes every byte; each write waits at most `timeoutMs` for the other end to take bytes.
Sent writeAllWithin(int fd, const void* bytes, size_t count, uint32_t timeoutMs);

// What an idle connection holds, seen at once without taking anything from it: nothing (Quiet),
// the other end's close or disconnect (Closed; also when the connection is unusable otherwise), or
// bytes nobody has asked for yet (HasBytes).
enum class IdleConnection { Quiet, Closed, HasBytes };
IdleConnection probeIdleConnection(int fd);

// Whether the error of a failed write or read says that the other end had closed the connection
// (a pipe being closed or no longer connected, a socket reset or shut down).
bool isClosedConnectionError(uint32_t error);
// Whether the error of a failed connection attempt says that the endpoint does not exist (no pipe
// of that name, a port nobody listens on).
bool isMissingEndpointError(uint32_t error);

// Waits at most `timeoutMs` until an instance of the pipe that `bindPath` names can take a
// connection; true when one can. False at once when there is no such pipe.
bool waitForPipeEndpoint(const char* bindPath, uint32_t timeoutMs);

uint32_t currentProcessId();

}  // namespace os
