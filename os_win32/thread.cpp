#include "os_win32/thread.h"

#include <windows.h>

#include <atomic>

namespace os {
namespace {

// Idle auto-reset events, taken and given back by atomic exchange: no lock, no start, never
// destroyed. Beyond its room an event given back is closed. Every borrower gives its event back
// unset (LentSignal's contract), so none needs a reset when it is lent again.
constexpr size_t kIdleSignals = 64;
std::atomic<HANDLE> idleSignals[kIdleSignals] = {};

HANDLE takeSignal() {
  for (std::atomic<HANDLE>& slot : idleSignals) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (HANDLE event = slot.exchange(nullptr, std::memory_order_acquire)) return event;
  }
  return ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void giveSignal(HANDLE event) {
  for (std::atomic<HANDLE>& slot : idleSignals) {
    HANDLE empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(empty, event, std::memory_order_release))
      return;
  }
  ::CloseHandle(event);
}

}  // namespace

LentSignal::LentSignal() noexcept : event_(takeSignal()) {}

LentSignal::~LentSignal() {
  if (event_) giveSignal(event_);
}

bool LentSignal::waitFor(uint32_t timeoutMs) const noexcept {
  return event_ && ::WaitForSingleObject(event_, timeoutMs) == WAIT_OBJECT_0;
}

void LentSignal::set(void* handle) noexcept {
  if (handle) ::SetEvent(handle);
}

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
