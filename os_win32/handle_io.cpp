#include "os_win32/handle_io.h"

#include "os_win32/unique_handles.h"

namespace transport {

namespace {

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
  win::UniqueHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!done) return false;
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
