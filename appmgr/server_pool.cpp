// The process pools: starting, reaping and retiring, the monitor, and the stop at unload.
#include "appmgr/server_pool.h"

#include <cstdio>

#include "appmgr/dispatcher.h"
#include "appmgr/failure_wording.h"
#include "appmgr/global_settings.h"
#include "appmgr/pool_rules.h"
#include "appmgr/reload_plan.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "os_win32/clock.h"
#include "os_win32/file_checks.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/own_endpoint.h"
#include "os_win32/system_error.h"
#include "os_win32/timed_io.h"

namespace {

// A TCP pool runs one process, which every request thread of the server may connect to at once:
// with a short queue the system refuses or resets the connections beyond it, and those requests
// fail. Pipes ignore the value.
constexpr int kListenBacklog = os::kLongestListenBacklog;
constexpr uint32_t kUnloadPauseMs = 5000;
// A process presumed hung gets this long between its shutdown event and its end, as at unload:
// one that is only slow may still finish and close its endpoint itself.
constexpr uint32_t kHungGraceMs = 1500;

// The numbers of the processes this server starts, for their endpoints' names.
std::atomic<uint32_t> processSerial{0};
// Every pool's processes together.
ProcessBudget processBudget;

void linkServer(Application& application, std::unique_ptr<ServerProcess> process) {
  os::MutexLock guard(application.serversLock);
  application.servers.pushBack(std::move(process));
}

// Unlinked under serversLock; the caller's owner closes the handles.
std::unique_ptr<ServerProcess> unlinkServer(Application& application, ServerProcess& process) {
  os::MutexLock guard(application.serversLock);
  return application.servers.unlink(process);
}

// NAME=<the handle's number>; false when the block could not take it.
bool setHandleVariable(Application& application, const char* name, const os::InheritableHandle& handle) {
  char number[24];
  return handle.numberText(number, sizeof number) && application.environment.setVariable(name, number);
}

// The record and its handshake objects, with the block naming them, before any process exists:
// whatever fails here leaves nothing running. Null when something could not be made.
std::unique_ptr<ServerProcess> prepareServer(Application& application) {
  std::unique_ptr<ServerProcess> process = base::tryMake<ServerProcess>();
  // Without its own block the child would inherit this process's environment and miss its handshake.
  if (!process || !process->shutdownEvent.create() || !process->acceptMutex.create() ||
      !application.environment.block())
    return nullptr;
  // A block that kept an earlier process's numbers would hand that process's objects to this one.
  if (!setHandleVariable(application, reload::kPerProcessVariables[0], process->shutdownEvent) ||
      !setHandleVariable(application, reload::kPerProcessVariables[1], process->acceptMutex))
    return nullptr;
  return process;
}

// Under poolLock.
void setServerCount(Application& application, uint32_t count) {
  application.serverCount.store(count, std::memory_order_release);
}

void reportStartFailure(const Application& application, const char* why) {
  base::logLine(base::LogLevel::Error, "Could not start [%s] [%s]: %s\n", application.appPath, application.bindPath,
                why);
}

void reportSystemStartFailure(const Application& application, uint32_t error) {
  char text[400];
  if (!os::systemErrorText(error, application.appPath, text, sizeof text))
    (void)base::copyTextInto(text, sizeof text, "the system refused");
  base::logLine(base::LogLevel::Error, "Could not start [%s] [%s]: %s (error %lu)%s\n", application.appPath,
                application.bindPath, text, static_cast<unsigned long>(error), startErrorAdvice(error));
}

// Starts the prepared process on `listenFd`; false when it does not run (reported).
bool launchServer(Application& application, ServerProcess& process, int listenFd) {
  char commandLine[260];
  if (!buildCommandLine(application.appPath, application.args, application.argsIsScriptPath, commandLine,
                        sizeof commandLine)) {
    reportStartFailure(application, "its command line does not fit in 259 characters, or a path in it holds a quote");
    return false;
  }
  os::ChildStart start;
  start.commandLine = commandLine;
  start.listenFd = listenFd;
  start.environment = application.environment.block();
  start.handed[0] = &process.shutdownEvent;
  start.handed[1] = &process.acceptMutex;
  uint32_t error = 0;
  if (!os::startChild(start, process.process, error)) {
    reportSystemStartFailure(application, error);
    return false;
  }
  process.startedAtMs = os::tickCountMs();
  return true;
}

bool isTcpPool(const Application& application) { return transport::IsTcpBindPath(application.bindPath); }

// Where the next process listens: a pipe pool's process on an endpoint of its own, a TCP pool's on
// the bind path. False when the bind path leaves no room for the process's suffix (reported).
bool chooseEndpoint(const Application& application, ServerProcess& process) {
  if (isTcpPool(application))
    return base::copyTextInto(process.endpoint, sizeof process.endpoint, application.bindPath);
  const uint32_t serial = processSerial.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t unguessable = 0;
  if (!os::fillRandomBytes(&unguessable, sizeof unguessable)) {
    // A name another program could guess could be made by it first: no process then.
    base::logLine(base::LogLevel::Error,
                  "Could not get ipc [%s] [%s]: the system's random generator gave nothing for the process's pipe "
                  "name; the process is not started\n",
                  application.name, application.bindPath);
    return false;
  }
  if (processEndpointName(application.bindPath, os::currentProcessId(), serial, unguessable, process.endpoint,
                          sizeof process.endpoint))
    return true;
  base::logLine(base::LogLevel::Error,
                "Could not get ipc [%s] [%s]: the bind path is longer than the %lu characters that leave room for "
                "each process's own pipe; shorten BindPath\n",
                application.name, application.bindPath, static_cast<unsigned long>(kLongestPipeBindPath));
  return false;
}

// A TCP port that could not be bound while the pool runs no process: another program holds it
// (perhaps one a process of the pool left behind). Nothing is sent there; the pool waits as after
// failures in a row, and says so once per wait.
void notePortRefused(Application& application, const ServerProcess& process) {
  const uint32_t waitMs = application.restarts.noteRefusedEndpoint(os::tickCountMs(), globalSettings.restartPolicy);
  if (waitMs == 0) return;
  application.restartAtMs.store(application.restarts.restartAtMs(), std::memory_order_release);
  base::logLine(base::LogLevel::Error,
                "Could not get ipc [%s] [%s]: another program holds the port; the pool is failed, its requests get "
                "503 and no start is tried for %lu s; stop that program or choose another port\n",
                application.name, process.endpoint, static_cast<unsigned long>(waitMs / 1000));
}

// "Could not get ipc", with the application, the endpoint and why, when the system says.
void reportNoEndpoint(const Application& application, const ServerProcess& process, int result) {
  if (result == os::kListenNameTaken)
    base::logLine(base::LogLevel::Error,
                  "Could not get ipc [%s] [%s]: another program had already made this pipe, and would receive the "
                  "process's requests; the process is not started\n",
                  application.name, process.endpoint);
  else
    base::logLine(base::LogLevel::Error, "Could not get ipc [%s] [%s]: %s\n", application.name, process.endpoint,
                  os::listenResultText(result));
}

// Whether a process of a pool this one replaced on its port (or of one that pool replaced) has not
// been reaped yet: it holds the port until it has ended.
bool predecessorHoldsPort(const Application& application) {
  for (const Application* p = application.portPredecessor; p; p = p->portPredecessor)
    if (p->serverCount.load(std::memory_order_acquire) != 0) return true;
  return false;
}

// A start put off until the port is free: not a refusal (the pool does not wait as after
// failures), and said once.
void putOffForPort(Application& application) {
  if (application.awaitingPort.exchange(true, std::memory_order_acq_rel)) return;
  base::logLine(base::LogLevel::Info,
                "Pool [%s]: its process starts once those of the configuration it replaces, which hold its port, "
                "have ended; its requests wait meanwhile\n",
                application.bindPath);
}

// A start the module's bound refuses, said once until a process has ended.
bool takeBudget(Application& application, ServerProcess& process) {
  bool firstRefusal = false;
  if (process.budget.take(processBudget, firstRefusal)) return true;
  if (firstRefusal)
    base::logLine(base::LogLevel::Error,
                  "Could not start [%s] [%s]: the module already runs %lu processes, its most; no process starts "
                  "until one has ended\n",
                  application.appPath, application.bindPath, static_cast<unsigned long>(kMostProcesses));
  return false;
}

// One process on a listening endpoint of its own. False when no further start of this call should
// be tried (the pool has begun a wait, or the module's bound is reached).
bool startOnEndpoint(Application& application) {
  std::unique_ptr<ServerProcess> process = prepareServer(application);
  if (!process) {
    reportStartFailure(application, "memory or the system's objects ran out for its record");
    return true;
  }
  if (!takeBudget(application, *process)) return false;
  if (!chooseEndpoint(application, *process)) return true;
  int listenFd = os::createOwnListeningEndpoint(process->endpoint, kListenBacklog);
  if (listenFd == OS_LISTEN_BIND_REFUSED) {
    notePortRefused(application, *process);
    return false;
  }
  if (listenFd < 0) {
    reportNoEndpoint(application, *process, listenFd);
    return true;
  }
  if (launchServer(application, *process, listenFd)) {
    // From here on nothing can fail: the running process is linked at once, and takes requests.
    (void)process->process.watchEnd(application.endings);
    process->probe = application.restarts.noteStarted();
    ServerProcess& started = *process;
    linkServer(application, std::move(process));
    setServerCount(application, application.serverCount + 1);
    application.counters.processesStarted.fetch_add(1, std::memory_order_relaxed);
    admitProcess(application.dispatcher, started, started.process.id());
  }
  OS_Close(listenFd);
  return true;
}

// A TCP pool whose port a predecessor's process still holds puts the start off.
bool startOneServer(Application& application) {
  if (predecessorHoldsPort(application)) {
    putOffForPort(application);
    return false;
  }
  const bool goOn = startOnEndpoint(application);
  // Whatever became of the start, the pool's requests wait no more for the port: a process that
  // started is counted by now.
  application.awaitingPort.store(false, std::memory_order_release);
  return goOn;
}

}  // namespace

