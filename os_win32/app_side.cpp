// The application side of the transport: what a FastCGI application process that links against
// fastcgi.dll does with the endpoint it inherited.
//
//   OS_Accept ── gate ── acceptLock ──> AcceptPipe   (listenType 5: ConnectNamedPipe on listenHandle)
//                                       AcceptSocket (listenType 3: select + WSAAccept/CheckPeerAddress)
//     both look at shutdownPending about once a second, set by ShutdownWatcher or OS_ShutdownPending
//
//   the gate lets one thread of the process accept at a time; on a pipe it stays closed until the
//   connection is closed, since the connection is the one listening instance itself
//
//   users: threads inside OS_Accept and accepted connections not yet closed. Once a shutdown is
//   pending, accepts return -1, and the last user to leave shuts the layer down: a request that
//   another thread is still answering keeps sockets and the table's lock alive until it is done.
//
//   OS_AsyncRead/OS_AsyncWrite ──> completionPort ──OS_DoIo──> callback(data, bytes)
//   OS_AsyncReadStdin ──> stdinCompletionPort ──StdinThread reads──> completionPort
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/memory.h"
#include "os_win32/address_list.h"
#include "os_win32/app_side.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/system_error.h"
#include "os_win32/transport_state.h"

namespace transport {
namespace {

// One asynchronous read or write; the overlapped record comes first so that the completion
// port's overlapped pointer is the request itself.
struct AsyncRequest {
  OVERLAPPED overlapped;
  uint32_t generation;
  OS_AsyncProc callback;
  void* callbackData;
  void* buffer;
};

// Zero-filled; OS_DoIo deletes it once its completion has been taken off the port.
AsyncRequest* newAsyncRequest(int fd, OS_AsyncProc callback, void* data) {
  AsyncRequest* request = base::tryMake<AsyncRequest>().release();
  if (!request) return nullptr;
  request->generation = DescriptorTable[fd].generation;
  request->callback = callback;
  request->callbackData = data;
  return request;
}

bool shutdownRequested() { return InterlockedCompareExchange(&layer.shutdownPending, 0, 0) != 0; }

volatile LONG layerUsers = 0;
volatile LONG layerTornDown = 0;

void enterLayer() { InterlockedIncrement(&layerUsers); }

// A user leaves; the last one out after a shutdown request shuts the layer down, once. A thread
// that enters later finds the shutdown pending before it touches anything of the layer.
void leaveLayer() {
  if (InterlockedDecrement(&layerUsers) != 0 || !shutdownRequested()) return;
  if (InterlockedExchange(&layerTornDown, 1) == 0) OS_LibShutdown();
}

// One thread of the process in the accept at a time, and on a pipe one connection at a time.
// Taken without a system call when it is free; a waiter looks at the shutdown about once a
// second. Its holder may let it go from another thread (a detached request's connection closes
// where it was answered), which a mutex or a critical section would not allow.
class AcceptGate {
 public:
  bool enter() {
    if (InterlockedCompareExchange(&busy_, 1, 0) == 0) return true;
    InterlockedIncrement(&waiters_);
    bool entered = false;
    while (!(entered = InterlockedCompareExchange(&busy_, 1, 0) == 0) && !shutdownRequested()) {
      HANDLE wake = wakeEvent();
      if (!wake || WaitForSingleObject(wake, 1000) == WAIT_FAILED) Sleep(10);
    }
    InterlockedDecrement(&waiters_);
    return entered;
  }
  void leave() {
    InterlockedExchange(&busy_, 0);
    if (InterlockedCompareExchange(&waiters_, 0, 0) > 0 && wakeEvent()) SetEvent(wakeEvent());
  }

 private:
  // Made by the first thread that has to wait; lives as long as the process.
  HANDLE wakeEvent() {
    if (HANDLE wake = static_cast<HANDLE>(InterlockedCompareExchangePointer(&wake_, nullptr, nullptr))) return wake;
    HANDLE made = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!made) return nullptr;
    if (InterlockedCompareExchangePointer(&wake_, made, nullptr) != nullptr) CloseHandle(made);
    return static_cast<HANDLE>(wake_);
  }

  volatile LONG busy_ = 0;
  volatile LONG waiters_ = 0;
  void* volatile wake_ = nullptr;
};

AcceptGate acceptGate;

// Descriptors that OS_Accept handed out and OS_IpcClose has not closed yet: one flag for every
// descriptor the table can ever hold, since it grows past its first part.
volatile LONG acceptedConnection[kMostDescriptors];

DWORD WINAPI StdinThread(LPVOID) {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    BOOL ok = GetQueuedCompletionStatus(layer.stdinCompletionPort.get(), &bytes, &key, &overlapped, INFINITE);
    if ((!ok && overlapped == nullptr) || key == static_cast<ULONG_PTR>(-1)) return 0;
    auto* request = reinterpret_cast<AsyncRequest*>(overlapped);
    DWORD got = 0;
    if (!ReadFile(layer.savedStdin, request->buffer, bytes, &got, nullptr)) return 0;
    PostQueuedCompletionStatus(layer.completionPort.get(), got, 0, overlapped);
  }
}

