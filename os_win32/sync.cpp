/*
 * Maps the two locks onto system calls: Mutex onto a kernel mutex whose wait results become true
 * or false, SlimLock onto a slim reader/writer lock used in exclusive mode alone.
 */
#include "os_win32/sync.h"

#include <windows.h>

namespace os {
namespace {

static_assert(kNoTimeLimit == INFINITE, "a wait without a time limit is passed to the system as it stands");

// An abandoned wait also makes the caller the owner, so reporting it as failure would leave the
// mutex held with nobody to unlock it.
bool isTaken(DWORD waitResult) { return waitResult == WAIT_OBJECT_0 || waitResult == WAIT_ABANDONED; }

}  // namespace

Mutex::Mutex(bool ownedByCreator) noexcept : handle_(::CreateMutexA(nullptr, ownedByCreator ? TRUE : FALSE, nullptr)) {}

Mutex::~Mutex() {
  if (handle_) ::CloseHandle(handle_);
}

// The owning thread succeeds again here; each success needs its own unlock.
bool Mutex::tryLock() noexcept { return handle_ && isTaken(::WaitForSingleObject(handle_, 0)); }

bool Mutex::lockFor(uint32_t timeoutMs) noexcept {
  return handle_ && isTaken(::WaitForSingleObject(handle_, timeoutMs));
}

void Mutex::unlock() noexcept {
  if (handle_) ::ReleaseMutex(handle_);
}

static_assert(sizeof(SRWLOCK) == sizeof(void*), "a slim lock is one pointer wide");

// Not recursive: a thread that already holds it would wait for itself for ever.
void SlimLock::lock() noexcept { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

bool SlimLock::tryLock() noexcept { return ::TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)) != 0; }

void SlimLock::unlock() noexcept { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

}  // namespace os