// An end the module asked for: set before the process is told or ended, so that a reap never
// takes it for a failure. A process told to stop takes no request, and loses its kept connection
// (its application loops on it and would never see the event otherwise), after the event is set.
void tellProcessToStop(Application& application, ServerProcess& server) {
  if (!server.stopRequested.exchange(true, std::memory_order_acq_rel))
    application.counters.processesToldToStop.fetch_add(1, std::memory_order_relaxed);
  server.shutdownEvent.set();
  retireProcess(application.dispatcher, server);
}

void endProcessNow(Application& application, ServerProcess& server) {
  server.stopRequested.store(true, std::memory_order_release);
  if (server.process.isRunning()) application.counters.processesKilled.fetch_add(1, std::memory_order_relaxed);
  server.process.terminate(1);
}

// Counted as killed only when the grace ends with the process still running.
void endProcessAfterGrace(Application& application, ServerProcess& server) {
  server.stopRequested.store(true, std::memory_order_release);
  if (!server.process.terminateAfter(kHungGraceMs, &application.counters.processesKilled))
    endProcessNow(application, server);
}

namespace {

// A process that ended without being asked: reported with its exit code, and counted by the
// pool's crash-loop protection, which reports each wait it begins.
void noteUnaskedEnd(Application& application, ServerProcess& server, uint64_t nowMs) {
  os::ProcessEnd end;
  if (server.endReported || server.stopRequested.load(std::memory_order_acquire) || !server.process.endOf(end)) return;
  server.endReported = true;
  application.counters.processesEndedOnTheirOwn.fetch_add(1, std::memory_order_relaxed);
  application.counters.lastExitCode.store(end.exitCode, std::memory_order_relaxed);
  char code[96];
  formatExitCode(end.exitCode, code, sizeof code);
  base::logLine(base::LogLevel::Error, "Process [%lu] [%s] ended with exit code %s after %lu ms%s\n",
                static_cast<unsigned long>(server.process.id()), application.bindPath, code,
                static_cast<unsigned long>(end.livedMs), exitCodeAdvice(end.exitCode));
  const RestartPolicy& policy = globalSettings.restartPolicy;
  const uint32_t waitMs =
      application.restarts.noteEnd({end.livedMs, server.answered.load(std::memory_order_acquire)}, nowMs, policy);
  if (waitMs == 0) return;
  application.restartAtMs.store(application.restarts.restartAtMs(), std::memory_order_release);
  base::logLine(base::LogLevel::Error,
                "Pool [%s]: %lu processes in a row ended within %lu ms of their start or before answering any "
                "request, the last with exit code %s; no start for %lu s, then one process alone%s\n",
                application.bindPath, static_cast<unsigned long>(application.restarts.failuresInARow()),
                static_cast<unsigned long>(policy.rapidFailureMs), code, static_cast<unsigned long>(waitMs / 1000),
                exitCodeAdvice(end.exitCode));
}

// Waits, up to the fixed unload pause, for every process of every pool to end; the pause ends
// early only when there is nothing left to wait for.
// Each list is walked under serversLock: a pool the unload could not lock may still be reaped.
void pauseForProcesses(ApplicationManager& manager) {
  const os::Deadline deadline(kUnloadPauseMs);
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a)) {
    os::MutexLock servers(a->serversLock);
    for (const ServerProcess& server : a->servers) server.process.waitForEnd(deadline.remainingMs());
  }
}

}  // namespace

