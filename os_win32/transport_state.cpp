// The descriptor table and the layer's state, and the one place that takes and frees entries.
#include "os_win32/transport_state.h"

#include "base/memory.h"
#include "os_win32/descriptor_slots.h"

namespace transport {

DescriptorEntries DescriptorTable;
LayerState layer;

namespace {
// One grown part of the table, zero-filled (every entry free) when made.
struct GrownPart {
  DescriptorEntry entries[kGrownPartEntries];
};
}  // namespace

bool DescriptorEntries::grow() noexcept {
  const int capacity = capacity_.load(std::memory_order_relaxed);
  if (capacity >= kMostDescriptors) return false;
  // Never freed: a descriptor's entry must stay valid for every thread that may still read it.
  GrownPart* part = base::tryMake<GrownPart>().release();
  if (!part) return false;
  grown_[grownPlaceOf(capacity).part].store(part->entries, std::memory_order_release);
  capacity_.store(capacity + kGrownPartEntries, std::memory_order_release);
  return true;
}

namespace {

struct TableLockScope {
  TableLockScope() { EnterCriticalSection(&layer.tableLock); }
  ~TableLockScope() { LeaveCriticalSection(&layer.tableLock); }
  TableLockScope(const TableLockScope&) = delete;
  TableLockScope& operator=(const TableLockScope&) = delete;
};

// A search that finds every entry taken adds a part and takes its first entry.
int ChooseSlotLocked(uint32_t handle, int requestedSlot) {
  const int capacity = DescriptorTable.capacity();
  auto kindAt = [](int slot) { return DescriptorTable[slot].kind; };
  int slot = chooseDescriptorSlotIn(kindAt, capacity, static_cast<int32_t>(handle), requestedSlot);
  if (slot < 0 && MayGrowForChoice(static_cast<int32_t>(handle), requestedSlot) && DescriptorTable.grow())
    slot = capacity;
  return slot;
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
  if (!isDescriptorIndex(descriptor)) return;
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