// Makes one standard handle a slot of the table, not inherited by children.
int takeStandardHandle(DWORD which, int slot) {
  HANDLE handle = GetStdHandle(which);
  if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) return -1;
  return AllocateDescriptor(KIND_PIPE_SYNC, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)), slot);
}

int AcceptPipe() {
  OVERLAPPED& overlapped = layer.connectOverlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  // The connect call itself resets the event before it starts.
  overlapped.hEvent = layer.connectEvent.get();
  if (!ConnectNamedPipe(layer.listenHandle, &overlapped)) {
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      while (WaitForSingleObject(layer.connectEvent.get(), 1000) == WAIT_TIMEOUT) {
        if (!shutdownRequested()) continue;
        // The connect is given up, so that no client is let in that nobody would answer.
        CancelIo(layer.listenHandle);
        WaitForSingleObject(layer.connectEvent.get(), 1000);
        return -1;
      }
    } else if (error != ERROR_PIPE_CONNECTED) {
      PrintLastError("unexpected ConnectNamedPipe() error");
    }
  }
  if (layer.impersonationEnabled && !ImpersonateNamedPipeClient(layer.listenHandle)) {
    DisconnectNamedPipe(layer.listenHandle);
    return -1;
  }
  int fd = AllocateDescriptor(KIND_PIPE_SYNC, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(layer.listenHandle)), -1);
  if (fd < 0) {
    DisconnectNamedPipe(layer.listenHandle);
    if (layer.impersonationEnabled) RevertToSelf();
    return -1;
  }
  return fd;
}

int CALLBACK CheckPeerAddress(LPWSABUF callerId, LPWSABUF, LPQOS, LPQOS, LPWSABUF, LPWSABUF, GROUP*,
                              DWORD_PTR callbackData) {
  const char* list = reinterpret_cast<const char*>(callbackData);
  if (list == nullptr || callerId == nullptr || callerId->len < sizeof(sockaddr)) return CF_ACCEPT;
  const auto* peer = reinterpret_cast<const sockaddr*>(callerId->buf);
  if (peer->sa_family != AF_INET || callerId->len < sizeof(sockaddr_in)) return CF_ACCEPT;
  uint8_t address[4];
  std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, sizeof address);
  return AddressInList(address, list) ? CF_ACCEPT : CF_REJECT;
}

int AcceptSocket(const char* addressList) {
  SOCKET listener = reinterpret_cast<SOCKET>(layer.listenHandle);
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval oneSecond{1, 0};
    if (select(0, &readable, nullptr, nullptr, &oneSecond) == 0) {
      if (shutdownRequested()) return -1;
      continue;
    }
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    SOCKET accepted = WSAAccept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, CheckPeerAddress,
                                reinterpret_cast<DWORD_PTR>(addressList));
    if (accepted == INVALID_SOCKET) {
      int error = WSAGetLastError();
      if (error == WSAECONNREFUSED) continue;  // a peer that CheckPeerAddress refused
      base::logLine(base::LogLevel::Error, "accept()/WSAAccept() failed: %d", error);
      return -1;
    }
    int fd = AllocateDescriptor(KIND_SOCKET_SYNC, static_cast<uint32_t>(accepted), -1);
    if (fd < 0) closesocket(accepted);
    return fd;
  }
}

// The clock of OS_DoIo: milliseconds in 32 bits that may wrap; only differences are used.
DWORD clockMs() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<DWORD>(ticks / 10000);
}

bool postZeroByteCompletion(int fd, AsyncRequest* request) {
  return PostQueuedCompletionStatus(layer.completionPort.get(), 0, static_cast<ULONG_PTR>(fd), &request->overlapped) != 0;
}

// The accept itself, under the gate and the accept mutex; -1 once a shutdown is pending.
int acceptListening(const char* webServerAddrs) {
  if (shutdownRequested()) return -1;
  if (layer.listenType == KIND_PIPE_SYNC) return AcceptPipe();
  if (layer.listenType == KIND_SOCKET_SYNC) return AcceptSocket(webServerAddrs);
  base::logLine(base::LogLevel::Error, "unknown listenType (%d)\n", static_cast<int>(layer.listenType));
  return -1;
}

