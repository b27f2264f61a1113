// The reload: the registry load into new records, the check's verdicts on it, the switch.
#include "appmgr/reload.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "appmgr/application_table.h"
#include "appmgr/global_settings.h"
#include "appmgr/registry_config.h"
#include "appmgr/registry_observer.h"
#include "appmgr/reload_plan.h"
#include "appmgr/server_pool.h"
#include "base/log.h"
#include "base/memory.h"
#include "os_win32/bind_path.h"
#include "os_win32/clock.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/registry_watch.h"

namespace {

constexpr uint32_t kMonitorPeriodMs = 10000;
constexpr uint32_t kRetiringPeriodMs = 250;
// An import writes its values one by one: a reload waits until no change came for this long,
// and reads anyway once the changes have gone on for kLongestQuietWaitMs.
constexpr uint32_t kQuietMs = 300;
constexpr uint32_t kLongestQuietWaitMs = 5000;

// The verdicts of the load that the check reports as errors (a subkey left out, a name too long,
// a process count refused): a configuration with one is not applied. The first says why.
class ErrorVerdicts : public RegistryObserver {
 public:
  void valueRead(const char*, const char*, const registry::StoredValue&, uint32_t, size_t,
                 registry::ValueFault) override {}
  void tailIgnored(const char*, const char*, const registry::IgnoredTail&) override {}
  void environmentEntry(const char*, std::string_view, bool) override {}
  void poolOrigins(const char* key, const registry::PoolOrigins& origins) override {
    const registry::RefusedCounts& r = origins.refused;
    if (r.startServers || r.incrementServers || r.maxServers)
      note(key[0] ? std::string("application [") + key + "] has a process count above " +
                        std::to_string(kMostProcesses)
                  : "a module-wide process count is above " + std::to_string(kMostProcesses));
  }
  void subkeyLeftOut(const char* key, LeftOut why) override {
    static const char* const kWhy[] = {"it cannot be opened", "it has no usable AppPath",
                                       "its BindPath leaves no room for each process's own pipe",
                                       "the port of its BindPath is not a number from 1 to 65535"};
    note(std::string("application [") + key + "] would not load: " + kWhy[static_cast<int>(why)]);
  }
  void subkeyNameTooLong(uint32_t) override { note("a subkey name has more than 31 characters"); }

  bool any() const { return !first_.empty(); }
  const std::string& first() const { return first_; }

 private:
  void note(std::string why) {
    if (first_.empty()) first_ = std::move(why);
  }
  std::string first_;
};

reload::AppSettings settingsOf(Application& a) {
  reload::AppSettings s;
  s.name = a.name;
  s.bindPath = a.bindPath;
  s.appPath = a.appPath;
  s.args = a.args;
  s.documentRoot = a.documentRoot;
  a.environment.readLocked([&](const char* block) { s.environment = reload::environmentText(block); });
  s.filter = a.filter;
  s.startServers = a.startServers;
  s.incrementServers = a.incrementServers;
  s.maxServers = a.maxServers;
  s.timeout = a.timeout;
  s.dispatch = a.dispatch;
  if (a.serversSource) s.servers.assign(a.serversSource.get(), a.serversSourceLength);
  return s;
}

// The configured applications in force (per-script instances go with their templates).
std::vector<Application*> configuredInForce(ApplicationManager& manager) {
  std::vector<Application*> table;
  for (Application* a = manager.first.load(); a; a = nextApplication(a))
    if (a->name[0] != '\0' && isInForce(manager, *a)) table.push_back(a);
  return table;
}

// The module-wide values the load writes; put back when a reload is refused.
struct LoadedModuleValues {
  uint32_t impersonate, startServers, incrementServers, maxServers, timeout;
  RestartPolicy restartPolicy;
  registry::DispatchSettings dispatch;

