// The application table and the pools hanging from it.
//
//   ApplicationManager ── first ──> Application ──next──> Application ──next──> ... (append only)
//        stopEvent, passLock          │ name ".php", bindPath ""          (template)
//        monitor thread               │ name "",     bindPath md5(path)   (per-script instance)
//                                     │ name "app",  bindPath "app1"      (configured pool)
//                                     └─ servers: ServerProcess, ServerProcess, ... (oldest first)
//
// Walks over the table take no lock: a node is linked only once fully formed, and none leaves the
// table before the teardown. Reaping, starting and killing for one application run under its poolLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "appmgr/dispatcher.h"
#include "appmgr/environment_block.h"
#include "appmgr/intrusive_list.h"
#include "appmgr/known_spellings.h"
#include "appmgr/pool_counters.h"
#include "appmgr/pool_rules.h"
#include "appmgr/registry_values.h"
#include "appmgr/restart_guard.h"
#include "os_win32/child_process.h"
#include "os_win32/handshake_objects.h"
#include "os_win32/sync.h"
#include "os_win32/thread.h"
#include "upstream/server_group.h"  // [servers]

struct ServerProcess {
  // The process and its main thread, their ids, and the watch that counts its end into its pool's
  // `endings`; the watch goes first when the record goes, before the handles below.
  os::ChildProcess process;
  os::InheritableEvent shutdownEvent;  // its number reaches the child in _FCGI_SHUTDOWN_EVENT_
  os::InheritableMutex acceptMutex;    // its number reaches the child in _FCGI_MUTEX_
  uint32_t surplusSince = 0;           // seconds since 1970 when first seen surplus; 0 = never
  uint64_t startedAtMs = 0;            // the tick count when it was started
  // Set before the module tells it to stop or ends it: its end is then neither reported nor
  // counted as a failure.
  std::atomic<bool> stopRequested{false};
  // Its endpoint: a pipe pool's process has one of its own ("app1\1234.7"), a TCP pool's the bind path.
  char endpoint[260] = {};
  // Its place in the pool's dispatcher (a pipe pool's: the one connection its endpoint serves).
  dispatch::Lane lane;
  std::atomic<uint32_t> requestsCarried{0};
  // It has sent the first bytes of an answer: the crash-loop protection's proof that it works.
  std::atomic<bool> answered{false};
  bool probe = false;                  // the one process started after a crash-loop wait
  BudgetShare budget;                  // its place among the module's kMostProcesses
  std::atomic<ProcessUse> use{ProcessUse::Free};
  // The tick count when a request was abandoned on it (its client had gone) before its answer was
  // complete; 0 again once it takes a connection.
  std::atomic<uint64_t> abandonedAtMs{0};
  bool endReported = false;            // it has ended and was reported; a request still holds it
  ServerProcess* next = nullptr;       // links of the pool's `servers`
  ServerProcess* previous = nullptr;
};

struct Application {
  std::atomic<Application*> next{nullptr};
  Application* previous = nullptr;

  IntrusiveList<ServerProcess> servers;  // oldest first
  os::Mutex serversLock;
  char name[32] = {};
  char bindPath[260] = {};
  char appPath[260] = {};
  char args[260] = {};
  // DocumentRoot: the document root as the application's own system names it ("/srv/www"); empty
  // when it sees the host's paths.
  char documentRoot[260] = {};
  bool argsIsScriptPath = false;  // a per-script instance: args is one path
  uint32_t filter = 0;
  uint32_t startServers = 0;
  uint32_t incrementServers = 0;
  uint32_t maxServers = 25;
  uint32_t serverCount = 0;
  uint32_t timeout = 0;
  registry::DispatchSettings dispatch;   // keeping connections, the queue, time limits, MaxRequests
  EnvironmentBlock environment;
  os::Mutex poolLock;
  // A top-up without a system call when nothing can have changed: `endings` counts the pool's
  // processes that have ended (each one's end watch adds one as it ends); `quietAt` is the value it
  // had when the pool was last found with exactly startServers live and watched processes, else
  // -1. While the two are equal there is nothing to reap, top up or retire.
  std::atomic<uint32_t> endings{0};
  std::atomic<int64_t> quietAt{-1};

  // Crash-loop protection, under poolLock; `restartAtMs` and `liveServers` copy what a request
  // thread asks without the lock (retryAfterSeconds).
  RestartGuard restarts;
  std::atomic<uint64_t> restartAtMs{0};
  std::atomic<uint32_t> liveServers{0};
  // Set under poolLock once the unload has reached this pool: nothing more is started for it.
  std::atomic<bool> stopping{false};

  // Requests to the pool's processes, and what the pool and its requests have done (for a status page).
  Dispatcher dispatcher;
  PoolCounters counters;

