// What one application's pool and its requests have done so far, for a status page: atomics that
// the request threads, the pool and the processes' end watches update without the pool's lock.
//
//   Application ── counters: PoolCounters      (this header: the pool's and its requests' figures)
//               └─ servers: ServerProcess ...  (each: requestsCarried, use, endpoint)
//
// Gauges (busy, idle, waiting) say how things stand now; every other figure only grows. The
// figures of the whole module are the sums over the applications.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Why a request failed; each failed request counts once, under one cause.
enum class FailureCause : uint8_t {
  None = 0,
  Connect,        // no process of the pool could be reached (502)
  TimeLimit,      // ActivityTimeout or RequestTimeout passed (504, or the response cut)
  Busy,           // every process stayed busy for QueueTimeout (503)
  ClientGone,     // the client left before its answer was complete
  CrashLoopWait,  // the pool waits after failures in a row (503)
  TooLarge,       // the body is over MaxPostData (413)
  Other,          // memory, a spool file, an answer that is not FastCGI (502)
};
inline constexpr size_t kFailureCauses = 8;

// Whether the failure says something of the application (a client that left, or sent too large a
// body, does not).
constexpr bool isTheApplications(FailureCause cause) {
  return cause != FailureCause::None && cause != FailureCause::ClientGone && cause != FailureCause::TooLarge;
}

// The cause's name as the log lines say it ("time limit").
const char* failureCauseName(FailureCause cause);

struct PoolCounters {
  // Connections to the pool's processes that carry a request now, and kept ones waiting for the next.
  std::atomic<uint32_t> busyConnections{0};
  std::atomic<uint32_t> idleConnections{0};
  // Requests waiting now for a process of the pool to be free.
  std::atomic<uint32_t> waitingRequests{0};

  std::atomic<uint32_t> requestsServed{0};
  std::atomic<uint32_t> requestsFailed[kFailureCauses] = {};
  // When the last request failed for a cause of the application's, in whole seconds of the system's
  // tick count plus one; 0: none has.
  std::atomic<uint32_t> lastFailureSecond{0};
  // Requests sent again on another connection because theirs was closed before any answer (no
  // failure: they were served or failed as any other).
  std::atomic<uint32_t> requestsResent{0};

  std::atomic<uint32_t> processesStarted{0};
  std::atomic<uint32_t> processesEndedOnTheirOwn{0};
  std::atomic<uint32_t> lastExitCode{0};  // of the last process that ended on its own
  std::atomic<uint32_t> processesToldToStop{0};
  std::atomic<uint32_t> processesKilled{0};

  void countFailure(FailureCause cause, uint64_t nowMs) {
    requestsFailed[static_cast<size_t>(cause) < kFailureCauses ? static_cast<size_t>(cause) : 0].fetch_add(
        1, std::memory_order_relaxed);
    if (isTheApplications(cause)) lastFailureSecond.store(static_cast<uint32_t>(nowMs / 1000) + 1, std::memory_order_relaxed);
  }
};

// How a pool's process is used now (ServerProcess::use). A pipe pool's process carries one
// connection; a TCP pool's one process may carry several, and shows them in the pool's busy and
// idle figures only.
enum class ProcessUse : uint8_t {
  Free,      // listening, no connection of the module's
  Busy,      // a request of the module's is on its connection
  Idle,      // a kept connection of the module's waits on it for the next request
  Stopping,  // told to stop: it takes no request
};