  static LoadedModuleValues now() {
    const GlobalSettings& g = globalSettings;
    return {g.impersonate, g.startServers, g.incrementServers, g.maxServers, g.timeout, g.restartPolicy, g.dispatch};
  }
  void restore() const {
    GlobalSettings& g = globalSettings;
    g.impersonate = impersonate;
    g.startServers = startServers;
    g.incrementServers = incrementServers;
    g.maxServers = maxServers;
    g.timeout = timeout;
    g.restartPolicy = restartPolicy;
    g.dispatch = dispatch;
    OS_SetImpersonate(static_cast<int>(impersonate));
  }
};

void startPool(Application& application) {
  if (application.bindPath[0] == '\0') return;
  os::MutexLock pool(application.poolLock);
  if (pool.held()) spawnServers(application, pool);
}

// The port a pool's processes listen on: a TCP pool the module starts; 0 for any other.
uint16_t listeningPortOf(const Application& a) {
  if (a.startServers == 0 || a.remoteServers) return 0;
  return transport::ParseBindPort(a.bindPath);
}

// A new TCP pool on the port of one the reload retires starts its process once that one's have
// ended (they hold the port until then).
void notePortPredecessors(const std::vector<Application*>& retired, std::vector<std::unique_ptr<Application>>& added) {
  for (std::unique_ptr<Application>& a : added) {
    const uint16_t port = listeningPortOf(*a);
    if (port == 0) continue;
    for (Application* r : retired) {
      if (listeningPortOf(*r) != port) continue;
      a->portPredecessor = r;
      r->portWantedSinceMs = os::tickCountMs();
    }
  }
}

void applyLoaded(ApplicationManager& manager, ApplicationManager& loaded) {
  std::vector<Application*> inForce = configuredInForce(manager);
  std::vector<std::unique_ptr<Application>> fresh;
  for (Application* a = loaded.first.exchange(nullptr); a; a = nextApplication(a)) fresh.emplace_back(a);
  loaded.last = nullptr;
  std::vector<reload::AppSettings> before, after;
  for (Application* a : inForce) before.push_back(settingsOf(*a));
  for (std::unique_ptr<Application>& a : fresh) after.push_back(settingsOf(*a));
  const reload::Plan plan = reload::planReload(before, after);

  std::vector<Application*> retired;
  for (size_t i = 0; i < inForce.size(); ++i)
    if (plan.retired[i]) retired.push_back(inForce[i]);
  std::vector<std::unique_ptr<Application>> added;
  for (size_t i = 0; i < fresh.size(); ++i)
    if (plan.loaded[i] != reload::Fate::Kept) added.push_back(std::move(fresh[i]));
  notePortPredecessors(retired, added);
  // The new pools start their processes before they take requests, the retired ones serve theirs
  // until the switch and finish them after it.
  switchTable(manager, retired, added, startPool);
  base::logLine(base::LogLevel::Info, "Reload applied: %lu added, %lu changed, %lu removed, %lu kept\n",
                static_cast<unsigned long>(plan.added), static_cast<unsigned long>(plan.changed),
                static_cast<unsigned long>(plan.removed), static_cast<unsigned long>(plan.kept));
}

void reloadOrRefuse(ApplicationManager& manager) {
  std::unique_ptr<ApplicationManager> loaded = base::tryMake<ApplicationManager>();
  if (!loaded) {
    base::logLine(base::LogLevel::Error, "Reload refused: memory ran out; the configuration in force is kept\n");
    return;
  }
  const LoadedModuleValues inForce = LoadedModuleValues::now();
  // The module's own load as a dry run (an observer: no process starts), into records of its own.
  // It writes the module-wide values it reads as the first load does, word by word, while request
  // threads may read them; a refused reload puts them back.
  ErrorVerdicts errors;
  loadApplications(*loaded, &errors);
  if (errors.any()) {
    inForce.restore();
    freeApplications(*loaded);
    base::logLine(base::LogLevel::Error, "Reload refused: %s; the configuration in force is kept\n",
                  errors.first().c_str());
    return;
  }
  applyLoaded(manager, *loaded);
}

// Waits until the watched key has been quiet for kQuietMs, at most kLongestQuietWaitMs.
void waitForQuiet(os::RegistryWatch& watch) {
  const uint64_t startedMs = os::tickCountMs();
  while (watch.changedWithin(kQuietMs) && os::tickCountMs() - startedMs < kLongestQuietWaitMs) {
  }
}

}  // namespace

void reloadApplications(ApplicationManager& manager) {
  base::logLine(base::LogLevel::Info, "Reload started: reading HKEY_LOCAL_MACHINE\\%s\n", kConfigurationKey);
  try {
    reloadOrRefuse(manager);
  } catch (const std::bad_alloc&) {
    base::logLine(base::LogLevel::Error, "Reload refused: memory ran out; the configuration in force is kept\n");
  }
}

void monitorThread(void* parameter) {
  ApplicationManager& manager = *static_cast<ApplicationManager*>(parameter);
  // Armed by this thread, which the notice lives with. Without a watch, requestReload still works.
  os::RegistryWatch watch;
  const bool watching = watch.watchLocalMachine(kConfigurationKey);
  uint64_t lastPassMs = 0;
  bool reload = false;
  for (;;) {
    {
      // The loading thread holds passLock until the registry load is complete.
      os::MutexLock pass(manager.passLock);
      if (!pass.held() || manager.stopEvent.isSet()) break;
      if (reload) reloadApplications(manager);
      const uint64_t nowMs = os::tickCountMs();
      if (reload || lastPassMs == 0 || nowMs - lastPassMs >= kMonitorPeriodMs || hasRetiredPoolsRunning(manager)) {
        monitorPass(manager);
        manager.completedPasses.fetch_add(1, std::memory_order_release);
        lastPassMs = nowMs == 0 ? 1 : nowMs;
      }
    }
    // Woken every slice to see the stop event, an explicit trigger and a retired pool's end.
    const bool changed = watching ? watch.changedWithin(kRetiringPeriodMs) : manager.stopEvent.waitFor(kRetiringPeriodMs);
    if (manager.stopEvent.isSet()) break;
    if (changed && watching) waitForQuiet(watch);
    const bool asked = manager.reloadAsked.exchange(false);  // taken whether or not the key changed
    reload = (changed && watching) || asked;
  }
}