bool isExecutablePresent(const Application& application) { return os::pathExists(application.appPath); }

int spawnServers(Application& application, const os::MutexLock& poolHeld) {
  // Neither a pool that the unload has reached nor one in its crash-loop wait starts anything.
  const uint64_t nowMs = os::tickCountMs();
  if (application.unloading.load(std::memory_order_acquire) || !application.restarts.mayStart(nowMs)) return 0;
  if (!isExecutablePresent(application)) {
    base::logLine(base::LogLevel::Error, "%s is not executable\n", application.appPath);
    return 1;
  }
  const uint32_t wanted = startsForEndpoint(
      isTcpPool(application), application.serverCount,
      processesToStart(application.serverCount, application.startServers, application.incrementServers));
  // After a crash-loop wait one process probes before the pool grows.
  const uint32_t attempts = application.restarts.startsAllowed(nowMs, wanted);
  // The unload may reach the pool meanwhile (without its lock, after its wait for it ran out).
  for (uint32_t i = 0; i < attempts && application.serverCount < application.maxServers &&
                       !application.unloading.load(std::memory_order_acquire);
       ++i)
    if (!startOneServer(application)) break;
  return 0;
}

namespace {

// Whether any process of the pool has ended, asked for all of them in one wait per
// kMostProcessesPerWait instead of once per process: every request's top-up checks the whole pool.
bool anyServerEnded(const Application& application) {
  const os::ChildProcess* batch[os::kMostProcessesPerWait];
  size_t count = 0;
  for (const ServerProcess& server : application.servers) {
    batch[count++] = &server.process;
    if (count == os::kMostProcessesPerWait) {
      if (os::anyHasEnded(batch, count)) return true;
      count = 0;
    }
  }
  return os::anyHasEnded(batch, count);
}

// Unlinks the processes that have ended, each reported when nobody asked it to end, and recounts.
// One whose connection a request still holds stays linked, but no longer counts, until a later reap.
void reapEnded(Application& application, const os::MutexLock& poolHeld, uint64_t nowMs) {
  uint32_t live = 0;
  if (anyServerEnded(application)) {
    for (ServerProcess* server = application.servers.first(); server;) {
      ServerProcess* next = server->next;
      if (server->process.isRunning()) {
        ++live;
      } else {
        if (server->probe) application.restarts.noteProbeEnded();
        server->probe = false;
        noteUnaskedEnd(application, *server, nowMs);
        if (releaseEndedProcess(application.dispatcher, *server)) unlinkServer(application, *server);
      }
      server = next;
    }
  } else {
    live = static_cast<uint32_t>(application.servers.size());
  }
  setServerCount(application, live);
}

// Calls `act` on the pool's process `processId` under serversLock; false when there is none.
template <typename Act>
bool actOnServer(Application& application, uint32_t processId, Act act) {
  os::MutexLock guard(application.serversLock);
  if (!guard.held()) return false;
  for (ServerProcess& server : application.servers) {
    if (server.process.id() != processId) continue;
    act(server);
    return true;
  }
  return false;
}

}  // namespace