  // A per-script instance is in the table before its first processes have been started, so that
  // one script makes one instance; requests that find it wait for `firstStart` until `ready`.
  std::atomic<bool> ready{true};
  os::Signal firstStart;
  KnownSpellings knownSpellings;  // a per-script instance's: other spellings of its file
  // [servers] An application on other machines (a Servers value): its requests go to these
  // servers, and it has no process of its own (appmgr/remote_servers.h).
  std::unique_ptr<upstream::Group> remoteServers;

  // Whether the system gave both locks and the environment its first copy: a record without them
  // is never linked.
  bool isComplete() const { return serversLock.valid() && poolLock.valid() && environment.valid(); }
};

struct ApplicationManager {
  os::Signal stopEvent;
  std::atomic<Application*> first{nullptr};
  Application* last = nullptr;
  os::Mutex applicationsLock;
  os::Mutex passLock;  // held around each monitor pass; the teardown waits for it
  std::atomic<uint32_t> completedPasses{0};
  os::Thread monitor;
};

// The process's single manager, or null before the start and after the teardown.
ApplicationManager* currentManager();
// The application of `bindPath` in the current manager; null when there is no manager, the bind
// path is null or empty, or no application has it (app_manager.cpp).
Application* poolOf(const char* bindPath);

// Table (application_table.cpp).
void appendApplication(ApplicationManager& manager, std::unique_ptr<Application> application);
// Unlinks and frees every application, with its processes' records, under applicationsLock.
void freeApplications(ApplicationManager& manager);
Application* findByBindPath(ApplicationManager& manager, const char* bindPath);
Application* nextApplication(Application* application);
// Null with the reason in `miss` when no application serves the path.
enum class RouteMiss;
const char* routeIn(ApplicationManager& manager, char* path, RouteMiss& miss);
// A per-script instance modelled on a template, not yet linked, and not ready (routing hands it
// out once its first processes have been started); `scriptPath` is null for a file-name template.
// Null when memory or the system's objects ran out, or the path does not fit.
std::unique_ptr<Application> makeInstance(const char* instanceName, const Application& model, const char* scriptPath);

// Pools (server_pool.cpp).
// Every record is made before its process starts, and the process is linked as soon as it runs:
// a start that fails half way leaves nothing behind and no process untracked.
int spawnServers(Application& application);
// Whether the executable is there: without it no start is attempted ("%s is not executable").
bool isExecutablePresent(const Application& application);
void reapServers(Application& application);
void signalShutdown(Application& application);
// With `processEnding`, the processes' end watches are left: the thread pool's threads are gone,
// so waiting for a watch's callback would never return, and none can run any more.
void killServers(Application& application, bool processEnding = false);
void growPoolIn(ApplicationManager& manager, const char* bindPath);
void topUpPoolIn(ApplicationManager& manager, const char* bindPath);
// The same on one application; the grow says whether it held the pool's lock (false: another
// thread is changing the pool, and nothing was done).
bool growPoolOf(Application& application);
void topUpPoolOf(Application& application);
// One process of the pool, found by its id: told to stop (its shutdown event), or ended at once.
// Either is an end the module asked for. False when the pool has no such process. Any thread;
// the pool's list is walked under serversLock.
bool tellServerToStop(Application& application, uint32_t processId);
// The same on a process the caller holds (a request on its connection keeps it from being freed).
void tellProcessToStop(Application& application, ServerProcess& process);
void endProcessNow(Application& application, ServerProcess& process);
bool killServer(Application& application, uint32_t processId);
// A process presumed hung: told to stop, then ended once a short grace has passed unless it has
// ended by then. The caller does not wait for either.
void endProcessAfterGrace(Application& application, ServerProcess& process);
bool endServerAfterGrace(Application& application, uint32_t processId);
// The process `processId` of a TCP pool has answered a request (a pipe pool's process is marked
// on its lease).
void noteServerAnswered(Application& application, uint32_t processId);
// Whether requests may be sent to the pool's shared endpoint (a TCP port, or the pipe of a program
// started by other means). A TCP pool whose processes the module starts is connected to only
// while one of them runs: before that, or after its port was refused, whatever listens there is
// another program. Tops the pool up once when none runs.
bool mayUseSharedEndpoint(Application& application);
// Seconds until the pool starts processes again after failures in a row, while it has none that
// runs; 0 when it is not waiting. Without a lock.
uint32_t retryAfterSeconds(const Application& application, uint64_t nowMs);
void monitorPass(ApplicationManager& manager);
void monitorThread(void* manager);
void stopAll(ApplicationManager& manager, bool processEnding = false);

// Registry (registry_config.cpp). With an observer the load is a check: the observer hears every
// verdict and no pool is started.
class RegistryObserver;
void readModuleSettings(RegistryObserver* observer = nullptr);
// One value of an open key, as the rules of registry_values.h judge it.
namespace os {
class RegistryKey;
}  // namespace os
registry::StoredValue storedValue(const os::RegistryKey& key, const char* name, unsigned char* buffer, size_t room);
void loadApplications(ApplicationManager& manager, RegistryObserver* observer = nullptr);
