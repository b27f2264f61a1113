#include "appmgr/status_collector.h"

#include <atomic>

#include "appmgr/application.h"
#include "appmgr/remote_servers.h"  // [servers]
#include "base/text.h"
#include "os_win32/clock.h"

namespace {

// Set while the module loads: the uptime counts from here.
const uint64_t moduleLoadedAtMs = os::tickCountMs();

// A list of a pool never waits long for its lock: it is held only while one node is linked in or out.
constexpr uint32_t kServersLockWaitMs = 5000;

status::ProcessStatus processStatusOf(const ServerProcess& server, uint64_t nowMs) {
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
  return process;
}

// The pool's processes, appended to the snapshot under serversLock; false when memory ran out. A
// list whose lock cannot be had in time is shown without processes.
bool collectProcesses(Application& application, uint64_t nowMs, status::Snapshot& snapshot,
                      status::ApplicationStatus& row) {
  row.firstProcess = snapshot.processes.size();
  os::MutexLock servers(application.serversLock, kServersLockWaitMs);
  if (!servers.held()) return true;
  for (const ServerProcess& server : application.servers) {
    if (!snapshot.processes.append(processStatusOf(server, nowMs))) return false;
    ++row.processCount;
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