void reapServers(Application& application, const os::MutexLock& poolHeld) {
  const uint64_t nowMs = os::tickCountMs();
  reapEnded(application, poolHeld, nowMs);
  for (const ServerProcess& server : application.servers)
    application.restarts.noteRunning(server.startedAtMs, server.answered.load(std::memory_order_acquire), nowMs,
                                     globalSettings.restartPolicy);
  retireSurplus(application.servers.begin(), application.servers.end(), application.serverCount,
                application.startServers, application.timeout, os::secondsSince1970(),
                [](ServerProcess& p) -> uint32_t& { return p.surplusSince; },
                [&](ServerProcess& p) { tellProcessToStop(application, p); });
}

void signalShutdown(Application& application, const os::MutexLock& poolHeld) {
  for (ServerProcess& server : application.servers) tellProcessToStop(application, server);
}

bool tellServerToStop(Application& application, uint32_t processId) {
  return actOnServer(application, processId, [&](ServerProcess& p) { tellProcessToStop(application, p); });
}

bool killServer(Application& application, uint32_t processId) {
  return actOnServer(application, processId, [&](ServerProcess& p) { endProcessNow(application, p); });
}

bool endServerAfterGrace(Application& application, uint32_t processId) {
  return actOnServer(application, processId, [&](ServerProcess& p) { endProcessAfterGrace(application, p); });
}

