#include "os_win32/handle_io.h"

#include <atomic>

#include "os_win32/transport_state.h"
#include "os_win32/unique_handles.h"
#include "os_win32/watched_wait.h"

namespace transport {

namespace {

// The events of finished transfers, kept for the next ones: making and closing an event for
// every read and write doubled the system calls of a small request. Transfers block and each
// goes through a descriptor of its own thread, so no more run at once than the table has
// entries; room for as many idle events as its first 128 entries keeps every one up to that, and
// an event given back beyond it is closed. Each is non-signalled again once a transfer starts on
// it (ReadFile and WriteFile reset it), so a used event needs no reset. The slots are taken and filled by atomic exchange, so the
// pool needs neither a lock nor a start; it is never destroyed, so it outlives every thread's
// last transfer.
class TransferEvents {
 public:
  constexpr TransferEvents() = default;

  HANDLE take() {
    for (std::atomic<HANDLE>& slot : idle_) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (HANDLE event = slot.exchange(nullptr, std::memory_order_acquire)) return event;
    }
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  void give(HANDLE event) {
    win::UniqueHandle owned(event);
    for (std::atomic<HANDLE>& slot : idle_) {
      HANDLE empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, owned.get(), std::memory_order_release)) {
        (void)owned.release();
        return;
      }
    }
  }

 private:
  std::atomic<HANDLE> idle_[kTableSize] = {};
};

TransferEvents transferEvents;

// Lends a pooled event for the duration of one transfer.
class LentEvent {
 public:
  LentEvent() : event_(transferEvents.take()) {}
  ~LentEvent() {
    if (event_) transferEvents.give(event_);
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
                        DWORD* moved, DWORD timeoutMs, bool* timedOut, const os::WaitWatch* watch, bool* givenUp,
                        bool* refused) {
  *moved = 0;
  LentEvent done;
  if (!done.get()) return false;
  OVERLAPPED overlapped{};
  overlapped.Offset = access.offset;
  // The low-order bit keeps the completion off the handle's completion port.
  overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(done.get()) | 1);
  bool cancelled = false;
  os::WaitEnd waited = os::WaitEnd::Ready;
  if (!issue(access, direction, buffer, count, nullptr, &overlapped)) {
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      // The record lives on this stack: a transfer given up on is cancelled and waited for. One
      // that finished at once never gets here: it cost no wait.
      waited = !os::stillWantedBeforeWaiting(watch) ? os::WaitEnd::GivenUp
                                                    : os::waitWatched(timeoutMs, watch, [&](uint32_t ms) {
                                                        return WaitForSingleObject(done.get(), ms) != WAIT_TIMEOUT;
                                                      });
      if (waited != os::WaitEnd::Ready) {
        CancelIo(access.handle);
        cancelled = true;
      }
    } else if (error != ERROR_MORE_DATA) {
      if (refused) *refused = true;
      return false;
    }
  }
  if (GetOverlappedResult(access.handle, &overlapped, moved, TRUE)) return true;
  if (GetLastError() == ERROR_MORE_DATA) return true;
  if (cancelled && GetLastError() == ERROR_OPERATION_ABORTED) {
    bool* cause = waited == os::WaitEnd::GivenUp ? givenUp : timedOut;
    if (cause) *cause = true;
    SetLastError(ERROR_TIMEOUT);
  }
  return false;
}

}  // namespace

bool TransferBlocking(const HandleAccess& access, Transfer direction, void* buffer, DWORD count,
                      DWORD* moved) {
  return access.overlapped ? transferOverlapped(access, direction, buffer, count, moved, INFINITE, nullptr, nullptr,
                                                nullptr, nullptr)
                           : transferPlain(access, direction, buffer, count, moved);
}

bool TransferWithin(const HandleAccess& access, Transfer direction, void* buffer, DWORD count, DWORD* moved,
                    DWORD timeoutMs, bool* timedOut, const os::WaitWatch* watch, bool* givenUp, bool* refused) {
  if (timedOut) *timedOut = false;
  if (givenUp) *givenUp = false;
  if (refused) *refused = false;
  return access.overlapped ? transferOverlapped(access, direction, buffer, count, moved, timeoutMs, timedOut, watch,
                                                givenUp, refused)
                           : transferPlain(access, direction, buffer, count, moved);
}

}  // namespace transport
