// The transport layer's process-wide state, shared by its server half (descriptors,
// connections, listening endpoints, spawning) and its application half (accept, async I/O).
//
//   DescriptorTable[0..127]                 listenHandle / listenType   the most recent listening endpoint
//     [d] = { handle, kind, filePath, ... }  acceptLock                  mutex from _FCGI_MUTEX_
//     kind: 0 free, 1/2 file, 3/4 socket,   completionPort              async completions, pipes tied to it
//           5/6 pipe                        stdinCompletionPort         standard-input requests
//   DescriptorTable[128..]                  grown in parts of 128 once the first 128 are taken
//
// Only AllocateDescriptor and ReleaseDescriptor take tableLock (and only the first grows the table);
// readers index the table directly, since a descriptor belongs to the one thread that opened it and
// an entry never moves.
//
// The layer owns its ports, the accept mutex, the connect event and the standard-input thread
// (empty = null); OS_LibShutdown closes the ports and the mutex, the rest goes with the process.
// listenHandle and savedStdin only name handles that others own (a descriptor of the table, or
// the process's standard input), so they are plain values (empty = INVALID_HANDLE_VALUE).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "os_win32/descriptor_slots.h"
#include "os_win32/unique_handles.h"

namespace transport {

enum DescriptorKind : int32_t {
  KIND_FREE = 0,
  KIND_FILE_SYNC = 1,
  KIND_FILE_ASYNC = 2,
  KIND_SOCKET_SYNC = 3,
  KIND_SOCKET_ASYNC = 4,
  KIND_PIPE_SYNC = 5,
  KIND_PIPE_ASYNC = 6,
};

// The table's first part: descriptors 0..127, in one array that is there from the start.
constexpr int kTableSize = kFirstPartEntries;

struct DescriptorEntry {
  uint32_t handle;           // native HANDLE or SOCKET
  int32_t kind;
  char* filePath;            // owned for file kinds (base::tryAllocate or base::duplicateText)
  uint32_t lastError;
  uint32_t generation;
  uint32_t entryStatus;
  int32_t fileOffset;
  uint32_t* sharedOffsetHigh;
  uint32_t* sharedOffsetLow;
  HANDLE offsetMutex;
  void* requestList;
};
static_assert(sizeof(DescriptorEntry) == 11 * 4, "eleven 32-bit fields");

// The descriptor table: the first part in place, then parts of kGrownPartEntries entries added
// under tableLock as needed. Indexed like an array by any descriptor below capacity().
class DescriptorEntries {
 public:
  constexpr DescriptorEntries() noexcept = default;
  DescriptorEntries(const DescriptorEntries&) = delete;
  DescriptorEntries& operator=(const DescriptorEntries&) = delete;

  DescriptorEntry& operator[](int descriptor) noexcept {
    if (descriptor < kTableSize) return first_[descriptor];
    const GrownPlace place = grownPlaceOf(descriptor);
    return grown_[place.part].load(std::memory_order_acquire)[place.index];
  }
  // Descriptors 0 .. capacity() - 1 index an entry.
  int capacity() const noexcept { return capacity_.load(std::memory_order_acquire); }
  // Adds one part of free entries; false when memory ran out or the table is at its largest.
  // Under tableLock.
  bool grow() noexcept;

 private:
  DescriptorEntry first_[kTableSize] = {};
  std::atomic<DescriptorEntry*> grown_[kMostGrownParts] = {};
  std::atomic<int> capacity_{kTableSize};
};

extern DescriptorEntries DescriptorTable;

struct LayerState {
  CRITICAL_SECTION tableLock;
  win::UniqueHandle completionPort;
  win::UniqueHandle stdinCompletionPort;
  win::UniqueHandle acceptLock;
  HANDLE listenHandle = INVALID_HANDLE_VALUE;  // not owned
  int32_t listenType = 0;
  bool impersonationEnabled = false;
  bool layerInitialized = false;
  HANDLE savedStdin = INVALID_HANDLE_VALUE;  // not owned
  bool layerRunning = false;  // tableLock is initialised; OS_LibShutdown touches nothing otherwise
  // Application side.
  volatile LONG shutdownPending = 0;
  win::UniqueHandle connectEvent;
  win::UniqueHandle stdinThread;
  OVERLAPPED connectOverlapped{};
};

extern LayerState layer;

// Descriptor allocation under tableLock; -1 when no entry can be had.
int AllocateDescriptor(int32_t kind, uint32_t handle, int requestedSlot);
void ReleaseDescriptor(int descriptor);

// True for a descriptor number that indexes an entry of the table as it is now.
inline bool isDescriptorIndex(int fd) { return fd >= 0 && fd < DescriptorTable.capacity(); }
// True for a descriptor number that indexes the table and names an entry in use.
inline bool isOpenDescriptor(int fd) {
  return isDescriptorIndex(fd) && DescriptorTable[fd].kind >= KIND_FILE_SYNC &&
         DescriptorTable[fd].kind <= KIND_PIPE_ASYNC;
}
inline bool isSocketKind(int32_t kind) { return kind == KIND_SOCKET_SYNC || kind == KIND_SOCKET_ASYNC; }

// Ties a handle (or socket) to completionPort with the descriptor as the completion key; false,
// with the thread's last error set, when the layer has no port or the system refuses.
bool TieToCompletionPort(HANDLE handle, int fd);

// Builds the two-entry access list of listening pipes in acl; *size is the buffer's size on entry
// and the size the list needs on return. Non-zero on success.
int BuildNamedPipeAcl(void* acl, DWORD* size);

// The shutdown watcher (application side); started by OS_LibInit from _FCGI_SHUTDOWN_EVENT_.
DWORD WINAPI ShutdownWatcher(LPVOID event);

// The rest of OS_LibInit when it is given an array of standard descriptors (application side).
int initStandardDescriptors(int stdioFds[3]);

// Writes "%s: %s\n" with the text and the system's message for the thread's last error, as one
// diagnostic line.
void PrintLastError(const char* text);

}  // namespace transport
