// Where the status page reads what the pools count beyond their process lists. The counters are
// atomics that request threads and the pool update without the pool's lock; each is read on its
// own, so a page taken under load may show a request in no figure or, briefly, in two.
#include "appmgr/application.h"
#include "status/status_collector.h"

namespace {

uint64_t read(const std::atomic<uint32_t>& counter) { return counter.load(std::memory_order_relaxed); }

uint64_t failed(const PoolCounters& counters, FailureCause cause) {
  return read(counters.requestsFailed[static_cast<size_t>(cause)]);
}

}  // namespace

void copyPoolCounters(const Application& application, status::PoolCounters& row) {
  const PoolCounters& counters = application.counters;
  row.busy = read(counters.busyConnections);
  row.idle = read(counters.idleConnections);
  row.waiting = read(counters.waitingRequests);
  row.requestsServed = read(counters.requestsServed);
  row.requestsResent = read(counters.requestsResent);
  row.failedConnect = failed(counters, FailureCause::Connect);
  row.failedTimeLimit = failed(counters, FailureCause::TimeLimit);
  row.failedBusy = failed(counters, FailureCause::Busy);
  row.failedClientGone = failed(counters, FailureCause::ClientGone);
  row.failedCrashLoopWait = failed(counters, FailureCause::CrashLoopWait);
  row.failedTooLarge = failed(counters, FailureCause::TooLarge);
  row.failedOther = failed(counters, FailureCause::Other);
  row.processesStarted = read(counters.processesStarted);
  row.endedOnTheirOwn = read(counters.processesEndedOnTheirOwn);
  row.toldToStop = read(counters.processesToldToStop);
  row.killed = read(counters.processesKilled);
  row.hasLastExitCode = row.endedOnTheirOwn != 0;
  row.lastExitCode = static_cast<uint32_t>(read(counters.lastExitCode));
}

void copyLastFailure(const Application& application, uint64_t nowMs, status::ApplicationStatus& row) {
  const uint32_t second = application.counters.lastFailureSecond.load(std::memory_order_relaxed);
  row.hasFailed = second != 0;
  const uint64_t atMs = row.hasFailed ? static_cast<uint64_t>(second - 1) * 1000 : 0;
  row.lastFailureAgoMs = row.hasFailed && nowMs > atMs ? nowMs - atMs : 0;
}

void copyProcessCounters(const ServerProcess& server, status::ProcessCounters& row) {
  row.requestsServed = read(server.requestsServed);
  row.busy = server.use.load(std::memory_order_relaxed) == ProcessUse::Busy;
}
