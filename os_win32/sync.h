// Locks for the rest of the module, without the platform's headers.
//
//   os::Mutex lock;                        a system mutex, unowned (or owned by the creator)
//   os::MutexLock held(lock);              waits as long as it takes; released on every path
//   if (!os::withMutexWithin(lock, 30000, [&](const os::MutexLock& held) { ... })) { timed out }
//                                          waits at most 30 s (os::kNoWait: never waits); the
//                                          result, whether the work ran, cannot be ignored
//   os::SlimLock book;  os::SlimHold held(book);   a lock of the process's own, for short holds
//
// A function that needs a Mutex held takes `const os::MutexLock&`: its caller shows it holds it.
// A mutex whose owner thread ended without releasing it counts as taken by the next waiter: at
// process end the system has ended the module's other threads, and nothing must wait for them.
#pragma once

#include <cstdint>

namespace os {

// A wait without a time limit: the system's own value for one, so it is passed on as it stands.
inline constexpr uint32_t kNoTimeLimit = 0xFFFFFFFFu;

class Mutex {
 public:
  explicit Mutex(bool ownedByCreator = false) noexcept;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // False when the system had no mutex to give; every lock attempt then fails.
  bool valid() const noexcept { return handle_ != nullptr; }
  [[nodiscard]] bool tryLock() noexcept;
  [[nodiscard]] bool lockFor(uint32_t timeoutMs) noexcept;
  void unlock() noexcept;

 private:
  void* handle_;
};

// A wait that takes a Mutex only when no other thread holds it.
inline constexpr uint32_t kNoWait = 0;

// Holds a Mutex for a scope. Made by itself it waits as long as it takes, and held() is false only
// for a mutex the system never gave (Mutex::valid); a timed wait goes through withMutexWithin.
class MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) noexcept : mutex_(mutex), held_(mutex.lockFor(kNoTimeLimit)) {}
  // The hold of a lock the caller has just taken (withMutexWithin).
  struct AlreadyTaken {};
  MutexLock(Mutex& mutex, AlreadyTaken) noexcept : mutex_(mutex), held_(true) {}
  ~MutexLock() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  [[nodiscard]] bool held() const noexcept { return held_; }

 private:
  Mutex& mutex_;
  bool held_;
};

// Runs `work(held)` with `mutex` held, when it can be had within `timeoutMs`; false, with nothing
// run, when it cannot (another thread holds it all that time, or the system never gave it).
template <typename Work>
[[nodiscard]] bool withMutexWithin(Mutex& mutex, uint32_t timeoutMs, Work&& work) {
  if (!mutex.lockFor(timeoutMs)) return false;
  const MutexLock held(mutex, MutexLock::AlreadyTaken{});
  work(held);
  return true;
}

// A lock within this process for holds of a few instructions (a dispatcher's bookkeeping): taken
// and released without a system call while no other thread wants it. Needs no set-up and cannot
// fail. Unlike Mutex it knows no abandonment: at process end, when the system has ended the other
// threads (one may have held it), only tryLock is safe.
class SlimLock {
 public:
  constexpr SlimLock() noexcept = default;
  SlimLock(const SlimLock&) = delete;
  SlimLock& operator=(const SlimLock&) = delete;
  void lock() noexcept;
  [[nodiscard]] bool tryLock() noexcept;
  void unlock() noexcept;

 private:
  void* state_ = nullptr;  // the system's slim lock, one pointer wide
};

class SlimHold {
 public:
  explicit SlimHold(SlimLock& lock) noexcept : lock_(lock) { lock_.lock(); }
  ~SlimHold() { lock_.unlock(); }
  SlimHold(const SlimHold&) = delete;
  SlimHold& operator=(const SlimHold&) = delete;

 private:
  SlimLock& lock_;
};

}  // namespace os