void noteServerAnswered(Application& application, uint32_t processId) {
  (void)actOnServer(application, processId, [](ServerProcess& p) { p.answered.store(true, std::memory_order_release); });
}

bool waitsForPort(const Application& application) {
  return application.serverCount.load(std::memory_order_acquire) == 0 &&
         application.awaitingPort.load(std::memory_order_acquire);
}

bool mayUseSharedEndpoint(Application& application) {
  if (application.startServers == 0 || !isTcpPool(application)) return true;
  if (application.serverCount.load(std::memory_order_acquire) != 0) return true;
  topUpPoolOf(application);
  return application.serverCount.load(std::memory_order_acquire) != 0;
}

uint32_t retryAfterSeconds(const Application& application, uint64_t nowMs) {
  if (application.serverCount.load(std::memory_order_acquire) != 0) return 0;
  return secondsUntil(application.restartAtMs.load(std::memory_order_acquire), nowMs);
}

void killServers(Application& application, const os::MutexLock& poolHeld, bool processEnding) {
  application.quietAt.store(-1, std::memory_order_release);
  for (ServerProcess* server = application.servers.first(); server;) {
    ServerProcess* next = server->next;
    if (processEnding) server->process.abandonEndWatch();
    if (server->process.isRunning()) {
      base::logLine(base::LogLevel::Warning, "Killing process [%d] [%s]\n", static_cast<int>(server->process.id()),
                    application.bindPath);
      endProcessNow(application, *server);
    }
    // One whose connection a request still holds goes with its application's record.
    if (releaseEndedProcess(application.dispatcher, *server)) unlinkServer(application, *server);
    server = next;
  }
  setServerCount(application, 0);
}

namespace {

bool isQuiet(const Application& application) {
  return application.quietAt.load(std::memory_order_acquire) ==
         static_cast<int64_t>(application.endings.load(std::memory_order_acquire));
}

// After reaping and starting: `endingsBefore` is what `endings` was before the reap.
void noteQuiet(Application& application, const os::MutexLock& poolHeld, uint32_t endingsBefore) {
  // A TCP pool's floor is its one process.
  const uint32_t floor = startsForEndpoint(isTcpPool(application), 0, application.startServers);
  bool settled = application.serverCount == floor &&
                 application.servers.size() == application.serverCount;
  for (const ServerProcess& server : application.servers) settled = settled && server.process.isWatched();
  application.quietAt.store(settled ? static_cast<int64_t>(endingsBefore) : -1, std::memory_order_release);
}

// Reaps, lets `change` start processes, and notes whether the pool is quiet.
template <typename Change>
void reapAndChange(Application& application, const os::MutexLock& poolHeld, Change change) {
  const uint32_t endingsBefore = application.endings.load(std::memory_order_acquire);
  reapServers(application, poolHeld);
  change();
  noteQuiet(application, poolHeld, endingsBefore);
}

}  // namespace

bool growPoolOf(Application& application) {
  return os::withMutexWithin(application.poolLock, os::kNoWait, [&](const os::MutexLock& pool) {
    reapAndChange(application, pool, [&] { spawnServers(application, pool); });
  });
}

