#include "status/status_collector.h"

#include <atomic>
#include <memory>

#include "appmgr/application.h"
#include "base/memory.h"
#include "base/text.h"
#include "os_win32/clock.h"
#include "upstream/server_group.h"

namespace {

// Set while the module loads: the uptime counts from here.
const uint64_t moduleLoadedAtMs = os::tickCountMs();

// A pool's list lock is held briefly (a node linked in or out, one process told or ended), but for
// the unload's pause: the page waits this long for it, then shows the pool without its processes.
constexpr uint32_t kServersLockWaitMs = 5000;

// The request it serves, copied under the dispatcher's lock, which its request thread writes under.
void copyServedRequest(Dispatcher& dispatcher, const ServerProcess& server, uint64_t nowMs,
                       status::ProcessStatus& process) {
  os::SlimHold hold(dispatcher.lock);
  if (server.serving[0] == '\0') return;
  (void)base::copyTextInto(process.request, sizeof process.request, server.serving);
  process.requestMs = nowMs > server.servingSinceMs ? nowMs - server.servingSinceMs : 0;
}

status::ProcessStatus processStatusOf(Application& application, const ServerProcess& server, uint64_t nowMs) {
  status::ProcessStatus process;
  process.processId = server.process.id();
  process.upMs = nowMs > server.startedAtMs ? nowMs - server.startedAtMs : 0;
  os::ProcessEnd end;
  if (server.process.endOf(end)) {
    process.state = status::ProcessState::Ended;
    process.exitCode = end.exitCode;
  } else if (server.stopRequested.load(std::memory_order_acquire)) {
    process.state = status::ProcessState::Stopping;
  }
  copyProcessCounters(server, process.counters);
  copyServedRequest(application.dispatcher, server, nowMs, process);
  return process;
}

// The pool's processes, appended to the snapshot under serversLock; false when memory ran out. A
// list whose lock cannot be had in time is shown without processes.
bool collectProcesses(Application& application, uint64_t nowMs, status::Snapshot& snapshot,
                      status::ApplicationStatus& row) {
  row.firstProcess = snapshot.processes.size();
  bool room = true;
  // A lock not had in time leaves the list out, as said.
  (void)os::withMutexWithin(application.serversLock, kServersLockWaitMs, [&](const os::MutexLock&) {
    for (const ServerProcess& server : application.servers) {
      room = snapshot.processes.append(processStatusOf(application, server, nowMs));
      if (!room) return;
      ++row.processCount;
    }
  });
  return room;
}

// An application on other machines: its servers' figures appended to the snapshot, their place in
// `row`; false when memory ran out.
bool collectServers(Application& application, status::Snapshot& snapshot, status::ApplicationStatus& row) {
  row.firstServer = snapshot.servers.size();
  if (!application.remoteServers) return true;
  std::unique_ptr<upstream::GroupFigures> figures = base::tryMake<upstream::GroupFigures>();
  if (!figures) return false;
  application.remoteServers->figures(*figures);
  for (size_t i = 0; i < figures->count; ++i) {
    if (!snapshot.servers.append(figures->servers[i])) return false;
    ++row.serverCount;
  }
  return true;
}

// Everything of one application but its processes; the texts are copied whole, as their rooms match.
status::ApplicationStatus applicationStatusOf(const Application& application, uint64_t nowMs) {
  status::ApplicationStatus row;
  (void)base::copyTextInto(row.name, sizeof row.name, application.name);
  (void)base::copyTextInto(row.bindPath, sizeof row.bindPath, application.bindPath);
  (void)base::copyTextInto(row.appPath, sizeof row.appPath, application.appPath);
  if (application.argsIsScriptPath) (void)base::copyTextInto(row.script, sizeof row.script, application.args);
  row.kind = status::kindOfPool(application.name, application.bindPath);
  row.startServers = application.startServers;
  row.maxServers = application.maxServers;
  const uint64_t restartAtMs = application.restartAtMs.load(std::memory_order_acquire);
  row.restartWaitMs = restartAtMs > nowMs ? restartAtMs - nowMs : 0;
  row.counters.processesEnded = application.endings.load(std::memory_order_acquire);
  copyPoolCounters(application, row.counters);
  copyLastFailure(application, nowMs, row);
  return row;
}

bool collectApplications(ApplicationManager& manager, uint64_t nowMs, status::Snapshot& snapshot) {
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a)) {
    if (!isInForce(manager, *a)) continue;  // retired by a reload (or not yet in force)
    status::ApplicationStatus row = applicationStatusOf(*a, nowMs);
    if (!collectProcesses(*a, nowMs, snapshot, row) || !collectServers(*a, snapshot, row) ||  // [servers]
        !snapshot.applications.append(row))
      return false;
  }
  return true;
}

}  // namespace

bool collectStatus(status::Snapshot& snapshot) {
  const uint64_t nowMs = os::tickCountMs();
  snapshot.uptimeMs = nowMs - moduleLoadedAtMs;
  ApplicationManager* manager = currentManager();
  return !manager || collectApplications(*manager, nowMs, snapshot);
}
