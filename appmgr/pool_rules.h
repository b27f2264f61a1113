// The bookkeeping decisions of a process pool, free of the platform.
//
//   live processes, oldest first:  [p0 p1 p2 p3]   startServers 1
//   first reap with 4 > 1        : stamp p0..p3 with now
//   a reap after the timeout     : tell p0, p1, p2 to stop (n falls 4 -> 1), never p3
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os_win32/bind_path.h"

// How many starts one spawn attempts: the increment when some are alive, else the start count.
inline uint32_t processesToStart(uint32_t serverCount, uint32_t startServers, uint32_t incrementServers) {
  return serverCount != 0 ? incrementServers : startServers;
}

enum class SurplusStep { Stamp, Signal, Keep };

// One surplus process seen at `now`: stamped the first time, told to stop once its stamp is
// older than `timeout` (0 = never). Unsigned 32-bit throughout.
SurplusStep surplusStep(uint32_t& surplusSince, uint32_t now, uint32_t timeout);

// Walks the live processes oldest first while more than `startServers` would remain; `stampOf(p)`
// gives a process's surplusSince, `signal(p)` tells it to stop.
template <typename It, typename StampOf, typename Signal>
void retireSurplus(It first, It last, uint32_t liveCount, uint32_t startServers, uint32_t timeout,
                   uint32_t now, StampOf stampOf, Signal signal) {
  uint32_t n = liveCount;
  for (It p = first; p != last && n > startServers; ++p) {
    if (surplusStep(stampOf(*p), now, timeout) == SurplusStep::Signal) {
      signal(*p);
      --n;
    }
  }
}

// The command line of a process: the executable (quoted when its path holds a blank), a blank,
// then the arguments. A per-script instance's argument is one path and is quoted as one argument;
// configured arguments are used as written. False when the line does not fit in `room` (terminator
// included) or a path cannot be quoted faithfully: a truncated line could start another program.
bool buildCommandLine(const char* appPath, const char* args, bool argsIsOnePath, char* out, size_t room);

// Each process of a pipe pool listens on an endpoint of its own, so that a connection always
// reaches the process it was meant for: the bind path, a backslash, the server's process id, a
// number of the server's own and 64 bits from the system's cryptographic generator
// ("app1\1234.7.9f3c01d2e4b5a687", the pipe \\.\pipe\FastCGI\app1\1234.7.9f3c01d2e4b5a687). Two
// servers configured alike thus never share processes either, and no other program can make the
// name before the process's endpoint exists: it cannot be guessed.
inline constexpr size_t kLongestPipeName = 256;  // the system's bound, its \\.\pipe\ included
inline constexpr size_t kLongestEndpointSuffix = 39;  // "\", 10 digits, ".", 10 digits, ".", 16 hex digits
inline constexpr size_t kLongestPipeBindPath =
    kLongestPipeName - (sizeof(transport::kPipeNamePrefix) - 1) - kLongestEndpointSuffix;
static_assert(kLongestPipeBindPath == 200, "a pipe bind path leaves room for any process's suffix");

// Whether a bind path that names a pipe leaves room for the suffix of every process's endpoint.
bool leavesRoomForProcessEndpoints(const char* bindPath);

// The endpoint of process `serial` of the server `serverId` on `bindPath`, with `unguessable` (random
// bits) as its last part; false when it does not fit in `room` (terminator included) or in a pipe name.
bool processEndpointName(const char* bindPath, uint32_t serverId, uint32_t serial, uint64_t unguessable, char* out,
                         size_t room);

// A TCP pool runs one process: the port takes one listener. How many of `wanted` starts a pool may
// make with `serverCount` alive.
inline uint32_t startsForEndpoint(bool tcp, uint32_t serverCount, uint32_t wanted) {
  if (!tcp) return wanted;
  return serverCount == 0 && wanted != 0 ? 1 : 0;
}

// The most processes the module runs, all pools together, and the most a count of the
// configuration may ask for (StartServers, IncrementServers, MaxServers).
inline constexpr uint32_t kMostProcesses = 1024;

// The module's processes, counted against kMostProcesses from the moment a start is prepared
// until its record is freed. Thread-safe.
class ProcessBudget {
 public:
  // One more process; false when the bound is reached. `firstRefusal` is true for the first
  // refusal since the count was last below the bound (the one to report).
  bool take(bool& firstRefusal);
  void give();
  uint32_t inUse() const { return inUse_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint32_t> inUse_{0};
  std::atomic<bool> refusalReported_{false};
};

// One process's place in a budget, given back when the owner goes.
class BudgetShare {
 public:
  BudgetShare() = default;
  ~BudgetShare() {
    if (budget_) budget_->give();
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  // False when the budget is spent (see ProcessBudget::take).
  bool take(ProcessBudget& budget, bool& firstRefusal) {
    if (budget_ || !budget.take(firstRefusal)) return budget_ != nullptr;
    budget_ = &budget;
    return true;
  }

 private:
  ProcessBudget* budget_ = nullptr;
};