// Another thread changing the pool reaps and tops it up itself.
void topUpPoolOf(Application& application) {
  if (isQuiet(application)) return;
  (void)os::withMutexWithin(application.poolLock, os::kNoWait, [&](const os::MutexLock& pool) {
    reapAndChange(application, pool, [&] {
      if (application.serverCount < application.startServers) spawnServers(application, pool);
    });
  });
}

namespace {

bool isRetired(const ApplicationManager& manager, const Application& application) {
  return application.retiredIn.load() <= manager.generation.load();
}

// A pool a reload retired, once no request is in flight there (see route): nothing more is
// started, its kept connections are closed, and each process is told to stop and ended after a
// grace, an end the module asked for (no error line). Later passes reap them.
void stopRetiredPool(Application& application, const os::MutexLock& poolHeld) {
  const uint32_t inFlight = application.requestsInFlight.load();
  application.unloading.store(true, std::memory_order_release);
  reapEnded(application, poolHeld, os::tickCountMs());
  closeIdleConnections(application.dispatcher, false);
  uint32_t told = 0;
  for (ServerProcess& server : application.servers) {
    tellProcessToStop(application, server);
    endProcessAfterGrace(application, server);
    ++told;
  }
  application.retiredPoolStopped = true;
  if (inFlight > 0)
    base::logLine(base::LogLevel::Warning,
                  "Pool [%s] retired by a reload: its %lu processes are told to stop with %lu requests in flight, "
                  "which had StopTimeout (%lu s) to finish while the new pool waited for its port\n",
                  application.bindPath, static_cast<unsigned long>(told), static_cast<unsigned long>(inFlight),
                  static_cast<unsigned long>(globalSettings.stopTimeoutSeconds));
  else if (told > 0)
    base::logLine(base::LogLevel::Info, "Pool [%s] retired by a reload: its %lu processes are told to stop\n",
                  application.bindPath, static_cast<unsigned long>(told));
}

// A retired pool is stopped once no request is in flight there; one whose port a new pool wants,
// also once its requests have had StopTimeout (a stream or a hung request would keep the new
// configuration out for good).
bool mayStopRetiredPool(const Application& application, uint64_t nowMs) {
  if (application.requestsInFlight.load() == 0) return true;
  const uint64_t since = application.portWantedSinceMs;
  return since != 0 && nowMs - since >= static_cast<uint64_t>(globalSettings.stopTimeoutSeconds) * 1000;
}

}  // namespace

bool hasRetiredPoolsRunning(const ApplicationManager& manager) {
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a))
    if (isRetired(manager, *a) && (!a->retiredPoolStopped || a->serverCount.load() > 0)) return true;
  return false;
}

// A pool being changed by a request thread is reaped there; the next pass comes back to it.
namespace {

// A pipe pool's process on which a request was abandoned (its client had gone before the answer
// was complete), that has taken no connection for ActivityTimeout since and whose endpoint still
// takes none, is presumed hung on that request: the monitor ends it, as a request that found it so
// would. Requests prefer kept connections to other processes, so none may ever come to its endpoint.
void endAbandonedHungProcesses(Application& application, const os::MutexLock& /*poolHeld*/) {
  if (application.dispatcher.sharesEndpoint) return;
  const uint64_t nowMs = os::tickCountMs();
  for (ServerProcess& server : application.servers) {
    if (server.stopRequested.load(std::memory_order_acquire) ||
        !abandonedAndSilent(application.dispatcher, server, nowMs) || os::waitForPipeEndpoint(server.endpoint, 1))
      continue;
    tellProcessToStop(application, server);
    endProcessAfterGrace(application, server);
  }
}

}  // namespace

void monitorPass(ApplicationManager& manager) {
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a))
    (void)os::withMutexWithin(a->poolLock, os::kNoWait, [&](const os::MutexLock& pool) {
      if (isRetired(manager, *a) && !a->retiredPoolStopped && mayStopRetiredPool(*a, os::tickCountMs()))
        stopRetiredPool(*a, pool);
      endAbandonedHungProcesses(*a, pool);
      // A pool whose start waited for its port starts as soon as the port is free: its
      // predecessors come earlier in the list, so this pass has reaped them.
      reapAndChange(*a, pool, [&] {
        if (a->awaitingPort.load(std::memory_order_acquire) && !predecessorHoldsPort(*a)) spawnServers(*a, pool);
      });
    });
}

