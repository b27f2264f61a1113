#include "os_win32/timed_io.h"

#include <climits>

#include "base/memory.h"
#include "os_win32/bind_path.h"
#include "os_win32/handle_io.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/transport_state.h"
#include "os_win32/watched_wait.h"

namespace os {
namespace {

using transport::DescriptorTable;

// Whether a socket becomes readable (or writable) within the time: Ready, TimedOut (with
// WSAETIMEDOUT as the last error), GivenUp when the watch said so; a failed select counts as
// Ready, and the transfer after it reports the socket's error. After a time-out the socket is
// only fit to be closed.
WaitEnd socketReady(SOCKET sock, bool forWriting, uint32_t timeoutMs, const WaitWatch* watch) {
  const WaitEnd end = waitWatched(timeoutMs, watch, [&](uint32_t ms) {
    if (ms == kNoTimeLimit) return true;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    timeval wait{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    return select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr, &wait) != 0;
  });
  if (end == WaitEnd::TimedOut) WSASetLastError(WSAETIMEDOUT);
  return end;
}

// A read of what a pipe holds already: the count taken, kTimedOut when it holds nothing, 0 once
// its other end has closed it, -1 failed. The read it issues finds its bytes there and finishes at
// once, so nothing is cancelled (a cancel would take a write under way on the handle with it).
int readWaitingPipeBytes(HANDLE pipe, void* buffer, int count) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
    const DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
  }
  if (available == 0) {
    SetLastError(ERROR_TIMEOUT);
    return kTimedOut;
  }
  const DWORD wanted = available < static_cast<DWORD>(count) ? available : static_cast<DWORD>(count);
  transport::HandleAccess access{pipe, true, 0};
  DWORD moved = 0;
  if (transport::TransferBlocking(access, transport::Transfer::Read, buffer, wanted, &moved))
    return static_cast<int>(moved);
  const DWORD error = GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
}

int waitFailure(WaitEnd end) { return end == WaitEnd::GivenUp ? kGivenUp : kTimedOut; }

// A blocking socket's send takes the whole buffer before it returns, however long the peer takes:
// its limit is the socket's own send time-out, set for the call.
bool setSendTimeout(SOCKET sock, uint32_t timeoutMs) {
  DWORD value = timeoutMs == kNoTimeLimit ? 0 : (timeoutMs == 0 ? 1 : timeoutMs);
  return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// A watched send takes only what fits without blocking, and waits for room in slices when nothing
// fits, so that no send outlasts a slice.
int sendWatched(SOCKET sock, const char* bytes, int count, uint32_t timeoutMs, const WaitWatch* watch) {
  for (;;) {
    u_long nonBlocking = 1;
    if (ioctlsocket(sock, FIONBIO, &nonBlocking) != 0) return -1;
    const int n = send(sock, bytes, count, 0);
    const int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    nonBlocking = 0;
    if (ioctlsocket(sock, FIONBIO, &nonBlocking) != 0) return -1;
    if (n != SOCKET_ERROR) return n;
    if (error != WSAEWOULDBLOCK) {
      SetLastError(static_cast<DWORD>(error));
      return -1;
    }
    const WaitEnd end = socketReady(sock, true, timeoutMs, watch);
    if (end != WaitEnd::Ready) return waitFailure(end);
  }
}

// One transfer of at most `count` bytes: the count moved, 0 at the end (reads), -1 failed,
// kTimedOut, kGivenUp. `refused`, when given, is set for a pipe transfer that failed as it was
// asked for.
int transferWithin(int fd, transport::Transfer direction, void* buffer, int count, uint32_t timeoutMs,
                   const WaitWatch* watch, bool* refused = nullptr) {
  if (!transport::isOpenDescriptor(fd) || count < 0) return -1;
  transport::DescriptorEntry& entry = DescriptorTable[fd];
  const bool reading = direction == transport::Transfer::Read;
  if (transport::isSocketKind(entry.kind)) {
    SOCKET sock = static_cast<SOCKET>(entry.handle);
    if (reading) {
      // A socket's read is not issued before it is readable, so it always counts as waiting.
      if (!stillWantedBeforeWaiting(watch)) return kGivenUp;
      const WaitEnd end = socketReady(sock, false, timeoutMs, watch);
      if (end != WaitEnd::Ready) return waitFailure(end);
    }
    if (!reading && watch) return sendWatched(sock, static_cast<const char*>(buffer), count, timeoutMs, watch);
    if (!reading && !setSendTimeout(sock, timeoutMs)) return -1;
    char* bytes = static_cast<char*>(buffer);
    int n = reading ? recv(sock, bytes, count, 0) : send(sock, bytes, count, 0);
    if (n != SOCKET_ERROR) return n;
    const int error = WSAGetLastError();
    SetLastError(static_cast<DWORD>(error));
    return error == WSAETIMEDOUT ? kTimedOut : -1;
  }
  if (entry.kind != transport::KIND_PIPE_ASYNC) {
    if (reading && !stillWantedBeforeWaiting(watch)) return kGivenUp;
    return reading ? OS_Read(fd, static_cast<char*>(buffer), count) : OS_Write(fd, static_cast<char*>(buffer), count);
  }
  if (reading && timeoutMs == 0 && count > 0)
    return readWaitingPipeBytes(reinterpret_cast<HANDLE>(entry.handle), buffer, count);
  transport::HandleAccess access{reinterpret_cast<HANDLE>(entry.handle), true, 0};
  DWORD moved = 0;
  bool timedOut = false;
  bool givenUp = false;
  if (transport::TransferWithin(access, direction, buffer, static_cast<DWORD>(count), &moved, timeoutMs,
                                &timedOut, watch, &givenUp, refused))
    return static_cast<int>(moved);
  if (timedOut) return kTimedOut;
  if (givenUp) return kGivenUp;
  const DWORD error = GetLastError();
  // A pipe whose other end has closed or disconnected it has simply no more data.
  if (reading && (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)) return 0;
  return -1;
}

}  // namespace

