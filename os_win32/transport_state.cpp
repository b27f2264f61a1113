// The descriptor table and the layer's state, and the one place that takes and frees entries.
#include "os_win32/transport_state.h"

#include "base/memory.h"
#include "os_win32/descriptor_slots.h"

namespace transport {

DescriptorEntry DescriptorTable[kTableSize];
LayerState layer;

namespace {

struct TableLockScope {
  TableLockScope() { EnterCriticalSection(&layer.tableLock); }
  ~TableLockScope() { LeaveCriticalSection(&layer.tableLock); }
  TableLockScope(const TableLockScope&) = delete;
  TableLockScope& operator=(const TableLockScope&) = delete;
};

int ChooseSlotLocked(uint32_t handle, int requestedSlot) {
  int32_t kinds[kTableSize];
  for (int i = 0; i < kTableSize; ++i) kinds[i] = DescriptorTable[i].kind;
  return ChooseDescriptorSlot(kinds, kTableSize, static_cast<int32_t>(handle), requestedSlot);
}

}  // namespace

int AllocateDescriptor(int32_t kind, uint32_t handle, int requestedSlot) {
  TableLockScope lock;
  int slot = ChooseSlotLocked(handle, requestedSlot);
  if (slot < 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return -1;
  }
  DescriptorEntry& entry = DescriptorTable[slot];
  entry.handle = handle;
  entry.kind = kind;
  entry.filePath = nullptr;
  entry.lastError = 0;
  entry.entryStatus = 0;
  entry.fileOffset = -1;
  entry.sharedOffsetHigh = nullptr;
  entry.sharedOffsetLow = nullptr;
  entry.offsetMutex = nullptr;
  entry.requestList = nullptr;
  return slot;
}

void ReleaseDescriptor(int descriptor) {
  if (descriptor < 0 || descriptor >= kTableSize) return;
  TableLockScope lock;
  DescriptorEntry& entry = DescriptorTable[descriptor];
  if (entry.kind == KIND_FREE) return;
  if (entry.kind == KIND_FILE_SYNC || entry.kind == KIND_FILE_ASYNC) base::releaseAllocation(entry.filePath);
  entry.kind = KIND_FREE;
  entry.filePath = nullptr;
  entry.lastError = 0;
  entry.sharedOffsetHigh = nullptr;
  entry.sharedOffsetLow = nullptr;
  if (entry.offsetMutex) {
    CloseHandle(entry.offsetMutex);
    entry.offsetMutex = nullptr;
  }
}

bool TieToCompletionPort(HANDLE handle, int fd) {
  // A null port would make the system create a new one instead of failing.
  if (!layer.completionPort) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return CreateIoCompletionPort(handle, layer.completionPort.get(), static_cast<ULONG_PTR>(fd), 1) != nullptr;
}

}  // namespace transport