namespace {

// A pool whose lock the unload could not have in time: a thread holds it (a start that has not
// returned). Its list is not changed and its records are not freed under that thread; its
// processes are told to stop, and later ended, under serversLock alone, which keeps every record
// linked meanwhile. A process that thread starts after this is left to the process end.
void reportPoolKept(const Application& application, uint32_t boundMs) {
  base::logLine(base::LogLevel::Error,
                "Pool [%s]: a thread still held the pool when the unload had waited %lu ms for the pools; its "
                "processes are ended without it, and its record is kept\n",
                application.bindPath, static_cast<unsigned long>(boundMs));
}

template <typename Act>
void actOnEveryServer(Application& application, Act act) {
  os::MutexLock servers(application.serversLock);
  if (!servers.held()) return;
  for (ServerProcess& server : application.servers) act(server);
}

}  // namespace

bool stopAll(ApplicationManager& manager, bool processEnding, uint32_t poolWaitMs) {
  if (processEnding) beginProcessEndTeardown();
  // One bound for all the waits for pools' locks, both rounds together: pools that threads keep
  // cost the unload that bound once, not twice each.
  const os::Deadline lockWait(poolWaitMs);
  bool everyPool = true;
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a)) {
    // Set before the wait: a thread that holds the pool starts nothing more.
    a->unloading.store(true, std::memory_order_release);
    const bool reached = os::withMutexWithin(a->poolLock, lockWait.remainingMs(), [&](const os::MutexLock& pool) {
      // What ended on its own before the unload is reported before every process is told to stop.
      // A kept connection would hold its process in its request loop: closed first.
      reapEnded(*a, pool, os::tickCountMs());
      closeIdleConnections(a->dispatcher, processEnding);
      signalShutdown(*a, pool);
    });
    if (reached) continue;
    everyPool = false;
    reportPoolKept(*a, poolWaitMs);
    closeIdleConnections(a->dispatcher, processEnding);
    actOnEveryServer(*a, [&](ServerProcess& server) { tellProcessToStop(*a, server); });
  }
  pauseForProcesses(manager);
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a)) {
    const bool reached = os::withMutexWithin(a->poolLock, lockWait.remainingMs(), [&](const os::MutexLock& pool) {
      killServers(*a, pool, processEnding);
    });
    if (reached) continue;
    everyPool = false;
    actOnEveryServer(*a, [&](ServerProcess& server) {
      if (processEnding) server.process.abandonEndWatch();
      endProcessNow(*a, server);
    });
  }
  return everyPool;
}

void setUpDispatcher(Application& application) {
  PoolFacts facts;
  facts.bindPath = application.bindPath;
  facts.settings = application.dispatch;
  facts.startServers = application.startServers;
  facts.maxServers = application.maxServers;
  setUpDispatcher(application.dispatcher, application, application.counters, facts);
}

void Application::topUp() { topUpPoolOf(*this); }
bool Application::grow() { return growPoolOf(*this); }
uint32_t Application::liveProcesses() const { return serverCount.load(std::memory_order_acquire); }
bool Application::stopping() const { return unloading.load(std::memory_order_acquire); }
uint32_t Application::retryAfterSeconds(uint64_t nowMs) const { return ::retryAfterSeconds(*this, nowMs); }
bool Application::mayUseSharedEndpoint() { return ::mayUseSharedEndpoint(*this); }
bool Application::waitsForPort() const { return ::waitsForPort(*this); }
// Every LaneProcess of this pool's dispatcher is one of its ServerProcess records.
bool Application::hasEnded(const LaneProcess& process) const {
  return !static_cast<const ServerProcess&>(process).process.isRunning();
}
void Application::tellToStop(LaneProcess& process) { tellProcessToStop(*this, static_cast<ServerProcess&>(process)); }
void Application::endAfterGrace(LaneProcess& process) {
  endProcessAfterGrace(*this, static_cast<ServerProcess&>(process));
}
bool Application::tellToStop(uint32_t processId) { return tellServerToStop(*this, processId); }
bool Application::endAfterGrace(uint32_t processId) { return endServerAfterGrace(*this, processId); }
void Application::noteAnswered(uint32_t processId) { noteServerAnswered(*this, processId); }
