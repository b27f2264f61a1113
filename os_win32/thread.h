// A thread of the module's own and the signal that stops it, without the platform's headers.
//
//   os::Signal stop;     stop.create();   ...   stop.set();
//   os::Thread worker;   worker.start(run, &state);   ...   worker.joinFor(30000)
//   run(&state) { while (!stop.waitFor(10000)) { ... } }
#pragma once

#include <cstdint>

namespace os {

// A manual-reset event: once set, it stays set.
class Signal {
 public:
  Signal() noexcept = default;
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Not set when made; false when the system had no event to give.
  [[nodiscard]] bool create() noexcept;
  bool valid() const noexcept { return event_ != nullptr; }
  void set() noexcept;
  // Waits at most `timeoutMs` for the signal; true once it is set, and when there is none to wait
  // for (a missing signal stops its waiters rather than leaving them waiting for ever).
  bool waitFor(uint32_t timeoutMs) const noexcept;
  bool isSet() const noexcept { return waitFor(0); }

 private:
  void* event_ = nullptr;
};

// An event lent for one wait from a pool of the process's, not set when lent; any thread may set
// it through its handle while the borrower waits. Events given back are kept for the next
// borrower: a request that waits costs no event of its own. The borrower gives it back unset: a set
// it knows of and has not waited for is taken with waitFor(0) first.
class LentSignal {
 public:
  LentSignal() noexcept;
  ~LentSignal();
  LentSignal(const LentSignal&) = delete;
  LentSignal& operator=(const LentSignal&) = delete;

  // False when the system had no event to give.
  bool valid() const noexcept { return event_ != nullptr; }
  void* handle() const noexcept { return event_; }
  // True once it has been set (it is then no longer set), false when `timeoutMs` passed first.
  bool waitFor(uint32_t timeoutMs) const noexcept;
  static void set(void* handle) noexcept;

 private:
  void* event_ = nullptr;
};

// Runs `run(argument)` on a thread of its own. The owner closes the thread's handle; it does not
// wait for the thread (joinFor does, bounded).
class Thread {
 public:
  using Body = void (*)(void* argument);

  Thread() noexcept = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // False when no thread was started.
  [[nodiscard]] bool start(Body run, void* argument) noexcept;
  bool started() const noexcept { return thread_ != nullptr; }
  // Waits at most `timeoutMs` for the thread to end; true when it has ended (or none was started).
  bool joinFor(uint32_t timeoutMs) const noexcept;

 private:
  static unsigned long __stdcall entry(void* self);

  void* thread_ = nullptr;
  Body run_ = nullptr;
  void* argument_ = nullptr;
};

}  // namespace os