// One accept under the accept mutex, when the layer has one; a failed wait for it is reported.
int acceptUnderLocks(const char* webServerAddrs) {
  HANDLE acceptLock = layer.acceptLock.get();
  if (!acceptLock) return acceptListening(webServerAddrs);
  win::MutexGuard held(acceptLock);
  if (!held.held()) {
    PrintLastError("WaitForSingleObject() failed");
    return -1;
  }
  return acceptListening(webServerAddrs);
}

// A pipe connection keeps the gate until it is closed; a socket connection is a socket of its own.
int acceptWhileRunning(const char* webServerAddrs) {
  if (shutdownRequested()) return -1;
  if (!acceptGate.enter()) return -1;
  int fd = acceptUnderLocks(webServerAddrs);
  if (fd < 0 || layer.listenType != KIND_PIPE_SYNC) acceptGate.leave();
  return fd;
}

int closeConnection(int ipcFd) {
  if (layer.listenType == KIND_SOCKET_SYNC) {
    OS_Close(ipcFd);
    return 0;
  }
  if (layer.listenType != KIND_PIPE_SYNC) return -1;
  HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(DescriptorTable[ipcFd].handle));
  // The connection ends here whatever the flush says: a client that has gone away makes the
  // flush fail, and a pipe left connected would make every later accept fail.
  bool flushed = FlushFileBuffers(pipe) != 0;
  bool disconnected = DisconnectNamedPipe(pipe) != 0;
  ReleaseDescriptor(ipcFd);
  if (layer.impersonationEnabled) RevertToSelf();
  return flushed && disconnected ? 0 : -1;
}

}  // namespace

DWORD WINAPI ShutdownWatcher(LPVOID event) {
  if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_FAILED) return 1;
  InterlockedExchange(&layer.shutdownPending, 1);
  return 0;
}

int initStandardDescriptors(int stdioFds[3]) {
  layer.savedStdin = GetStdHandle(STD_INPUT_HANDLE);
  int in = takeStandardHandle(STD_INPUT_HANDLE, 0);
  if (in < 0) return -1;
  stdioFds[0] = in;
  if (!layer.stdinCompletionPort) {
    layer.stdinCompletionPort.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!layer.stdinCompletionPort) {
      base::logLine(base::LogLevel::Error,
                    "OS_LibInit: the standard input's completion port could not be made (error %lu)",
                    static_cast<unsigned long>(GetLastError()));
      return -1;
    }
  }
  const char* contentLength = std::getenv("CONTENT_LENGTH");
  if (contentLength != nullptr && std::atoi(contentLength) > 0) {
    // The thread runs for the life of the process.
    layer.stdinThread.reset(CreateThread(nullptr, 8192, StdinThread, nullptr, 0, nullptr));
    if (!layer.stdinThread) {
      base::logLine(base::LogLevel::Error,
                    "OS_LibInit: the standard input's reader thread could not be started (error %lu)",
                    static_cast<unsigned long>(GetLastError()));
      return -1;
    }
  }
  int out = takeStandardHandle(STD_OUTPUT_HANDLE, 1);
  if (out < 0) return -1;
  stdioFds[1] = out;
  int err = takeStandardHandle(STD_ERROR_HANDLE, 2);
  if (err < 0) return -1;
  stdioFds[2] = err;
  return 0;
}

void PrintLastError(const char* text) {
  char message[1024];
  (void)os::systemMessageText(GetLastError(), message, sizeof message);
  base::logLine(base::LogLevel::Error, "%s: %s\n", text, message);
}

}  // namespace transport

using namespace transport;

extern "C" {

int OS_Accept(int listenSock, int failOnIntr, const char* webServerAddrs) {
  enterLayer();
  int fd = acceptWhileRunning(webServerAddrs);
  if (fd < 0) {
    leaveLayer();
    return -1;
  }
  InterlockedExchange(&acceptedConnection[fd], 1);  // the user leaves at its close
  return fd;
}

int OS_IpcClose(int ipcFd) {
  if (ipcFd == -1) return 0;
  if (!isOpenDescriptor(ipcFd)) return -1;
  const bool accepted = InterlockedExchange(&acceptedConnection[ipcFd], 0) != 0;
  int result = closeConnection(ipcFd);
  if (accepted) {
    if (layer.listenType == KIND_PIPE_SYNC) acceptGate.leave();
    leaveLayer();
  }
  return result;
}

int OS_IsFcgi(int sock) { return layer.listenType != 0 ? 1 : 0; }

void OS_ShutdownPending(void) { InterlockedExchange(&layer.shutdownPending, 1); }

int OS_AsyncReadStdin(void* buf, int len, OS_AsyncProc procPtr, void* clientData) {
  AsyncRequest* request = newAsyncRequest(0, procPtr, clientData);
  if (!request) return -1;
  request->buffer = buf;
  PostQueuedCompletionStatus(layer.stdinCompletionPort.get(), static_cast<DWORD>(len), 0, &request->overlapped);
  return 0;
}

int OS_AsyncRead(int fd, int offset, void* buf, int len, OS_AsyncProc procPtr, void* clientData) {
  if (!isOpenDescriptor(fd)) return -1;
  DescriptorEntry& entry = DescriptorTable[fd];
  AsyncRequest* request = newAsyncRequest(fd, procPtr, clientData);
  if (!request) return -1;
  if (entry.kind == KIND_FILE_ASYNC) {
    request->overlapped.Offset = static_cast<DWORD>(entry.fileOffset >= 0 ? entry.fileOffset : offset);
  }
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(entry.handle));
  if (ReadFile(handle, buf, static_cast<DWORD>(len), nullptr, &request->overlapped)) return 0;
  DWORD error = GetLastError();
  entry.lastError = error;
  if (error == ERROR_IO_PENDING) {
    entry.lastError = 0;
    return 0;
  }
  postZeroByteCompletion(fd, request);
  return (error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED) ? 0 : -1;
}

