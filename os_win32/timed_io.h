// What the dispatcher and the exchange ask of a connection to an application beyond OS_Read and
// OS_Write: transfers with a time limit, a wait for one pipe endpoint, and what a failed call's
// error says about the connection. No platform headers.
//
//   int n = os::readWithin(fd, buffer, size, 5000);   bytes, 0 at the end, -1 failed, os::kTimedOut
//   os::writeAllWithin(fd, bytes, count, 5000)        Sent::All, Failed, TimedOut, Refused
//   os::readWithin(fd, buffer, size, 5000, &watch)    ... or os::kGivenUp once watch.stillWanted said no
//   os::probeIdleConnection(fd)                       Quiet, Closed or HasBytes, without waiting
//   os::waitForPipeEndpoint("app1\\1234.7", 500)      an instance of that pipe takes a connection
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_win32/clock.h"
#include "os_win32/sync.h"

namespace os {

inline constexpr int kTimedOut = -2;
inline constexpr int kGivenUp = -3;

inline constexpr uint32_t kWatchSliceMs = 1000;

// What a transfer that waits asks, once a wait has lasted a slice (sliceMs, kWatchSliceMs unless
// the watch says otherwise) and then after every further slice: whether it is still wanted. False
// gives the transfer up as its time limit would (kGivenUp, Sent::GivenUp). A transfer that does
// not wait that long never asks. The slice is read anew before each one, so the watch's owner
// may change it between two asks.
//
// `beforeWaiting`, when set, is called once when a transfer finds that it must wait (its bytes are
// not there yet), before the wait begins: a reader may hold back what it has read so far until then,
// so that reads that find their bytes at once are handed on together. False gives the transfer up.
struct WaitWatch {
  bool (*stillWanted)(void* context) = nullptr;
  void* context = nullptr;
  uint32_t sliceMs = kWatchSliceMs;
  bool (*beforeWaiting)(void* context) = nullptr;
  void* waitingContext = nullptr;
};

// Whether a transfer about to wait is still wanted, as the watch's beforeWaiting says.
inline bool stillWantedBeforeWaiting(const WaitWatch* watch) {
  return !watch || !watch->beforeWaiting || watch->beforeWaiting(watch->waitingContext);
}

// The same watch asked between the steps of a loop that waits nowhere that long: at most once
// every kWatchSliceMs, the first time a slice after the start.
class PacedWatch {
 public:
  explicit PacedWatch(const WaitWatch* watch) : watch_(watch), lastMs_(tickCountMs()) {}
  // False once the watch has said no; true while it is not due or says yes.
  bool stillWanted() {
    if (!watch_ || !watch_->stillWanted) return true;
    const uint64_t now = tickCountMs();
    if (now - lastMs_ < kWatchSliceMs) return true;
    lastMs_ = now;
    return watch_->stillWanted(watch_->context);
  }

 private:
  const WaitWatch* watch_;
  uint64_t lastMs_;
};

// One read that waits at most `timeoutMs` for bytes: the count read, 0 once the other end has closed
// the connection, -1 when the read failed (the thread's last error says why), kTimedOut when no
// byte came in time, kGivenUp when `watch` said so. A read given up on is cancelled; the connection
// is then only fit to be closed. A `timeoutMs` of 0 takes only what is already there, without
// issuing a read that would have to be cancelled: it may be asked while a write on the same
// connection is under way (from that write's watch); it never waits, so it never calls the
// watch's beforeWaiting. Descriptors other than the module's pipe and socket connections are read
// without a limit.
int readWithin(int fd, void* buffer, int count, uint32_t timeoutMs, const WaitWatch* watch = nullptr);

// Refused: nothing went, as the first write failed when it was asked for (a pipe whose other end
// had closed it before); Failed: a write failed while under way, perhaps after some bytes; GivenUp:
// the watch said the write is no longer wanted.
enum class Sent { All, Failed, TimedOut, Refused, GivenUp };
// Writes every byte; each write waits at most `timeoutMs` for the other end to take bytes, asking
// `watch` while it waits.
Sent writeAllWithin(int fd, const void* bytes, size_t count, uint32_t timeoutMs, const WaitWatch* watch = nullptr);

// A connection to a bind path, as OS_FcgiConnect makes one (a descriptor, or -1 with the system's
// error), whose TCP connect waits at most `timeoutMs` (kNoTimeLimit: as long as the system does)
// and then fails with WSAETIMEDOUT. A pipe is opened as OS_FcgiConnect opens it. Unlike
// OS_FcgiConnect it writes no line: a host not found fails with WSAHOST_NOT_FOUND, for the
// caller's own report.
int connectWithin(const char* bindPath, uint32_t timeoutMs);

// What an idle connection holds, seen at once without taking anything from it: nothing (Quiet),
// the other end's close or disconnect (Closed; also when the connection is unusable otherwise), or
// bytes nobody has asked for yet (HasBytes).
enum class IdleConnection { Quiet, Closed, HasBytes };
IdleConnection probeIdleConnection(int fd);

// Closes a connection whose other end is presumed gone or hung, without waiting for it: a socket
// is reset (nothing it still has to send is drained first, as OS_Close does), anything else is
// closed as OS_Close closes it. 0, or -1 when `fd` is no open descriptor.
int closeAbortively(int fd);

// Whether a failed connect's error says that the bind path's host name is not known.
bool isUnknownHostError(uint32_t error);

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
