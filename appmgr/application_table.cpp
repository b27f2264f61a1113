// The application table and request routing.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/global_settings.h"
#include "appmgr/routing_rules.h"
#include "appmgr/server_pool.h"
#include "base/ascii.h"
#include "base/memory.h"
#include "base/text.h"
#include "os_win32/file_checks.h"
#include "os_win32/file_identity.h"
#include "os_win32/md5_digest.h"

// The caller holds applicationsLock, or is the only thread that appends (the registry load).
static void linkLast(ApplicationManager& manager, Application* application) {
  application->previous = manager.last;
  if (manager.last)
    manager.last->next.store(application, std::memory_order_release);
  else
    manager.first.store(application, std::memory_order_release);
  manager.last = application;
}

namespace {
void sendRequestsToFirstOfBindPath(ApplicationManager& manager, Application& application, uint32_t generation);
}  // namespace

void appendApplication(ApplicationManager& manager, std::unique_ptr<Application> application) {
  os::MutexLock guard(manager.applicationsLock);
  sendRequestsToFirstOfBindPath(manager, *application, manager.generation.load());
  linkLast(manager, application.release());
}

void freeApplications(ApplicationManager& manager) {
  os::MutexLock guard(manager.applicationsLock);
  Application* a = manager.first.exchange(nullptr);
  manager.last = nullptr;
  while (a) {
    Application* next = a->next.load();
    // A server group whose health check outlived the unload's bound is left to the process's end:
    // its thread may still be in that check.
    if (a->remoteServers && !a->remoteServers->stop()) (void)a->remoteServers.release();
    delete a;
    a = next;
  }
}

namespace {

// The first record of the table that routing sees in `generation`, and the one after `a`.
Application* firstIn(ApplicationManager& manager, uint32_t generation) {
  Application* a = manager.first.load(std::memory_order_acquire);
  while (a && !isInGeneration(*a, generation)) a = nextApplication(a);
  return a;
}
Application* nextIn(Application* a, uint32_t generation) {
  do a = nextApplication(a);
  while (a && !isInGeneration(*a, generation));
  return a;
}

Application* findByBindPathIn(ApplicationManager& manager, const char* bindPath, uint32_t generation) {
  for (Application* a = firstIn(manager, generation); a; a = nextIn(a, generation))
    if (base::equalIgnoringAsciiCase(a->bindPath, bindPath)) return a;
  return nullptr;
}

// A configured application with the bind path of one before it sends its requests to that one's pool.
void sendRequestsToFirstOfBindPath(ApplicationManager& manager, Application& application, uint32_t generation) {
  if (application.bindPath[0] == '\0') return;
  if (Application* earlier = findByBindPathIn(manager, application.bindPath, generation))
    application.requestsGoTo = earlier;
}

}  // namespace

Application* findByBindPath(ApplicationManager& manager, const char* bindPath) {
  return findByBindPathIn(manager, bindPath, manager.generation.load());
}

void switchTable(ApplicationManager& manager, const std::vector<Application*>& retired,
                 std::vector<std::unique_ptr<Application>>& added, const std::function<void(Application&)>& prepare) {
  const uint32_t next = manager.generation.load() + 1;
  {
    os::MutexLock guard(manager.applicationsLock);
    // Retired from the next generation on: routing goes on seeing them until the switch below. An
    // instance made from here on takes its template's mark (findOrCreateInstance), one made
    // before is marked here, under the same lock.
    for (Application* a : retired) a->retiredIn.store(next);
    for (Application* a = manager.first.load(); a; a = nextApplication(a))
      if (a->model && a->model->retiredIn.load() == next) a->retiredIn.store(next);
    for (std::unique_ptr<Application>& a : added) {
      // Loaded into a table of their own: linked from scratch here, the last one first.
      a->next.store(nullptr);
      a->bornIn.store(next);
      a->requestsGoTo = a.get();
      sendRequestsToFirstOfBindPath(manager, *a, next);
      linkLast(manager, a.release());
    }
  }
  for (Application* a = manager.first.load(); a; a = nextApplication(a))
    if (a->bornIn.load() == next) prepare(*a);
  manager.generation.store(next);
}

namespace {

// How long a request waits for another request's new instance to have its first processes.
constexpr uint32_t kFirstStartWaitMs = 30000;

// Only a script that exists as a file gets an instance: every other name would add a record and
// processes that live until unload. A path too long for the instance's argument is refused too,
// since a cut path would name another script.
bool isInstantiable(const char* path) {
  return std::strlen(path) < sizeof(Application::args) && os::isExistingFile(path);
}

// The instance name of a path: its MD5 digest in hexadecimal; false without a digest.
bool instanceNameOf(const char* path, char name[kInstanceNameRoom]) {
  unsigned char digest[16];
  if (!os::md5Digest(path, std::strlen(path), digest)) return false;
  formatInstanceName(digest, name);
  return true;
}

// The per-script instance that a spelling (by its instance name) has reached before, or null.
Application* instanceKnownBySpelling(ApplicationManager& manager, const char* spelled, uint32_t generation) {
  for (Application* a = firstIn(manager, generation); a; a = nextIn(a, generation))
    if (a->name[0] == '\0' && a->bindPath[0] != '\0' && a->knownSpellings.holds(spelled)) return a;
  return nullptr;
}

// An instance is handed out only once its first processes have been started (by the request that
// made it); a configured pool is always ready.
Application* onceReady(Application& application) {
  if (!application.ready.load(std::memory_order_acquire)) (void)application.firstStart.waitFor(kFirstStartWaitMs);
  return application.requestsGoTo;
}

}  // namespace

