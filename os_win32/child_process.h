// Application processes as the pools see them: started on a listening endpoint, asked whether
// they still run, waited for, terminated, and watched for their end. No platform types here.
//
//   os::ChildProcess child;
//   os::ChildStart start{commandLine, listenFd, environment, {&event, &mutex}};
//   os::startChild(start, child, error)                        runs it (false: nothing runs, error says why)
//   child.watchEnd(endings)                                    endings += 1 once it has ended
//   child.isRunning()  child.waitForEnd(ms)  child.terminate(1)  child.endOf(end)
//
// Every process started here is in the module's one job object, which the system closes when the
// module's process ends, however it ends; closing it ends every process in it. A child inherits
// exactly its endpoint and the handles named in its start, never another child's.
//
// The owner closes the process's handles, after removing its end watch (waiting for a count that
// is running), so the counter may go right after the owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os_win32/handshake_objects.h"

namespace os {

// The listening queue of a TCP endpoint as long as the system allows; pipes ignore it.
inline constexpr int kLongestListenBacklog = 0x7fffffff;

// The exit code of a process whose loader found a library missing.
inline constexpr uint32_t kExitLibraryNotFound = 0xC0000135u;

// How a process ended: its exit code and how long it ran, in milliseconds.
struct ProcessEnd {
  uint32_t exitCode = 0;
  uint32_t livedMs = 0;
};

// One process to start: the command line (written to by the system), the listening descriptor
// that becomes its standard input, its environment block, and up to two more handles it inherits
// (null entries are skipped).
struct ChildStart {
  char* commandLine = nullptr;
  int listenFd = -1;
  char* environment = nullptr;
  const InheritableHandle* handed[2] = {nullptr, nullptr};
};

class ChildProcess {
 public:
  ChildProcess() noexcept = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether a process is held.
  bool valid() const noexcept { return process_ != nullptr; }
  uint32_t id() const noexcept { return processId_; }

  // A process's handle is signalled once it has ended, whatever its exit code: one that ends with
  // code 259 (the exit code query's "still active") has ended all the same.
  bool isRunning() const noexcept;
  // Waits at most `timeoutMs` for the end; true when it has ended.
  bool waitForEnd(uint32_t timeoutMs) const noexcept;
  void terminate(uint32_t exitCode) const noexcept;
  // Terminates it with exit code 1 once `graceMs` have passed, unless it has ended by then, from a
  // thread of the system's pool, and then adds one to `killed` (when given): the caller does not
  // wait. False when the system took no timer (the caller then ends it itself); true also when one
  // was already set.
  bool terminateAfter(uint32_t graceMs, std::atomic<uint32_t>* killed = nullptr) noexcept;

  // What the grace's timer needs, kept here until the owner removes the timer.
  struct GraceEnd {
    void* process = nullptr;
    std::atomic<uint32_t>* killed = nullptr;
  };
  // Its exit code and running time once it has ended; false while it runs (or nothing is held).
  bool endOf(ProcessEnd& end) const noexcept;

  // Adds one to `endings` once, when the process ends, from a thread of the system's pool. False
  // when the system took no watch; the process then runs unwatched.
  bool watchEnd(std::atomic<uint32_t>& endings) noexcept;
  bool isWatched() const noexcept { return watch_ != nullptr; }
  // Forgets the watch without removing it: at process end the system's pool threads are gone, and
  // waiting for a count in progress would never return.
  void abandonEndWatch() noexcept {
    watch_ = nullptr;
    graceEnd_ = nullptr;
  }

 private:
  friend bool startChild(const ChildStart& start, ChildProcess& child, uint32_t& systemError) noexcept;
  friend bool anyHasEnded(const ChildProcess* const processes[], size_t count) noexcept;

  void* process_ = nullptr;
  void* thread_ = nullptr;
  uint32_t processId_ = 0;
  uint32_t threadId_ = 0;
  void* watch_ = nullptr;
  void* graceEnd_ = nullptr;
  GraceEnd grace_;
};

// Starts `start` into an empty `child`, in the module's job from before it runs any of its code
// (made in the job, or made suspended and placed in it). False when no process runs;
// `systemError` is then the system's error code. The handed handles stop being inheritable in
// this process once the child has them.
[[nodiscard]] bool startChild(const ChildStart& start, ChildProcess& child, uint32_t& systemError) noexcept;

// The most processes one call of anyHasEnded looks at.
inline constexpr size_t kMostProcessesPerWait = 64;

// Whether any of `count` (at most kMostProcessesPerWait) processes has ended, in one wait that
// does not block. A failed wait counts as an end, so the caller looks at each one.
bool anyHasEnded(const ChildProcess* const processes[], size_t count) noexcept;

}  // namespace os