int OS_AsyncWrite(int fd, int offset, void* buf, int len, OS_AsyncProc procPtr, void* clientData) {
  if (!isOpenDescriptor(fd)) return -1;
  DescriptorEntry& entry = DescriptorTable[fd];
  AsyncRequest* request = newAsyncRequest(fd, procPtr, clientData);
  if (!request) return -1;
  if (entry.kind == KIND_FILE_ASYNC) {
    if (entry.fileOffset >= 0 && entry.offsetMutex != nullptr) {
      win::MutexGuard offsetHeld(entry.offsetMutex);
      request->overlapped.OffsetHigh = *entry.sharedOffsetHigh;
      request->overlapped.Offset = *entry.sharedOffsetLow;
      *entry.sharedOffsetLow += static_cast<uint32_t>(len);
    } else if (entry.fileOffset >= 0) {
      request->overlapped.Offset = static_cast<DWORD>(entry.fileOffset);
    } else {
      request->overlapped.Offset = static_cast<DWORD>(offset);
    }
  }
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(entry.handle));
  if (!WriteFile(handle, buf, static_cast<DWORD>(len), nullptr, &request->overlapped)) {
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      entry.lastError = error;
      postZeroByteCompletion(fd, request);
      return -1;
    }
    entry.lastError = 0;
  }
  if (entry.fileOffset >= 0) entry.fileOffset += len;
  return 0;
}

int OS_DoIo(OS_Timeout* tmo) {
  long timeoutMs = 0;
  long budget = 1000;
  if (tmo) {
    timeoutMs = tmo->tv_sec * 1000 + tmo->tv_usec / 1000;
    budget = timeoutMs / 2;
  }
  DWORD before = clockMs();
  if (budget < 0) return 0;
  for (;;) {
    if (tmo) budget = timeoutMs < 100 ? timeoutMs : 100;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    BOOL ok = GetQueuedCompletionStatus(layer.completionPort.get(), &bytes, &key, &overlapped, static_cast<DWORD>(budget));
    if (!ok && overlapped == nullptr) return 0;
    auto* request = reinterpret_cast<AsyncRequest*>(overlapped);
    if (key < static_cast<ULONG_PTR>(DescriptorTable.capacity()) &&
        request->generation == DescriptorTable[static_cast<int>(key)].generation &&
        request->callback) {
      request->callback(request->callbackData, static_cast<int>(bytes));
    }
    delete request;
    DWORD now = clockMs();
    budget -= static_cast<long>(now - before);
    before = now;
    if (budget < 0) return 0;
  }
}

void OS_SetFlags(int fd, int flags) {
  if (!isOpenDescriptor(fd) || DescriptorTable[fd].kind != KIND_SOCKET_SYNC || flags != 4) return;
  SOCKET socket = static_cast<SOCKET>(DescriptorTable[fd].handle);
  u_long nonBlocking = 1;
  if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
    SetLastError(static_cast<DWORD>(WSAGetLastError()));
    return;
  }
  if (!TieToCompletionPort(reinterpret_cast<HANDLE>(socket), fd)) return;
  DescriptorTable[fd].kind = KIND_SOCKET_ASYNC;
}

int OS_CloseRead(int fd) {
  if (!isOpenDescriptor(fd)) return -1;
  return shutdown(static_cast<SOCKET>(DescriptorTable[fd].handle), SD_RECEIVE) == SOCKET_ERROR ? -1 : 0;
}

}  // extern "C"

bool os::applicationShutdownPending() { return transport::shutdownRequested(); }
