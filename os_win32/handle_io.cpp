#include "os_win32/handle_io.h"

#include <mutex>
#include <vector>

#include "os_win32/unique_handles.h"

namespace transport {

namespace {

// The events of finished transfers, kept for the next ones: making and closing an event for
// every read and write doubled the system calls of a small request. The pool holds at most as
// many events as transfers ever ran at once; each is non-signalled again once a transfer starts
// on it (ReadFile and WriteFile reset it), so a used event needs no reset.
class TransferEvents {
 public:
  HANDLE take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        HANDLE event = idle_.back().release();
        idle_.pop_back();
        return event;
      }
    }
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  void give(HANDLE event) {
    win::UniqueHandle owned(event);
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      idle_.push_back(std::move(owned));
    } catch (...) {
      // No room to keep it: the owner closes it.
    }
  }

 private:
  std::mutex mutex_;
  std::vector<win::UniqueHandle> idle_;
};

TransferEvents& transferEvents() {
  static TransferEvents* events = new TransferEvents;  // outlives every thread's last transfer
  return *events;
}

// Lends a pooled event for the duration of one transfer.
class LentEvent {
 public:
  LentEvent() : event_(transferEvents().take()) {}
  ~LentEvent() {
    if (event_) transferEvents().give(event_);
  }
  LentEvent(const LentEvent&) = delete;
  LentEvent& operator=(const LentEvent&) = delete;
  HANDLE get() const { return event_; }

 private:
  HANDLE event_;
};

BOOL issue(const HandleAccess& access, Transfer direction, void* buffer, DWORD count, DWORD* moved,
           OVERLAPPED* overlapped) {
  return direction == Transfer::Read ? ReadFile(access.handle, buffer, count, moved, overlapped)
                                     : WriteFile(access.handle, buffer, count, moved, overlapped);
}

bool transferPlain(const HandleAccess& access, Transfer direction, void* buffer, DWORD count,
                   DWORD* moved) {
  *moved = 0;
  if (issue(access, direction, buffer, count, moved, nullptr)) return true;
  return GetLastError() == ERROR_MORE_DATA;
}

bool transferOverlapped(const HandleAccess& access, Transfer direction, void* buffer, DWORD count,
                        DWORD* moved) {
  *moved = 0;
  LentEvent done;
  if (!done.get()) return false;
  OVERLAPPED overlapped{};
  overlapped.Offset = access.offset;
  // The low-order bit keeps the completion off the handle's completion port.
  overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(done.get()) | 1);
  if (!issue(access, direction, buffer, count, nullptr, &overlapped)) {
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      WaitForSingleObject(done.get(), INFINITE);
    } else if (error != ERROR_MORE_DATA) {
      return false;
    }
  }
  if (GetOverlappedResult(access.handle, &overlapped, moved, TRUE)) return true;
  return GetLastError() == ERROR_MORE_DATA;
}

}  // namespace

bool TransferBlocking(const HandleAccess& access, Transfer direction, void* buffer, DWORD count,
                      DWORD* moved) {
  return access.overlapped ? transferOverlapped(access, direction, buffer, count, moved)
                           : transferPlain(access, direction, buffer, count, moved);
}

}  // namespace transport
