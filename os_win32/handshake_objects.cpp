/*
 * Makes inheritable kernel objects and writes their handle numbers as text for a child process.
 * Both create methods pass the new handle to adopt, which closes an earlier one first, so a failed
 * create leaves the object empty rather than holding the old handle.
 */
#include "os_win32/handshake_objects.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace os {
namespace {

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

}  // namespace

InheritableHandle::~InheritableHandle() {
  if (handle_) ::CloseHandle(handle_);
}

long InheritableHandle::number() const noexcept { return static_cast<long>(reinterpret_cast<intptr_t>(handle_)); }

bool InheritableHandle::numberText(char* out, size_t room) const noexcept {
  int length = std::snprintf(out, room, "%ld", number());
  // snprintf returns the length without the terminator: the number 1234 gives 4, so room 4 fails
  // and room 5 succeeds.
  return length >= 0 && static_cast<size_t>(length) < room;
}

void InheritableHandle::keepToThisProcess() const noexcept {
  if (handle_) ::SetHandleInformation(handle_, HANDLE_FLAG_INHERIT, 0);
}

void InheritableHandle::adopt(void* handle) noexcept {
  if (handle_) ::CloseHandle(handle_);
  handle_ = handle;
}

bool InheritableEvent::create() noexcept {
  SECURITY_ATTRIBUTES attributes = inheritable();
  adopt(::CreateEventA(&attributes, TRUE, FALSE, nullptr));
  return valid();
}

void InheritableEvent::set() const noexcept {
  if (handle_) ::SetEvent(handle_);
}

bool InheritableMutex::create() noexcept {
  SECURITY_ATTRIBUTES attributes = inheritable();
  adopt(::CreateMutexA(&attributes, FALSE, nullptr));
  return valid();
}

}  // namespace os
