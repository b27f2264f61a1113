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
#include "appmgr/remote_servers.h"  // [servers]
#include "upstream/server_group.h"

inline constexpr uint32_t kNeverRetired = UINT32_MAX;

// The pool's record of one process; what the dispatcher keeps of it is its LaneProcess part.
struct ServerProcess : LaneProcess {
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
  bool probe = false;                  // the one process started after a crash-loop wait
  BudgetShare budget;                  // its place among the module's kMostProcesses
  bool endReported = false;            // it has ended and was reported; a request still holds it
  ServerProcess* next = nullptr;       // links of the pool's `servers`
  ServerProcess* previous = nullptr;
};

// Never freed before the teardown (freeApplications), which comes after the last request: a
// request holds its Application* from routing to its end without a lock. A reload does not free
// one either: it retires it (see `retiredIn`), and a retired record stays in the table, its
// processes ended, until the teardown. Memory grows by the records each reload replaces, a few
// KiB each and no process, which bounds it by the reloads made.
struct Application final : PoolControl {
  std::atomic<Application*> next{nullptr};
  Application* previous = nullptr;
  // The application whose pool serves this one's requests: itself, or the first of the table
  // configured with the same bind path (set as it is linked).
  Application* requestsGoTo = this;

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
  // The pool's one count of its processes: those started and not yet reaped, running or ending.
  // Written under poolLock (by the start and the reap), read anywhere.
  std::atomic<uint32_t> serverCount{0};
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

  // Crash-loop protection, under poolLock; `restartAtMs` copies what a request thread asks without
  // the lock (retryAfterSeconds).
  RestartGuard restarts;
  std::atomic<uint64_t> restartAtMs{0};
  // Set by the unload before it waits for poolLock: nothing more is started for this pool, even by
  // a thread that holds the lock then.
  std::atomic<bool> unloading{false};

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
  std::unique_ptr<ServersSupply> serversSupply;  // its dispatcher's supply, over remoteServers
  // What its servers were made from (the Servers value, then the balancing values), for a reload.
  std::unique_ptr<char[]> serversSource;
  size_t serversSourceLength = 0;

  // The table generations in which routing sees this record: from `bornIn` up to, not including,
  // `retiredIn` (see ApplicationManager::generation). A per-script instance is retired with its
  // template (`model`).
  std::atomic<uint32_t> bornIn{0};
  std::atomic<uint32_t> retiredIn{kNeverRetired};
  const Application* model = nullptr;
  // Requests routed here and not yet ended: a retired pool's processes are stopped only once it
  // has none (the monitor), and a request that finds its record retired after counting itself
  // routes again (route), so no request meets a stopped pool.
  std::atomic<uint32_t> requestsInFlight{0};
  bool retiredPoolStopped = false;  // the monitor's, under poolLock
  // A TCP pool a reload put in place of one on the same port: the processes of that one (and of any
  // it replaced in turn) hold the port until they have ended, and this pool starts none before.
  // `awaitingPort`: a start was put off for it and none tried since (written under poolLock); its
  // requests wait meanwhile, and the monitor makes the start once the port is free.
  const Application* portPredecessor = nullptr;
  std::atomic<bool> awaitingPort{false};
  // On a retired pool whose port a new one wants: since when (a tick count; 0: not wanted). Its
  // requests in flight get StopTimeout from then to finish before it is stopped anyway. Written by
  // the reload and read by the monitor, on the monitor's thread.
  uint64_t portWantedSinceMs = 0;

  // Whether the system gave both locks and the environment its first copy: a record without them
  // is never linked.
  bool isComplete() const { return serversLock.valid() && poolLock.valid() && environment.valid(); }

  // What the dispatcher asks of the pool (server_pool.cpp).
  void topUp() override;
  bool grow() override;
  uint32_t liveProcesses() const override;
  bool stopping() const override;
  uint32_t retryAfterSeconds(uint64_t nowMs) const override;
  bool mayUseSharedEndpoint() override;
  bool waitsForPort() const override;
  bool hasEnded(const LaneProcess& process) const override;
  void tellToStop(LaneProcess& process) override;
  void endAfterGrace(LaneProcess& process) override;
  bool tellToStop(uint32_t processId) override;
  bool endAfterGrace(uint32_t processId) override;
  void noteAnswered(uint32_t processId) override;
};

struct ApplicationManager {
  os::Signal stopEvent;
  // The table in force: a reload links its new records with the next generation (routing does not
  // see them yet), marks the records it replaces as retired from that generation on (routing still
  // sees them), then stores it here: the whole new table takes over at once, for every request
  // routed from then on, while the list itself stays append-only and walked without a lock.
  std::atomic<uint32_t> generation{0};
  std::atomic<bool> reloadAsked{false};  // an explicit trigger (requestReload), taken by the monitor
  std::atomic<Application*> first{nullptr};
  Application* last = nullptr;
  os::Mutex applicationsLock;
  os::Mutex passLock;  // held around each monitor pass; the teardown waits for it
  std::atomic<uint32_t> completedPasses{0};
  os::Thread monitor;
};

// Whether routing sees `application` in `generation`.
inline bool isInGeneration(const Application& application, uint32_t generation) {
  return application.bornIn.load() <= generation && generation < application.retiredIn.load();
}
inline bool isInForce(const ApplicationManager& manager, const Application& application) {
  return isInGeneration(application, manager.generation.load());
}

// The process's single manager, or null before the start and after the teardown.
ApplicationManager* currentManager();

// The walk of the table, without a lock (see the top of this file).
inline Application* nextApplication(Application* application) {
  return application->next.load(std::memory_order_acquire);
}
