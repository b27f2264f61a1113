// Connections to application endpoints, and reads, writes and closes through descriptors.
#include <cstring>

#include "base/log.h"
#include "base/memory.h"
#include "os_win32/bind_path.h"
#include "os_win32/handle_io.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/sync.h"
#include "os_win32/timed_io.h"
#include "os_win32/transport_state.h"
#include "os_win32/unique_handles.h"

namespace transport {
namespace {

// The socket close drains what the peer still sends, within these bounds, so that a peer that
// neither sends nor closes cannot hold the closing thread.
constexpr int kDrainByteLimit = 64 * 1024;
constexpr DWORD kDrainTimeLimitMs = 2000;
constexpr int kDrainChunk = 16;

// The rights a connection to an application's pipe needs: read, write data, its attributes, and
// waiting on it. GENERIC_WRITE would ask for FILE_APPEND_DATA too, which on a pipe is the right to
// create instances: the listening pipe's access list grants that to no other identity, so a
// request thread that impersonates a client would be refused.
constexpr DWORD kPipeConnectionAccess = FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
static_assert((kPipeConnectionAccess & FILE_CREATE_PIPE_INSTANCE) == 0, "no instance creation");

int ConnectPipe(const char* bindPath) {
  base::ByteBuffer name;
  if (!BuildPipeName(bindPath, &name)) return -1;
  DWORD flags = FILE_FLAG_OVERLAPPED;
  if (layer.impersonationEnabled) flags |= SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION;
  win::UniqueFile pipe(CreateFileA(name.chars(), kPipeConnectionAccess,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                                   nullptr));
  if (!pipe) return -1;
  HANDLE handle = pipe.get();
  int fd = AllocateDescriptor(KIND_PIPE_ASYNC, reinterpret_cast<uint32_t>(handle), -1);
  if (fd < 0) {
    pipe.reset();
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return -1;
  }
  if (!TieToCompletionPort(handle, fd)) {
    DWORD error = GetLastError();
    ReleaseDescriptor(fd);
    pipe.reset();
    SetLastError(error);
    return -1;
  }
  (void)pipe.release();
  return fd;
}

// Whether a failed connect writes its own line: the exported OS_FcgiConnect does, for callers
// with no report of their own; the module's connects leave it to the request's one failure line,
// which words the system's error.
enum class ConnectLines { Written, LeftToTheCaller };

bool ResolveHost(const char* bindPath, in_addr* address, ConnectLines lines) {
  base::ByteBuffer host;
  if (!ConnectHostOf(bindPath, &host)) {
    if (lines == ConnectLines::Written) base::logLine(base::LogLevel::Error, "Unable to allocate memory\n");
    WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
    return false;
  }
  const hostent* entry = gethostbyname(host.chars());
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
    if (lines == ConnectLines::Written) base::logLine(base::LogLevel::Error, "Unknown host: %s\n", bindPath);
    WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
  }
  std::memcpy(address, entry->h_addr_list[0], sizeof *address);
  return true;
}

// A connection belongs to the request that made it: a child that another thread starts meanwhile
// must not hold it open by inheritance. Systems without the flag get the socket made
// uninheritable right after its creation.
win::UniqueSocket CreateUninheritableSocket() {
  win::UniqueSocket sock(WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (sock || WSAGetLastError() != WSAEINVAL) return sock;
  sock.reset(socket(AF_INET, SOCK_STREAM, 0));
  if (sock) SetHandleInformation(reinterpret_cast<HANDLE>(sock.get()), HANDLE_FLAG_INHERIT, 0);
  return sock;
}

// Sets the socket's blocking mode; false when the system refused.
bool SetNonBlocking(SOCKET sock, bool nonBlocking) {
  u_long mode = nonBlocking ? 1 : 0;
  return ioctlsocket(sock, FIONBIO, &mode) == 0;
}

// A connect that waits at most `timeoutMs` (os::kNoTimeLimit: as long as the system does): started
// without blocking, then waited for until the socket is writable (connected) or in error. A peer
// that never answers (its packets dropped, its backlog full) fails with WSAETIMEDOUT at the limit.
bool ConnectWithin(SOCKET sock, const sockaddr_in& address, uint32_t timeoutMs) {
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&address);
  if (timeoutMs == os::kNoTimeLimit) return connect(sock, to, sizeof address) != SOCKET_ERROR;
  if (!SetNonBlocking(sock, true)) return false;
  if (connect(sock, to, sizeof address) == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock, &writable);
    FD_SET(sock, &failed);
    timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
    const int ready = select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR) return false;
    if (ready == 0) {
      WSASetLastError(WSAETIMEDOUT);
      return false;
    }
    int error = 0;
    int length = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return false;
    if (error != 0 || FD_ISSET(sock, &failed)) {
      WSASetLastError(error != 0 ? error : WSAECONNREFUSED);
      return false;
    }
  }
  return SetNonBlocking(sock, false);
}

int ConnectSocket(const char* bindPath, uint16_t port, uint32_t timeoutMs, ConnectLines lines) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (!ResolveHost(bindPath, &address.sin_addr, lines)) return -1;
  win::UniqueSocket sock = CreateUninheritableSocket();
  if (!sock) return -1;
  if (!ConnectWithin(sock.get(), address, timeoutMs)) {
    int error = WSAGetLastError();
    sock.reset();
    WSASetLastError(error);
    return -1;
  }
  int fd = AllocateDescriptor(KIND_SOCKET_SYNC, static_cast<uint32_t>(sock.get()), -1);
  if (fd < 0) {
    sock.reset();
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return -1;
  }
  (void)sock.release();
  return fd;
}

