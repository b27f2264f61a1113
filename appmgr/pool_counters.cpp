#include "appmgr/pool_counters.h"

const char* failureCauseName(FailureCause cause) {
  switch (cause) {
    case FailureCause::Connect: return "connect";
    case FailureCause::TimeLimit: return "time limit";
    case FailureCause::Busy: return "busy";
    case FailureCause::ClientGone: return "client gone";
    case FailureCause::CrashLoopWait: return "crash-loop wait";
    case FailureCause::TooLarge: return "body too large";
    case FailureCause::Other: return "other";
    case FailureCause::None: break;
  }
  return "none";
}

void addCountersInto(const PoolCounters& counters, CounterFigures& total) {
  auto value = [](const std::atomic<uint32_t>& figure) { return figure.load(std::memory_order_relaxed); };
  total.busyConnections += value(counters.busyConnections);
  total.idleConnections += value(counters.idleConnections);
  total.waitingRequests += value(counters.waitingRequests);
  total.requestsServed += value(counters.requestsServed);
  for (size_t i = 0; i < kFailureCauses; ++i) total.requestsFailed[i] += value(counters.requestsFailed[i]);
  total.requestsResent += value(counters.requestsResent);
  total.processesStarted += value(counters.processesStarted);
  total.processesEndedOnTheirOwn += value(counters.processesEndedOnTheirOwn);
  total.processesToldToStop += value(counters.processesToldToStop);
  total.processesKilled += value(counters.processesKilled);
}