std::unique_ptr<Application> makeInstance(const char* instanceName, const Application& model,
                                          const char* scriptPath) {
  std::unique_ptr<Application> instance = base::tryMake<Application>();
  if (!instance || !instance->isComplete() || !instance->firstStart.create()) return nullptr;
  instance->ready.store(false, std::memory_order_relaxed);
  if (!base::copyTextInto(instance->appPath, sizeof instance->appPath, model.appPath) ||
      !base::copyTextInto(instance->bindPath, sizeof instance->bindPath, instanceName) ||
      !base::copyTextInto(instance->documentRoot, sizeof instance->documentRoot, model.documentRoot))
    return nullptr;
  instance->startServers = model.startServers;
  instance->incrementServers = model.incrementServers;
  instance->maxServers = model.maxServers;
  instance->timeout = model.timeout;
  instance->dispatch = model.dispatch;
  if (scriptPath) {
    if (!base::copyTextInto(instance->args, sizeof instance->args, scriptPath)) return nullptr;
    instance->argsIsScriptPath = true;
  }
  if (globalSettings.impersonate != 0 && !instance->environment.setEntry("_FCGI_NTAUTH_IMPERSONATE_=1"))
    return nullptr;
  setUpDispatcher(*instance);
  return instance;
}

namespace {

// The instance serving `instanceName`, made from `model` unless one exists already; null when
// none exists and none could be made. The table's lock is held across the search and the link,
// so one script yields one instance.
Application* findOrCreateInstance(ApplicationManager& manager, const char* instanceName, const Application& model,
                                  const char* scriptPath, bool& created) {
  created = false;
  os::MutexLock guard(manager.applicationsLock);
  if (!guard.held()) return nullptr;
  // Under the lock a reload marks its retired records with: an instance is seen exactly when its
  // template is, and one of a template retired meanwhile is looked for among those of its table.
  const uint32_t generation = std::min(manager.generation.load(), model.retiredIn.load() - 1);
  auto next = [generation](Application* a) { return nextIn(a, generation); };
  if (Application* existing = findInstance(firstIn(manager, generation), next, instanceName)) return existing;
  std::unique_ptr<Application> instance = makeInstance(instanceName, model, scriptPath);
  if (!instance) return nullptr;
  instance->model = &model;
  instance->bornIn.store(model.bornIn.load());
  instance->retiredIn.store(model.retiredIn.load());
  Application* linked = instance.release();
  linkLast(manager, linked);
  created = true;
  return linked;
}

// Starts the first processes of a new instance, then lets the requests that wait for it go on.
// Processes that could not start are started by a later top-up, as for any pool.
void startInstancePool(Application& instance) {
  {
    os::MutexLock pool(instance.poolLock);
    if (pool.held()) spawnServers(instance, pool);
  }
  instance.ready.store(true, std::memory_order_release);
  instance.firstStart.set();
}

}  // namespace

namespace {

// A script that a template maps: the instance of its file, named after the system's own spelling
// of it, so that every name of one file ("/d/a.php", "/d/./a.php", "//d/a.php", "/d/A.PHP") finds
// one instance; made when there is none. The request's spelling is kept with the instance, so
// that it finds it again without a look at the file. Null when no instance can be had.
Application* routeToScriptInstance(ApplicationManager& manager, const char* path, const char* spelled,
                                  const Application& model, bool withScriptPath, RouteMiss& miss, uint32_t generation) {
  if (Application* known = instanceKnownBySpelling(manager, spelled, generation)) return onceReady(*known);
  char canonical[sizeof Application::args];
  // Where the system gives no spelling of its own, the request's stands for the file.
  const char* file = os::canonicalFilePath(path, canonical, sizeof canonical) ? canonical : path;
  miss = RouteMiss::Other;
  if (file == path && !os::isExistingFile(path)) miss = RouteMiss::NoScript;
  char name[kInstanceNameRoom];
  if ((file == path && !isInstantiable(path)) || !instanceNameOf(file, name)) return nullptr;
  bool created = false;
  Application* instance = findOrCreateInstance(manager, name, model, withScriptPath ? file : nullptr, created);
  if (!instance) return nullptr;
  if (std::strcmp(name, spelled) != 0) (void)instance->knownSpellings.add(spelled);
  if (created) startInstancePool(*instance);
  return onceReady(*instance);
}

}  // namespace

Application* routeIn(ApplicationManager& manager, char* path, RouteMiss& miss) {
  PathCut cut = cutRequestPath(path);
  Application* result = nullptr;
  miss = RouteMiss::NoApplication;
  char spelled[kInstanceNameRoom];
  if (!instanceNameOf(path, spelled)) {
    miss = RouteMiss::Other;
  } else {
    // One generation for the whole decision: the table in force when the request arrived.
    const uint32_t generation = manager.generation.load();
    auto next = [generation](Application* a) { return nextIn(a, generation); };
    auto choice = chooseRoute(firstIn(manager, generation), next, cut, spelled);
    if (choice.kind == RouteChoice<Application>::Serve)
      result = onceReady(*choice.node);
    else if (choice.kind == RouteChoice<Application>::Instantiate)
      result = routeToScriptInstance(manager, path, spelled, *choice.node, choice.withScriptPath, miss, generation);
  }
  cut.restore();
  return result;
}