bool IsListeningPipe(HANDLE handle) {
  return layer.listenType == KIND_PIPE_SYNC && handle == layer.listenHandle && handle != INVALID_HANDLE_VALUE;
}

// Handle kinds 2 and 6 were opened for overlapped I/O; a kind 5 pipe may be an inherited
// listening instance, which was too, and the overlapped form works on any pipe.
HandleAccess AccessOf(const DescriptorEntry& entry) {
  HANDLE handle = reinterpret_cast<HANDLE>(entry.handle);
  switch (entry.kind) {
    case KIND_FILE_ASYNC:
      return {handle, true, entry.fileOffset >= 0 ? static_cast<uint32_t>(entry.fileOffset) : 0u};
    case KIND_PIPE_ASYNC:
      return {handle, true, 0};
    case KIND_PIPE_SYNC:
      // The accepted connection is the listening pipe itself; only other handles are asked.
      return {handle, IsListeningPipe(handle) || GetFileType(handle) == FILE_TYPE_PIPE, 0};
    default:
      return {handle, false, 0};
  }
}

bool IsUsableTransfer(int fd, int len) { return isOpenDescriptor(fd) && len >= 0; }

int FailTransfer(DescriptorEntry& entry, DWORD error) {
  entry.lastError = error;
  SetLastError(error);
  return -1;
}

int SocketTransfer(DescriptorEntry& entry, Transfer direction, char* buf, int len) {
  SOCKET sock = static_cast<SOCKET>(entry.handle);
  int n = direction == Transfer::Read ? recv(sock, buf, len, 0) : send(sock, buf, len, 0);
  if (n == SOCKET_ERROR) return FailTransfer(entry, static_cast<DWORD>(WSAGetLastError()));
  return n;
}

int HandleTransfer(DescriptorEntry& entry, Transfer direction, char* buf, int len) {
  DWORD moved = 0;
  if (TransferBlocking(AccessOf(entry), direction, buf, static_cast<DWORD>(len), &moved)) {
    return static_cast<int>(moved);
  }
  DWORD error = GetLastError();
  // A pipe whose other end has closed or disconnected it has simply no more data.
  if (direction == Transfer::Read && (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)) return 0;
  return FailTransfer(entry, error);
}

int TransferThrough(int fd, Transfer direction, char* buf, int len) {
  if (!IsUsableTransfer(fd, len)) return -1;
  DescriptorEntry& entry = DescriptorTable[fd];
  return isSocketKind(entry.kind) ? SocketTransfer(entry, direction, buf, len)
                                  : HandleTransfer(entry, direction, buf, len);
}

bool IsListeningSocket(SOCKET sock) {
  BOOL listening = FALSE;
  int size = sizeof listening;
  return getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &size) == 0 &&
         listening;
}

// Reads and discards what the peer still sends until it closes, within the drain's bounds.
void DrainSocket(SOCKET sock) {
  if (IsListeningSocket(sock)) return;
  char scratch[kDrainChunk];
  DWORD start = GetTickCount();
  for (int drained = 0; drained < kDrainByteLimit;) {
    DWORD elapsed = GetTickCount() - start;
    if (elapsed >= kDrainTimeLimitMs) return;
    DWORD remaining = kDrainTimeLimitMs - elapsed;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    timeval wait{static_cast<long>(remaining / 1000), static_cast<long>(remaining % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return;
    int n = recv(sock, scratch, sizeof scratch, 0);
    if (n <= 0) return;
    drained += n;
  }
}

int CloseSocketDescriptor(int fd) {
  SOCKET sock = static_cast<SOCKET>(DescriptorTable[fd].handle);
  shutdown(sock, SD_SEND);
  DrainSocket(sock);
  int closed = closesocket(sock);
  ReleaseDescriptor(fd);
  return closed == SOCKET_ERROR ? -1 : 0;
}

int CloseHandleDescriptor(int fd) {
  BOOL closed = CloseHandle(reinterpret_cast<HANDLE>(DescriptorTable[fd].handle));
  ReleaseDescriptor(fd);
  return closed ? 0 : -1;
}

}  // namespace
}  // namespace transport

using namespace transport;

namespace {

int ConnectTo(const char* bindPath, uint32_t timeoutMs, ConnectLines lines) {
  uint16_t port = ParseBindPort(bindPath);
  return port == 0 ? ConnectPipe(bindPath) : ConnectSocket(bindPath, port, timeoutMs, lines);
}

}  // namespace

int OS_FcgiConnect(char* bindPath) { return ConnectTo(bindPath, os::kNoTimeLimit, ConnectLines::Written); }

int os::connectWithin(const char* bindPath, uint32_t timeoutMs) {
  return ConnectTo(bindPath, timeoutMs, ConnectLines::LeftToTheCaller);
}

int OS_Read(int fd, char* buf, int len) { return TransferThrough(fd, Transfer::Read, buf, len); }

int OS_Write(int fd, char* buf, int len) { return TransferThrough(fd, Transfer::Write, buf, len); }

int os::closeAbortively(int fd) {
  if (!isOpenDescriptor(fd)) return -1;
  if (!isSocketKind(DescriptorTable[fd].kind)) return OS_Close(fd);
  SOCKET sock = static_cast<SOCKET>(DescriptorTable[fd].handle);
  linger reset{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  int closed = closesocket(sock);
  ReleaseDescriptor(fd);
  return closed == SOCKET_ERROR ? -1 : 0;
}

int OS_Close(int fd) {
  if (!isOpenDescriptor(fd)) return -1;
  return isSocketKind(DescriptorTable[fd].kind) ? CloseSocketDescriptor(fd) : CloseHandleDescriptor(fd);
}
