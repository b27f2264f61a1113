// One blocking read or write on a handle, whatever way the handle was opened.
//
// A handle opened for overlapped I/O (the application pipes, both ends) has no file position
// and must be given an overlapped record: the transfer is issued with one and waited for. The
// record's event carries its low-order bit set, so that no completion packet is queued on a
// completion port the handle is tied to; the port belongs to the asynchronous services.
#pragma once

#include <windows.h>

#include <cstdint>

#include "os_win32/timed_io.h"

namespace transport {

enum class Transfer { Read, Write };

// How the handle is reached: with a plain blocking call, or through an overlapped record
// (offset used for files only).
struct HandleAccess {
  HANDLE handle;
  bool overlapped;
  uint32_t offset;
};

// True with the bytes moved, or false with the thread's last error. ERROR_MORE_DATA counts as
// success: the bytes that were read are returned.
bool TransferBlocking(const HandleAccess& access, Transfer direction, void* buffer, DWORD count,
                      DWORD* moved);

// The same, waiting at most `timeoutMs` (INFINITE: as long as it takes) for an overlapped transfer.
// One that has not finished by then is cancelled: false with *timedOut set (and ERROR_TIMEOUT as
// the last error), unless it finished while being cancelled, which counts as finished. With a
// watch, the wait asks it every os::kWatchSliceMs; one it gives up is cancelled as well, with
// *givenUp set instead. `refused`, when given, is set when the transfer failed as it was asked
// for, before any byte moved (a pipe whose other end had closed it, say), rather than while under way.
bool TransferWithin(const HandleAccess& access, Transfer direction, void* buffer, DWORD count, DWORD* moved,
                    DWORD timeoutMs, bool* timedOut, const os::WaitWatch* watch = nullptr, bool* givenUp = nullptr,
                    bool* refused = nullptr);

}  // namespace transport
