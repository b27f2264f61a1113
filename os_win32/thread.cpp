#include "os_win32/thread.h"

#include <windows.h>

namespace os {

Signal::~Signal() {
  if (event_) ::CloseHandle(event_);
}

bool Signal::create() noexcept {
  if (!event_) event_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event_ != nullptr;
}

void Signal::set() noexcept {
  if (event_) ::SetEvent(event_);
}

bool Signal::waitFor(uint32_t timeoutMs) const noexcept {
  return !event_ || ::WaitForSingleObject(event_, timeoutMs) != WAIT_TIMEOUT;
}

Thread::~Thread() {
  if (thread_) ::CloseHandle(thread_);
}

unsigned long __stdcall Thread::entry(void* self) {
  const Thread& thread = *static_cast<const Thread*>(self);
  thread.run_(thread.argument_);
  return 0;
}

bool Thread::start(Body run, void* argument) noexcept {
  if (thread_) return false;
  // Set before the thread exists: it reads them as it begins.
  run_ = run;
  argument_ = argument;
  thread_ = ::CreateThread(nullptr, 0, entry, this, 0, nullptr);
  return thread_ != nullptr;
}

bool Thread::joinFor(uint32_t timeoutMs) const noexcept {
  return !thread_ || ::WaitForSingleObject(thread_, timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace os