int readWithin(int fd, void* buffer, int count, uint32_t timeoutMs, const WaitWatch* watch) {
  return transferWithin(fd, transport::Transfer::Read, buffer, count, timeoutMs, watch);
}

Sent writeAllWithin(int fd, const void* bytes, size_t count, uint32_t timeoutMs, const WaitWatch* watch) {
  const char* p = static_cast<const char*>(bytes);
  bool first = true;
  while (count > 0) {
    const int piece = count < static_cast<size_t>(INT_MAX) ? static_cast<int>(count) : INT_MAX;
    bool refused = false;
    int n = transferWithin(fd, transport::Transfer::Write, const_cast<char*>(p), piece, timeoutMs, watch, &refused);
    if (n == kTimedOut) return Sent::TimedOut;
    if (n == kGivenUp) return Sent::GivenUp;
    if (n <= 0) return first && refused ? Sent::Refused : Sent::Failed;
    p += n;
    count -= static_cast<size_t>(n);
    first = false;
  }
  return Sent::All;
}

IdleConnection probeIdleConnection(int fd) {
  if (!transport::isOpenDescriptor(fd)) return IdleConnection::Closed;
  const transport::DescriptorEntry& entry = DescriptorTable[fd];
  if (transport::isSocketKind(entry.kind)) {
    SOCKET sock = static_cast<SOCKET>(entry.handle);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    timeval now{0, 0};
    const int ready = select(0, &set, nullptr, nullptr, &now);
    if (ready == 0) return IdleConnection::Quiet;
    if (ready < 0) return IdleConnection::Closed;
    // Readable: bytes, or the peer's close (a receive of 0) or reset.
    char byte;
    const int n = recv(sock, &byte, 1, MSG_PEEK);
    return n > 0 ? IdleConnection::HasBytes : IdleConnection::Closed;
  }
  // A pipe: the bytes waiting in it, or the error of one whose other end has closed it.
  DWORD available = 0;
  if (!PeekNamedPipe(reinterpret_cast<HANDLE>(entry.handle), nullptr, 0, nullptr, &available, nullptr))
    return IdleConnection::Closed;
  return available > 0 ? IdleConnection::HasBytes : IdleConnection::Quiet;
}

bool isUnknownHostError(uint32_t error) { return error == WSAHOST_NOT_FOUND; }

bool isClosedConnectionError(uint32_t error) {
  switch (error) {
    case ERROR_NO_DATA:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
    case WSAENOTCONN:
      return true;
    default:
      return false;
  }
}

bool isMissingEndpointError(uint32_t error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == WSAECONNREFUSED;
}

bool waitForPipeEndpoint(const char* bindPath, uint32_t timeoutMs) {
  base::ByteBuffer name;
  if (!transport::BuildPipeName(bindPath, &name)) return false;
  // A wait of 0 would mean the pipe's own default time-out.
  return WaitNamedPipeA(name.chars(), timeoutMs == 0 ? 1 : timeoutMs) != 0;
}

uint32_t currentProcessId() { return GetCurrentProcessId(); }

}  // namespace os
