// Application processes as the pools see them: started on a listening endpoint, asked whether
// they still run, waited for, terminated, and watched for their end. No platform types here.
//
//   os::ChildProcess child;
//   os::startChild(commandLine, listenFd, environment, child)   runs it (false: nothing runs)
//   child.watchEnd(endings)                                    endings += 1 once it has ended
//   child.isRunning()  child.waitForEnd(ms)  child.terminate(1)
//
// The owner closes the process's handles, after removing its end watch (waiting for a count that
// is running), so the counter may go right after the owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace os {

// The listening queue of a TCP endpoint as long as the system allows; pipes ignore it.
inline constexpr int kLongestListenBacklog = 0x7fffffff;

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

  // Adds one to `endings` once, when the process ends, from a thread of the system's pool. False
  // when the system took no watch; the process then runs unwatched.
  bool watchEnd(std::atomic<uint32_t>& endings) noexcept;
  bool isWatched() const noexcept { return watch_ != nullptr; }
  // Forgets the watch without removing it: at process end the system's pool threads are gone, and
  // waiting for a count in progress would never return.
  void abandonEndWatch() noexcept { watch_ = nullptr; }

 private:
  friend bool startChild(char* commandLine, int listenFd, char* environment, ChildProcess& child) noexcept;
  friend bool anyHasEnded(const ChildProcess* const processes[], size_t count) noexcept;

  void* process_ = nullptr;
  void* thread_ = nullptr;
  uint32_t processId_ = 0;
  uint32_t threadId_ = 0;
  void* watch_ = nullptr;
};

// Starts `commandLine` with the listening descriptor `listenFd` as its standard input and the
// environment block `environment`, into an empty `child`. False when no process was started.
[[nodiscard]] bool startChild(char* commandLine, int listenFd, char* environment, ChildProcess& child) noexcept;

// The most processes one call of anyHasEnded looks at.
inline constexpr size_t kMostProcessesPerWait = 64;

// Whether any of `count` (at most kMostProcessesPerWait) processes has ended, in one wait that
// does not block. A failed wait counts as an end, so the caller looks at each one.
bool anyHasEnded(const ChildProcess* const processes[], size_t count) noexcept;

}  // namespace os
